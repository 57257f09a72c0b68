// The host's handle on one registered component, returned by
// Server::add_component. Through it the host reads and replaces the
// component's definition and withdraws the component.
//
// Ownership: a handle shares one registration with all its copies; an empty
// (default-constructed) handle refers to none. Thread safety: different
// handles, including copies of one handle, may be used from different
// threads at once; one handle object is used by one thread at a time, like
// any value.
#pragma once

#include "orv/in_veltra/ComponentDefinition.hpp"
#include "orv/in_veltra/Export.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <string>

namespace orv::in_veltra {

namespace detail {
class ComponentEntryImpl;
}

class KYZOR_EXPORT ComponentEntry {
 public:
  // An empty handle.
  ComponentEntry() noexcept;
  // A handle on `impl`; used by the server when it registers a component.
  explicit ComponentEntry(boost::shared_ptr<detail::ComponentEntryImpl> impl) noexcept;
  ComponentEntry(const ComponentEntry& other) noexcept;
  ComponentEntry(ComponentEntry&& other) noexcept;
  ComponentEntry& operator=(const ComponentEntry& other) noexcept;
  ComponentEntry& operator=(ComponentEntry&& other) noexcept;
  ~ComponentEntry();

  // False for an empty handle; otherwise whether the component is still
  // registered (true until remove is called through any copy).
  bool is_active() const;

  // A copy of the current definition.
  // Throws std::runtime_error "operation not supported: empty ComponentEntry"
  // on an empty handle.
  ComponentDefinition get_definition() const;

  // The name the component was registered under (Server::add_component);
  // it stays the same after remove.
  // Throws std::runtime_error "operation not supported: empty ComponentEntry"
  // on an empty handle.
  std::string get_name() const;

  // Replaces the function list, working directory and path. Requests
  // accepted from now on see the new definition; requests already accepted
  // keep the one they started with. A withdrawn entry still accepts updates,
  // which no request sees.
  // Throws std::runtime_error "operation not supported: empty ComponentEntry"
  // on an empty handle.
  void update(const ComponentDefinition& definition);

  // Withdraws the component: requests for its name are refused from now on,
  // is_active answers false on every copy, and this handle becomes empty.
  // Once the name has been registered again, withdrawing through an old copy
  // leaves the newer registration alone.
  // Throws std::runtime_error "operation not supported: empty ComponentEntry"
  // on an empty handle.
  void remove();

 private:
  friend class detail::ComponentEntryImpl;

  boost::shared_ptr<detail::ComponentEntryImpl> impl_;
};

}  // namespace orv::in_veltra
