// How much memory the reading of one request's inputs may make the host
// allocate: the parsed JSON text and the host arrays converted from either
// format. A request is given `allowance` bytes plus `per_body_byte` bytes
// for each byte of its body, at most `cap` bytes; an input that would need
// more is refused before anything of that size is allocated, answered 400
// invalid_rhs with a reason that names the budget.
//
// What is counted is an estimate of the real cost, headers and bookkeeping
// included (a 1x1 double costs some 140 bytes), and what a reading frees
// again is not given back. The copies the host then makes of the inputs for
// the call (as large as the inputs, or for protobuf numbers that are read
// in place, as large as their part of the body) and what the function and
// the answer allocate come on top.
//
// The defaults serve a struct of a million fields (an 11 MiB JSON body) and
// any array whose body states its values, and refuse a short text padded
// to a large char array or a body of millions of tiny cells beyond the
// allowance.
//
// A plain value; any thread.
#pragma once

#include <cstddef>

namespace orv::in_veltra {

struct InputBudgetRule {
  std::size_t per_body_byte = 64;
  std::size_t allowance = std::size_t{64} << 20;  // 64 MiB
  std::size_t cap = std::size_t{2} << 30;         // 2 GiB

  // The budget of a request whose body has `body_size` bytes.
  constexpr std::size_t budget_for(std::size_t body_size) const noexcept {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(body_size, per_body_byte, &bytes) ||
        __builtin_add_overflow(bytes, allowance, &bytes) || bytes > cap) {
      return cap;
    }
    return bytes;
  }
};

}  // namespace orv::in_veltra
