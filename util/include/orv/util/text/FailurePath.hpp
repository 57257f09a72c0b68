// Where inside one request input a conversion failed, for the reason of the
// error answer: the steps from the input down to the value that could not
// be converted ("[2]", ".kydata", ".name"), and a note on what was expected
// there.
//
// The caller of a conversion makes a FailurePath; while it lives it is the
// calling thread's recorder. Conversions that nest catch a failure, add
// their step with FailurePath::step and rethrow it unchanged, so the
// exception keeps its type and text and only the recorder learns where it
// came from. Without a recorder on the thread these calls do nothing.
//
// Thread safety: a recorder belongs to the thread that made it; the static
// functions act on the calling thread's recorder only. Recorders nest on a
// thread: the innermost one records.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace orv::util::text {

class FailurePath {
 public:
  FailurePath() noexcept : outer_(active()) { active() = this; }
  ~FailurePath() { active() = outer_; }
  FailurePath(const FailurePath&) = delete;
  FailurePath& operator=(const FailurePath&) = delete;

  // Adds `text` as the step that leads to the steps recorded so far (so
  // steps are added innermost first, as a failure unwinds).
  static void step(std::string_view text) noexcept { add(false, text); }

  // Adds the step "[index]".
  static void step_index(std::size_t index) noexcept {
    if (active() == nullptr) return;
    try {
      // Appended rather than "[" + ...: g++ 12 warns (wrongly) on the
      // insert that operator+ does at -O2.
      std::string text(1, '[');
      text += std::to_string(index);
      text += ']';
      step(text);
    } catch (...) {
    }
  }

  // Adds a note on what was expected. The first note added (the innermost)
  // is the one note() gives.
  static void note(std::string_view text) noexcept { add(true, text); }

  // How much the calling thread's recorder holds, for erase(); 0 without a
  // recorder.
  static std::size_t mark() noexcept {
    const FailurePath* path = active();
    return path != nullptr ? path->entries_.size() : 0;
  }

  // Forgets the steps and notes added between the marks `from` and `to`, as
  // when a later check reports another failure than the one recorded.
  static void erase(std::size_t from, std::size_t to) noexcept {
    FailurePath* path = active();
    if (path == nullptr || from >= to || to > path->entries_.size()) return;
    path->entries_.erase(path->entries_.begin() + static_cast<std::ptrdiff_t>(from),
                         path->entries_.begin() + static_cast<std::ptrdiff_t>(to));
  }

  // The steps, outermost first, joined; a path of more than 40 steps shows
  // its first and last 20.
  std::string path() const {
    std::vector<const std::string*> steps;  // outermost first
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (!it->is_note) steps.push_back(&it->text);
    }
    constexpr std::size_t shown = 20;
    std::string text;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps.size() > 2 * shown && i == shown) {
        text += "...";
        i = steps.size() - shown;
      }
      text += *steps[i];
    }
    return text;
  }

  // The innermost note; empty when there is none.
  std::string note() const {
    for (const Entry& entry : entries_) {
      if (entry.is_note) return entry.text;
    }
    return {};
  }

  // Forgets everything recorded, for the next input.
  void clear() noexcept { entries_.clear(); }

 private:
  struct Entry {
    bool is_note;
    std::string text;
  };

  static FailurePath*& active() noexcept {
    static thread_local FailurePath* path = nullptr;
    return path;
  }

  static void add(bool is_note, std::string_view text) noexcept {
    if (FailurePath* path = active()) {
      try {
        path->entries_.push_back(Entry{is_note, std::string(text)});
      } catch (...) {
        // Out of memory: the entry is lost, the failure goes on.
      }
    }
  }

  FailurePath* outer_;
  std::vector<Entry> entries_;  // innermost first
};

}  // namespace orv::util::text
