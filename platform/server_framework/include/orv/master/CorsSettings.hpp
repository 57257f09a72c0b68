// Cross-origin resource sharing settings of the HTTP service. Plain data.
// With CORS settings present in the environment and allow_any_origin set,
// every response carries "Access-Control-Allow-Origin: *" and preflight
// OPTIONS requests are answered; without settings, or with
// allow_any_origin false, no CORS header is sent.
#pragma once

namespace orv::master {

class CorsSettings {
 public:
  // Allows no origin.
  CorsSettings() noexcept = default;

  void allow_any_origin(bool allow) noexcept { allow_any_origin_ = allow; }
  bool allow_any_origin() const noexcept { return allow_any_origin_; }

 private:
  bool allow_any_origin_ = false;
};

}  // namespace orv::master
