// The profiling state handed to the HTTP service through its environment.
// This service does not profile; the state is kept and can be read back.
// Plain data.
#pragma once

namespace orv::master {

class ProfileState {
 public:
  explicit ProfileState(int state) noexcept : state_(state) {}
  int value() const noexcept { return state_; }

 private:
  int state_;
};

}  // namespace orv::master
