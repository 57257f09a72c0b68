/*
 * Forwards the calls on a component handle to a ComponentEntryImpl held by shared pointer, so
 * copies of a handle reach the same component. A handle may be empty, by default construction,
 * after being moved from or after remove(). is_active() answers false for an empty handle, while
 * the other operations go through verify_impl first and refuse it with a std::runtime_error.
 */
#include "orv/in_veltra/ComponentEntry.hpp"

#include "detail/ComponentEntryImpl.hpp"
#include "orv/util/exception/throw_at.hpp"

#include <stdexcept>

namespace orv::in_veltra {
namespace {

// Where the refusal of an empty handle reports that it was thrown.
constexpr orv::util::ThrowLocation empty_handle_refused{"verify_impl", "ComponentEntry", 21};

void verify_impl(const boost::shared_ptr<detail::ComponentEntryImpl>& impl) {
  if (!impl) orv::util::throw_at(std::runtime_error("operation not supported: empty ComponentEntry"), empty_handle_refused);
}

}  // namespace

ComponentEntry::ComponentEntry() noexcept = default;
ComponentEntry::ComponentEntry(boost::shared_ptr<detail::ComponentEntryImpl> impl) noexcept
    : impl_(std::move(impl)) {}
ComponentEntry::ComponentEntry(const ComponentEntry& other) noexcept = default;
ComponentEntry::ComponentEntry(ComponentEntry&& other) noexcept = default;
ComponentEntry& ComponentEntry::operator=(const ComponentEntry& other) noexcept = default;
ComponentEntry& ComponentEntry::operator=(ComponentEntry&& other) noexcept = default;
ComponentEntry::~ComponentEntry() = default;

bool ComponentEntry::is_active() const { return impl_ && impl_->is_active(); }

ComponentDefinition ComponentEntry::get_definition() const {
  verify_impl(impl_);
  return impl_->get_definition();
}

std::string ComponentEntry::get_name() const {
  verify_impl(impl_);
  return impl_->name();
}

void ComponentEntry::update(const ComponentDefinition& definition) {
  verify_impl(impl_);
  impl_->update(definition);
}

void ComponentEntry::remove() {
  verify_impl(impl_);
  impl_->remove();
  // Reached only when the removal returned, so a throw leaves this handle attached. Other copies
  // keep their pointer to the impl; a second remove() on this one is refused as empty.
  impl_.reset();
}

}  // namespace orv::in_veltra
