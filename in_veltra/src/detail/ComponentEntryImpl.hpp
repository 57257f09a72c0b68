// The shared state of one component registration, behind every copy of its
// ComponentEntry handle.
//
// Ownership: handles share the entry; the entry refers to its registry
// weakly, so that the registry (which holds a handle on every entry) and
// its entries do not keep each other alive. Thread safety: every operation
// may be called from any thread; mutex_ guards active_ and definition_.
#pragma once

#include "detail/ComponentRegistry.hpp"
#include "orv/in_veltra/ComponentDefinition.hpp"
#include "orv/in_veltra/ComponentEntry.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>
#include <boost/smart_ptr/weak_ptr.hpp>

#include <mutex>
#include <string>

namespace orv::in_veltra::detail {

class ComponentEntryImpl {
 public:
  // An active registration of `name` in `registry`.
  ComponentEntryImpl(std::string name, ComponentDefinition definition,
                     const boost::shared_ptr<ComponentRegistry>& registry);
  ComponentEntryImpl(const ComponentEntryImpl&) = delete;
  ComponentEntryImpl& operator=(const ComponentEntryImpl&) = delete;

  bool is_active() const;
  ComponentDefinition get_definition() const;
  // The current definition, shared: an update replaces it, never changes it.
  boost::shared_ptr<const ComponentDefinition> snapshot() const;
  void update(const ComponentDefinition& definition);

  // Erases the registry's element for this name if it is this registration
  // (a newer registration of the name is left alone), then marks the entry
  // inactive. Takes the element's lock and the entry's mutex one after the
  // other, never together.
  void remove();

  const std::string& name() const noexcept { return name_; }

  // The registration a handle refers to; null for an empty handle.
  static const boost::shared_ptr<ComponentEntryImpl>& of(const ComponentEntry& entry) noexcept {
    return entry.impl_;
  }

 private:
  mutable std::mutex mutex_;
  bool active_ = true;               // guarded by mutex_
  const std::string name_;
  boost::shared_ptr<const ComponentDefinition> definition_;  // guarded by mutex_; never null
  const boost::weak_ptr<ComponentRegistry> registry_;
};

}  // namespace orv::in_veltra::detail
