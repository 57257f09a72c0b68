#include "orv/in_veltra/ComponentEntry.hpp"

#include "detail/ComponentEntryImpl.hpp"
#include "detail/throw_with_location.hpp"

#include <stdexcept>

namespace orv::in_veltra {
namespace {

void verify_impl(const boost::shared_ptr<detail::ComponentEntryImpl>& impl) {
  if (!impl) {
    detail::throw_with_location(std::runtime_error("operation not supported: empty ComponentEntry"),
                                "verify_impl", "ComponentEntry", 21);
  }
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

void ComponentEntry::update(const ComponentDefinition& definition) {
  verify_impl(impl_);
  impl_->update(definition);
}

void ComponentEntry::remove() {
  verify_impl(impl_);
  impl_->remove();
  impl_.reset();
}

}  // namespace orv::in_veltra
