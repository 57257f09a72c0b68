#include "detail/ComponentRegistry.hpp"

#include "detail/ComponentEntryImpl.hpp"

#include <boost/smart_ptr/make_shared.hpp>

#include <stdexcept>

namespace orv::in_veltra::detail {

ComponentEntry add_component(const boost::shared_ptr<ComponentRegistry>& registry, const std::string& name,
                             const ComponentDefinition& definition) {
  if (name == reserved_component_name) throw std::invalid_argument("component name reserved: _");
  const std::shared_lock traversal(registry_traversal_mutex());
  ComponentEntry entry(boost::make_shared<ComponentEntryImpl>(name, definition, registry));
  {
    ComponentRegistry::accessor element;
    if (registry->insert(element, name)) {
      element->second = entry;
      return entry;
    }
  }
  throw std::runtime_error("component already deployed");
}

boost::optional<FoundComponent> find_component(const ComponentRegistry& registry, const std::string& name) {
  ComponentRegistry::const_accessor element;
  if (!registry.find(element, name)) return boost::none;
  const ComponentEntry& entry = element->second;
  return FoundComponent{entry, ComponentEntryImpl::of(entry)->snapshot()};
}

std::shared_mutex& registry_traversal_mutex() noexcept {
  static std::shared_mutex mutex;
  return mutex;
}

void for_each_component(const ComponentRegistry& registry,
                        const std::function<void(const std::string&, const ComponentDefinition&)>& visit) {
  const std::unique_lock traversal(registry_traversal_mutex());
  for (const auto& element : registry) visit(element.first, ComponentEntryImpl::of(element.second)->get_definition());
}

}  // namespace orv::in_veltra::detail
