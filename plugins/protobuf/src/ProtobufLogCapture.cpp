#include "orv/plugins/protobuf/detail/ProtobufLogCapture.hpp"

#include <cstddef>
#include <mutex>
#include <string>

namespace orv::plugins::protobuf::detail {
namespace {

using google::protobuf::LogHandler;
using google::protobuf::LogLevel;

// The capture that collects the calling thread's lines, or null.
thread_local std::string* active_capture = nullptr;

std::mutex install_mutex;
std::size_t live_captures = 0;          // guarded by install_mutex
LogHandler* previous_handler = nullptr;  // guarded by install_mutex

void capture_handler(LogLevel level, const char* file, int line, const std::string& message) {
  if (std::string* capture = active_capture) {
    try {
      *capture += format_protobuf_log_line(level, file, line, message);
    } catch (...) {
      // Out of memory while logging: the line is lost, the parse goes on.
    }
    return;
  }
  // Another thread's line: forward it, once the capture that installed this
  // handler has recorded the previous one. The previous handler runs outside
  // the mutex, so it may log in turn.
  LogHandler* previous = nullptr;
  {
    const std::lock_guard<std::mutex> lock(install_mutex);
    previous = previous_handler;
  }
  if (previous != nullptr) previous(level, file, line, message);
}

const char* level_name(LogLevel level) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO: return "INFO";
    case google::protobuf::LOGLEVEL_WARNING: return "WARNING";
    case google::protobuf::LOGLEVEL_ERROR: return "ERROR";
    case google::protobuf::LOGLEVEL_FATAL: return "FATAL";
  }
  return nullptr;
}

}  // namespace

std::string format_protobuf_log_line(LogLevel level, const char* file, int line,
                                     const std::string& message) {
  std::string out = "[google::protobuf] ";
  if (const char* name = level_name(level)) {
    out += name;
  } else {
    out += std::to_string(static_cast<int>(level));
  }
  out += ": ";
  out += message;
  out += " (file: ";
  out += file != nullptr ? file : "";
  out += ":";
  out += std::to_string(line);
  out += ")\n";
  return out;
}

ProtobufLogCapture::ProtobufLogCapture() : outer_(active_capture) {
  {
    const std::lock_guard<std::mutex> lock(install_mutex);
    if (live_captures++ == 0) {
      previous_handler = google::protobuf::SetLogHandler(&capture_handler);
    }
  }
  active_capture = &text_;
}

ProtobufLogCapture::~ProtobufLogCapture() {
  active_capture = outer_;
  const std::lock_guard<std::mutex> lock(install_mutex);
  if (--live_captures == 0) {
    google::protobuf::SetLogHandler(previous_handler);
  }
}

}  // namespace orv::plugins::protobuf::detail
