/*
 * Reads command lines on a thread of its own and lets other threads write output meanwhile. On a
 * terminal, the reading thread holds the mutex through line editing and gives it up only while it
 * waits for a character or runs a command, which is when writes get in. Otherwise input is polled
 * in chunks and cut at newlines. A byte in the wake pipe ends either wait, so closing does not
 * depend on more input.
 */
#include "demo_host/Terminal.hpp"

#include <editline/readline.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace kyzor::demo {
namespace {

constexpr const char* kPrompt = "kyzor> ";

// The terminal whose reading thread runs libedit (its character source
// takes no context).
Terminal* editing_terminal = nullptr;

}  // namespace

void write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // A short write drops only what was taken: if 4 of 10 bytes go out, the loop continues with
    // the other 6.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the reader went away; the lines are lost
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

Terminal::Terminal(bool interactive, std::function<void(const std::string&)> on_line, std::function<void()> on_end)
    : interactive_(interactive), on_line_(std::move(on_line)), on_end_(std::move(on_end)) {}

Terminal::~Terminal() { close(); }

void Terminal::start() {
  if (::pipe(wake_pipe_) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  // Saved before the thread starts, since line editing changes the terminal's settings.
  if (interactive_ && ::tcgetattr(STDIN_FILENO, &settings_) == 0) saved_ = true;
  thread_ = std::thread([this] { read_lines(); });
}

void Terminal::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!editing_) {
    write_all(STDOUT_FILENO, text);
    return;
  }
  // Erase the prompt line, write, and draw the prompt and the typed text
  // again below.
  write_all(STDOUT_FILENO, "\r\033[K");
  write_all(STDOUT_FILENO, text);
  rl_forced_update_display();
}

void Terminal::close() {
  // Makes a second close, such as the destructor's, do nothing, as does closing a terminal that
  // was never started.
  if (!thread_.joinable()) return;
  // Nobody reads this byte, so the pipe stays readable and every later poll sees it too.
  write_all(wake_pipe_[1], "x");
  thread_.join();
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  restore_settings();
}

void Terminal::restore_settings() noexcept {
  if (saved_) ::tcsetattr(STDIN_FILENO, TCSANOW, &settings_);
}

void Terminal::read_lines() noexcept {
  if (interactive_) {
    read_edited();
  } else {
    read_plain();
  }
}

// libedit's source of characters: waits for one without holding the
// mutex, so that lines are written meanwhile; EOF when close() wakes it.
int Terminal::next_character(FILE*) {
  Terminal& self = *editing_terminal;
  // editing_ stays true during the wait, so a write made now redraws the prompt and the typed
  // text.
  self.lock_->unlock();
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {self.wake_pipe_[0], POLLIN, 0}};
  int result = EOF;
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      self.closing_ = true;
      break;
    }
    unsigned char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1) result = c;
    break;
  }
  self.lock_->lock();
  return result;
}

void Terminal::read_edited() noexcept {
  std::unique_lock lock(mutex_);
  lock_ = &lock;
  editing_terminal = this;
  rl_catch_signals = 0;
  rl_catch_sigwinch = 0;
  rl_getc_function = &Terminal::next_character;
  while (!closing_) {
    editing_ = true;
    char* text = readline(kPrompt);
    editing_ = false;
    if (text == nullptr) break;
    std::string line(text);
    std::free(text);
    if (!line.empty()) add_history(line.c_str());
    // on_line_ runs unlocked: the mutex is not recursive, so a command that waits for output to be
    // written would otherwise deadlock.
    lock.unlock();
    on_line_(line);
    lock.lock();
  }
  const bool ended = !closing_;  // Ctrl-D, not close()
  write_all(STDOUT_FILENO, "\r\033[K");
  lock_ = nullptr;
  lock.unlock();
  if (ended) on_end_();
}

void Terminal::read_plain() noexcept {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the input, so closing wins over unread lines and does not call on_end_.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Input may end without a newline; what remains is still a command.
      if (!buffer.empty()) on_line_(buffer);
      on_end_();
      return;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    // One chunk may hold several lines or part of one: "a\r\nb" delivers "a" and keeps "b" for the
    // next read.
    for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
      std::string text = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (!text.empty() && text.back() == '\r') text.pop_back();
      on_line_(text);
    }
  }
}

}  // namespace kyzor::demo
