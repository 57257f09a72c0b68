// How much memory the reading of one request's inputs may make the process
// allocate: the parsed text of a JSON body and the host arrays converted
// from either format. A short text must not make the host allocate
// gigabytes (a char array padded with zeros to a large size, a cell of
// millions of tiny elements), so the readers charge what they are about to
// allocate before they allocate it, and refuse the input once the request's
// budget would be passed.
//
// The caller of a reader makes an InputBudget; while it lives it is the
// calling thread's budget, and the readers charge it through the static
// functions. Without a budget on the thread they charge nothing and refuse
// nothing. What is charged is not given back when it is freed: the budget
// bounds everything that one reading allocates, also what a failure drops.
//
// The charges are estimates of what the allocations cost, headers and
// bookkeeping included; they are meant to be close to the host array
// library's and the JSON value's real costs, never far below them.
//
// Thread safety: a budget belongs to the thread that made it; the static
// functions act on the calling thread's budget only. Budgets nest on a
// thread: the innermost one is charged.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "orv/util/text/FailurePath.hpp"

namespace orv::util::memory {

class InputBudget {
 public:
  // What a host array costs beside its element data: its header, its data
  // block and the allocator's bookkeeping of both.
  static constexpr std::size_t array_overhead = 128;
  // The first line of a refusal's reason.
  static constexpr const char* refusal_text = "Input exceeds the memory budget of the request";

  // Makes a budget of `limit` bytes the calling thread's; `describe` says
  // what the limit is made of, for the note of a refusal ("64 MiB + 64 x
  // the body's 81 bytes, at most 2 GiB"), and is called only for one.
  InputBudget(std::size_t limit, std::function<std::string()> describe) noexcept
      : limit_(limit), describe_(std::move(describe)), outer_(active()) {
    active() = this;
  }
  // The same with the description given as it stands.
  // Throws: std::bad_alloc.
  explicit InputBudget(std::size_t limit, std::string description = {})
      : InputBudget(limit, description.empty() ? std::function<std::string()>()
                                               : [text = std::move(description)] { return text; }) {}
  ~InputBudget() { active() = outer_; }
  InputBudget(const InputBudget&) = delete;
  InputBudget& operator=(const InputBudget&) = delete;

  std::size_t limit() const noexcept { return limit_; }
  std::size_t charged() const noexcept { return charged_; }
  std::size_t left() const noexcept { return limit_ - charged_; }

  // Charges `bytes` to the calling thread's budget. Returns false, charging
  // nothing, when they do not fit in what is left; true without a budget.
  static bool charge(std::size_t bytes) noexcept {
    InputBudget* budget = active();
    if (budget == nullptr) return true;
    if (bytes > budget->left()) return false;
    budget->charged_ += bytes;
    return true;
  }

  // What is left of the calling thread's budget; the largest size without
  // one. For readers that count on their own and charge once.
  static std::size_t available() noexcept {
    const InputBudget* budget = active();
    return budget != nullptr ? budget->left() : std::numeric_limits<std::size_t>::max();
  }

  // The estimated cost of a host array of `count` elements of
  // `element_bytes` bytes in each of `parts` buffers (2 for complex data),
  // with `ndim` dimensions, plus `extra` bytes (slots, field names, sparse
  // indices). Saturates at the largest size instead of overflowing.
  static std::size_t array_bytes(std::size_t count, std::size_t element_bytes, std::size_t parts = 1,
                                 std::size_t ndim = 2, std::size_t extra = 0) noexcept {
    // Two dimensions live in the header; more take room of their own.
    const std::size_t header = array_overhead + (ndim > 2 ? ndim * sizeof(std::size_t) : 0);
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, element_bytes, &bytes) || __builtin_mul_overflow(bytes, parts, &bytes) ||
        __builtin_add_overflow(bytes, header, &bytes) || __builtin_add_overflow(bytes, extra, &bytes)) {
      return std::numeric_limits<std::size_t>::max();
    }
    return bytes;
  }

  // Charges `bytes` for `what` (a description of the allocation, such as "a
  // char array of 1000000000x2"); when they do not fit, records a note on
  // the calling thread's FailurePath that names the budget, and throws
  // Exception(refusal_text).
  template <class Exception>
  static void require(std::size_t bytes, std::string_view what) {
    if (charge(bytes)) return;
    text::FailurePath::note(refusal_note(bytes, what));
    throw Exception(refusal_text);
  }

  // require() for a host array of `class_name` and dimensions `dims`.
  template <class Exception>
  static void require_array(std::size_t bytes, std::string_view class_name, std::span<const std::size_t> dims) {
    if (charge(bytes)) return;
    std::string what = "a " + std::string(class_name) + " array of ";
    for (std::size_t i = 0; i < dims.size(); ++i) {
      if (i > 0) what += 'x';
      what += std::to_string(dims[i]);
    }
    if (dims.size() == 1) what += "x1";
    require<Exception>(bytes, what);
  }

  // "<what> needs N bytes; the request's input budget is L bytes
  // (<description>), of which R are left".
  static std::string refusal_note(std::size_t bytes, std::string_view what) {
    const InputBudget* budget = active();
    std::string note = std::string(what) + " needs " +
                       (bytes == std::numeric_limits<std::size_t>::max() ? std::string("more than 2^64")
                                                                         : std::to_string(bytes)) +
                       " bytes; the request's input budget is ";
    if (budget == nullptr) return note + "not set";
    note += std::to_string(budget->limit_) + " bytes";
    if (budget->describe_) {
      if (const std::string description = budget->describe_(); !description.empty()) note += " (" + description + ")";
    }
    return note + ", of which " + std::to_string(budget->left()) + " are left";
  }

 private:
  static InputBudget*& active() noexcept {
    static thread_local InputBudget* budget = nullptr;
    return budget;
  }

  std::size_t limit_;
  std::size_t charged_ = 0;
  std::function<std::string()> describe_;  // may be empty
  InputBudget* outer_;
};

}  // namespace orv::util::memory
