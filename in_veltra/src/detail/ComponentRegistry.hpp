// The component registry: the map from component name to the entry of its
// registration, shared by the server, every entry and every request broker.
//
// Locking: the map locks per element through its accessors; each entry has
// its own mutex. The only nesting is find_component, which takes an entry's
// mutex while it holds a read accessor, so the order is always element
// first, entry second. Listing every component (for_each_component) is the
// one traversal; it excludes adds and removes (not lookups) through
// registry_traversal_mutex(), which add_component and removes hold shared.
// All functions may be called from any thread.
#pragma once

#include "orv/in_veltra/ComponentDefinition.hpp"
#include "orv/in_veltra/ComponentEntry.hpp"

#include <boost/optional/optional.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>
#include <tbb/concurrent_hash_map.h>

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

namespace orv::in_veltra::detail {

class ComponentEntryImpl;

// Each name's registration; the handles given out share it. A class of its
// own rather than an alias, so that headers can declare it without the map.
// Nodes come from the standard allocator rather than TBB's own, whose reuse
// of freed nodes the thread checker cannot see through.
class ComponentRegistry
    : public tbb::concurrent_hash_map<
          std::string, boost::shared_ptr<ComponentEntryImpl>, tbb::tbb_hash_compare<std::string>,
          std::allocator<std::pair<const std::string, boost::shared_ptr<ComponentEntryImpl>>>> {};

// Registers `name` with a copy of `definition` and returns the new entry.
// Throws std::runtime_error "component already deployed" when the name is
// taken (the registered component is untouched); std::bad_alloc.
ComponentEntry add_component(const boost::shared_ptr<ComponentRegistry>& registry, const std::string& name,
                             const ComponentDefinition& definition);

// A registered component: its entry and its definition's snapshot, both
// taken while the map's element was locked.
struct FoundComponent {
  ComponentEntry entry;
  boost::shared_ptr<const ComponentDefinition> definition;
};

// The component registered under `name`, or none.
boost::optional<FoundComponent> find_component(const ComponentRegistry& registry, const std::string& name);

// Held shared by every add and remove, exclusively by for_each_component:
// the map may not be traversed while elements are inserted or erased.
std::shared_mutex& registry_traversal_mutex() noexcept;

// Calls `visit` with the name and a copy of the definition of every
// registered component, in no particular order.
void for_each_component(const ComponentRegistry& registry,
                        const std::function<void(const std::string&, const ComponentDefinition&)>& visit);

}  // namespace orv::in_veltra::detail
