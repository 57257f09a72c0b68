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

// The line libedit handed over; read by the reading thread right after
// rl_callback_read_char returns (libedit's callback takes no context).
struct EditedLine {
  bool complete = false;
  bool end = false;
  std::string text;
};
EditedLine* edited_line = nullptr;

void take_line(char* line) {
  if (edited_line == nullptr) return;
  edited_line->complete = true;
  if (line == nullptr) {
    edited_line->end = true;
    return;
  }
  edited_line->text = line;
  std::free(line);
}

}  // namespace

void write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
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
  if (!thread_.joinable()) return;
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

void Terminal::read_edited() noexcept {
  EditedLine line;
  {
    std::lock_guard lock(mutex_);
    edited_line = &line;
    rl_catch_signals = 0;
    rl_catch_sigwinch = 0;
    rl_callback_handler_install(kPrompt, take_line);
    editing_ = true;
  }
  bool end = false;
  while (!end) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    {
      std::lock_guard lock(mutex_);
      rl_callback_read_char();
    }
    if (!line.complete) continue;
    line.complete = false;
    if (line.end) {
      end = true;
      on_end_();
      break;
    }
    if (!line.text.empty()) {
      std::lock_guard lock(mutex_);
      add_history(line.text.c_str());
    }
    on_line_(line.text);
  }
  std::lock_guard lock(mutex_);
  editing_ = false;
  rl_callback_handler_remove();
  edited_line = nullptr;
  if (!end) write_all(STDOUT_FILENO, "\r\033[K");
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
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!buffer.empty()) on_line_(buffer);
      on_end_();
      return;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
      std::string text = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (!text.empty() && text.back() == '\r') text.pop_back();
      on_line_(text);
    }
  }
}

}  // namespace kyzor::demo
