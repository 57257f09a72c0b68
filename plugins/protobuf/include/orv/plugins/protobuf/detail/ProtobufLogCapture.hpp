#pragma once

// Reading a protobuf body with the runtime's log lines captured, so that a
// parse failure can be reported with what the runtime said about it.
//
// The runtime has one process-wide log handler. While any capture is alive
// this file's handler is installed; the handler that was there before comes
// back when the last capture ends. Each capture collects only the lines
// logged on its own thread, so overlapping parses on several threads keep
// their texts apart; lines logged meanwhile on threads without a capture go
// to the previous handler. (The runtime reads its handler slot without
// synchronisation: code elsewhere in the process that logs through protobuf
// at the moment the first capture begins or the last one ends races with
// the swap, as with any use of that slot.)
//
// Thread safety: captures may be created on any thread, several at once;
// one capture belongs to the thread that created it.

#include <string>

#include <google/protobuf/stubs/logging.h>

namespace orv::plugins::protobuf::detail {

// One captured line: "[google::protobuf] " level ": " message " (file: "
// file ":" line ")" and a newline, the level named INFO, WARNING, ERROR or
// FATAL (other values by number).
std::string format_protobuf_log_line(google::protobuf::LogLevel level, const char* file, int line,
                                     const std::string& message);

// Collects the runtime's log lines of the calling thread while alive.
// Captures on one thread nest; the innermost one collects.
// Lifetime: destroy it on the thread that created it, in reverse order of
// creation there.
class ProtobufLogCapture {
 public:
  ProtobufLogCapture();
  ~ProtobufLogCapture();
  ProtobufLogCapture(const ProtobufLogCapture&) = delete;
  ProtobufLogCapture& operator=(const ProtobufLogCapture&) = delete;

  // The lines collected so far; empty at first.
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
  std::string* outer_;  // the capture this one hides on this thread, or null
};

}  // namespace orv::plugins::protobuf::detail
