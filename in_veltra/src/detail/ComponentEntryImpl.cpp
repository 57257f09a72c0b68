/*
 * Keeps a registration's definition as a const object behind a pointer: readers copy the pointer
 * under the mutex and read the object unlocked, while an update swaps the pointer.
 */
#include "detail/ComponentEntryImpl.hpp"

#include <boost/smart_ptr/make_shared.hpp>

namespace orv::in_veltra::detail {

ComponentEntryImpl::ComponentEntryImpl(std::string name, ComponentDefinition definition,
                                       const boost::shared_ptr<ComponentRegistry>& registry)
    : name_(std::move(name)),
      definition_(boost::make_shared<const ComponentDefinition>(std::move(definition))),
      registry_(registry) {}

bool ComponentEntryImpl::is_active() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return active_;
}

ComponentDefinition ComponentEntryImpl::get_definition() const { return *snapshot(); }

boost::shared_ptr<const ComponentDefinition> ComponentEntryImpl::snapshot() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return definition_;
}

void ComponentEntryImpl::update(const ComponentDefinition& definition) {
  // Built before locking, so a failed allocation leaves the current definition in place. After the
  // swap it holds the old one, released once the mutex is unlocked.
  auto replacement = boost::make_shared<const ComponentDefinition>(definition);
  const std::lock_guard<std::mutex> lock(mutex_);
  definition_.swap(replacement);
}

void ComponentEntryImpl::remove() {
  if (const boost::shared_ptr<ComponentRegistry> registry = registry_.lock()) {
    const std::shared_lock traversal(registry_traversal_mutex());
    ComponentRegistry::accessor element;
    // Only this registration's element: after a remove and a new add under
    // the same name, an old handle must not withdraw the newer component.
    if (registry->find(element, name_) && element->second.get() == this) registry->erase(element);
  }
  // Reached even if the registry is gone or the name has another entry. The caller needs its own
  // handle, since the erase drops the registry's.
  const std::lock_guard<std::mutex> lock(mutex_);
  active_ = false;
}

}  // namespace orv::in_veltra::detail
