// The steps that the JSON conversions record on the calling thread's
// orv::util::text::FailurePath as a failure leaves them, in the notation of
// the JSON text: "[3]" for an array element, ".name" for a member whose
// name is a plain identifier, ["..."] (quoted, bounded) for any other.
// Without a recorder on the thread they record nothing.
//
// Header only; the functions may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "orv/util/text/FailurePath.hpp"
#include "orv/util/text/quoted.hpp"

namespace veltra_json::detail {

using orv::util::text::FailurePath;

// What an array in the small form holds, for the notes of its failures.
inline constexpr std::string_view small_form_note =
    "an array in the small form holds numbers, booleans or special floats such as "
    "{\"kydata\":\"NaN\"}; other values go in a cell: "
    "{\"kytype\":\"cell\",\"kysize\":[1,N],\"kydata\":[...]}";

// Records the step to member `name`.
inline void member_step(std::string_view name) noexcept {
  constexpr std::size_t longest_plain_name = 64;
  bool plain = !name.empty() && name.size() <= longest_plain_name &&
               !(name.front() >= '0' && name.front() <= '9');
  for (const char c : name) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '_');
  }
  try {
    // Appended rather than "." + ...: g++ 12 warns (wrongly) on the insert
    // that operator+ does at -O2.
    std::string text(1, plain ? '.' : '[');
    if (plain) {
      text += name;
    } else {
      text += orv::util::text::quoted(name, longest_plain_name);
      text += ']';
    }
    FailurePath::step(text);
  } catch (...) {
  }
}

// Runs `work`; when it fails, records the step to element `index`.
template <class Work>
decltype(auto) at_index(std::size_t index, Work&& work) {
  try {
    return work();
  } catch (...) {
    FailurePath::step_index(index);
    throw;
  }
}

// Runs `work`; when it fails, records the step to member `name`.
template <class Work>
decltype(auto) at_member(std::string_view name, Work&& work) {
  try {
    return work();
  } catch (...) {
    member_step(name);
    throw;
  }
}

}  // namespace veltra_json::detail
