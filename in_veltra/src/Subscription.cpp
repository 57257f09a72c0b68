/*
 * Forwards to a SubscriptionImpl held by shared pointer, so a cancel() through one copy acts on
 * the same subscription as the others. An empty handle is accepted: is_active() answers false and
 * cancel() does nothing.
 */
#include "orv/in_veltra/Subscription.hpp"

#include "detail/SubscriptionImpl.hpp"

namespace orv::in_veltra {

Subscription::Subscription() noexcept = default;
Subscription::Subscription(boost::shared_ptr<detail::SubscriptionImpl> impl) noexcept : impl_(std::move(impl)) {}
Subscription::Subscription(const Subscription& other) noexcept = default;
Subscription::Subscription(Subscription&& other) noexcept = default;
Subscription& Subscription::operator=(const Subscription& other) noexcept = default;
Subscription& Subscription::operator=(Subscription&& other) noexcept = default;
Subscription::~Subscription() = default;

bool Subscription::is_active() const { return impl_ && impl_->is_active(); }

// Keeps the pointer afterwards, so is_active() goes on asking the impl.
void Subscription::cancel() {
  if (impl_) impl_->cancel();
}

}  // namespace orv::in_veltra
