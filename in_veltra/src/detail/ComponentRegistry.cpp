/*
 * Adds, finds and lists component registrations in the shared concurrent map, where element
 * accessors protect single lookups and one process-wide mutex keeps adds out of a traversal.
 */
#include "detail/ComponentRegistry.hpp"

#include "detail/ComponentEntryImpl.hpp"

#include <boost/smart_ptr/make_shared.hpp>

#include <stdexcept>
#include <utility>

namespace orv::in_veltra::detail {

ComponentEntry add_component(const boost::shared_ptr<ComponentRegistry>& registry, const std::string& name,
                             const ComponentDefinition& definition) {
  const std::shared_lock traversal(registry_traversal_mutex());
  auto impl = boost::make_shared<ComponentEntryImpl>(name, definition, registry);
  {
    ComponentRegistry::accessor element;
    // insert returns true only for a new name, and the accessor keeps the new element write-locked
    // until impl is stored, so no lookup can meet its null pointer.
    if (registry->insert(element, name)) {
      element->second = impl;
      return ComponentEntry(std::move(impl));
    }
  }
  throw std::runtime_error("component already deployed");
}

boost::optional<FoundComponent> find_component(const ComponentRegistry& registry, const std::string& name) {
  ComponentRegistry::const_accessor element;
  if (!registry.find(element, name)) return boost::none;
  const boost::shared_ptr<ComponentEntryImpl>& impl = element->second;
  return FoundComponent{ComponentEntry(impl), impl->snapshot()};
}

std::shared_mutex& registry_traversal_mutex() noexcept {
  static std::shared_mutex mutex;
  return mutex;
}

// visit runs under the exclusive lock, so it must not add or remove components: that would wait
// for this same lock.
void for_each_component(const ComponentRegistry& registry,
                        const std::function<void(const std::string&, const ComponentDefinition&)>& visit) {
  const std::unique_lock traversal(registry_traversal_mutex());
  for (const auto& element : registry) visit(element.first, element.second->get_definition());
}

}  // namespace orv::in_veltra::detail
