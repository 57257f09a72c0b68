// Where the console's commands come from and where the printer writes: on
// a terminal, libedit's line editing and history with the prompt kept
// below the lines the printer writes meanwhile; otherwise plain lines from
// standard input (one command a line, for scripts and tests) and plain
// writes to standard output.
//
// Threads: the reading thread is the Terminal's own and calls `on_line`
// and `on_end` there; write may be called from any thread (the printer's).
// libedit is only ever called under the Terminal's mutex.
#pragma once

#include <termios.h>

#include <cstdio>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kyzor::demo {

// Writes all of `text` to file descriptor `fd`, retrying short writes.
void write_all(int fd, std::string_view text) noexcept;

class Terminal {
 public:
  // `interactive`: standard input and output are a terminal, edited with
  // libedit. `on_line` gets each command line; `on_end` is called once
  // standard input ends (Ctrl-D on a terminal).
  Terminal(bool interactive, std::function<void(const std::string&)> on_line, std::function<void()> on_end);
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  // Closes, if not done yet.
  ~Terminal();

  // Starts reading. Throws std::system_error when the thread or its wake-up
  // pipe cannot be made.
  void start();
  // Writes whole lines, keeping the prompt and the line being typed below
  // them.
  void write(std::string_view text);
  // Stops reading once the command under way has run, restores the
  // terminal's settings and joins the reading thread. Not from on_line.
  void close();
  // Puts the terminal's settings back as they were, at once (before an
  // immediate exit). Any thread.
  void restore_settings() noexcept;

 private:
  static int next_character(FILE* stream);
  void read_lines() noexcept;
  void read_edited() noexcept;
  void read_plain() noexcept;

  const bool interactive_;
  std::function<void(const std::string&)> on_line_;
  std::function<void()> on_end_;

  std::mutex mutex_;           // serialises libedit and the writes
  std::unique_lock<std::mutex>* lock_ = nullptr;  // the reading thread's, while it edits
  bool editing_ = false;       // guarded by mutex_; libedit shows its prompt
  bool closing_ = false;       // reading thread only; close() woke it
  bool saved_ = false;         // settings_ holds the terminal's settings
  struct termios settings_ {};
  int wake_pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace kyzor::demo
