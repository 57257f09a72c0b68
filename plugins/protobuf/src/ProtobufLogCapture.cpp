#include "orv/plugins/protobuf/detail/ProtobufLogCapture.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message.h>

#include "orv/util/protobuf/io/BuffersZeroCopyInputStream.hpp"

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

using google::protobuf::Descriptor;
using google::protobuf::io::CodedInputStream;
using Runs = std::vector<boost::asio::const_buffer>;
using RunsInputStream = orv::util::protobuf::io::BuffersZeroCopyInputStream<Runs>;

constexpr std::int64_t total_bytes_limit = std::numeric_limits<int>::max();
// The runtime's nesting limit for messages and groups.
constexpr int nesting_limit = 100;

// The message type of field `number` of `type` (an extension included), or
// null when `type` is null or the field is not a message. Answers are
// remembered, since a body repeats the same few fields many times.
class MessageFieldTypes {
 public:
  const Descriptor* of(const Descriptor* type, std::uint32_t number) {
    if (type == nullptr) return nullptr;
    Entry& entry = entries_[(reinterpret_cast<std::uintptr_t>(type) / alignof(Descriptor) * 31 +
                             number) %
                            entry_count];
    if (entry.type != type || entry.number != number) {
      entry = {type, number, look_up(type, number)};
    }
    return entry.message_type;
  }

 private:
  static const Descriptor* look_up(const Descriptor* type, std::uint32_t number) {
    if (number > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) return nullptr;
    const int n = static_cast<int>(number);
    const auto* field = type->FindFieldByNumber(n);
    if (field == nullptr && type->IsExtensionNumber(n)) {
      field = type->file()->pool()->FindExtensionByNumber(type, n);
    }
    return field != nullptr && field->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE
               ? field->message_type()
               : nullptr;
  }

  struct Entry {
    const Descriptor* type = nullptr;
    std::uint32_t number = 0;
    const Descriptor* message_type = nullptr;
  };
  static constexpr std::size_t entry_count = 64;
  Entry entries_[entry_count];
};

// Walks the fields of a message of `type` (null: unknown content) from the
// current position of `in` to the position `end`, or to the end tag of
// group `group` when it is not 0, and checks that every length-delimited
// field fits in what encloses it. The runtime's parser checks a nested
// message's length only when the message ends, and reserves memory for a
// string by the length it claims, so claims larger than the body must not
// reach it.
// Returns false for a claim past its enclosure and for anything the parser
// refuses as well (bad tags and wire types, truncated values, nesting past
// its limit); true does not mean that the message parses.
bool lengths_fit(CodedInputStream& in, std::int64_t end, const Descriptor* type, int depth,
                 std::uint32_t group, MessageFieldTypes& types) {
  while (in.CurrentPosition() < end) {
    const std::uint32_t tag = in.ReadTag();
    const std::uint32_t number = tag >> 3;
    if (number == 0) return false;  // tag 0, or a truncated tag
    switch (tag & 7) {
      case 0: {  // varint
        std::uint64_t value = 0;
        if (!in.ReadVarint64(&value)) return false;
        break;
      }
      case 1:  // fixed64
        if (!in.Skip(8)) return false;
        break;
      case 5:  // fixed32
        if (!in.Skip(4)) return false;
        break;
      case 2: {  // length-delimited
        std::uint64_t length = 0;
        if (!in.ReadVarint64(&length)) return false;
        const std::int64_t here = in.CurrentPosition();
        if (here > end || length > static_cast<std::uint64_t>(end - here)) return false;
        const Descriptor* nested = types.of(type, number);
        if (nested == nullptr) {
          if (!in.Skip(static_cast<int>(length))) return false;
        } else if (depth >= nesting_limit ||
                   !lengths_fit(in, here + static_cast<std::int64_t>(length), nested, depth + 1,
                                0, types)) {
          return false;
        }
        break;
      }
      case 3:  // start of a group, which the parser keeps as unknown fields
        if (depth >= nesting_limit || !lengths_fit(in, end, nullptr, depth + 1, number, types)) {
          return false;
        }
        break;
      case 4:  // end of a group
        return number == group && in.CurrentPosition() <= end;
      default:
        return false;
    }
  }
  return group == 0 && in.CurrentPosition() == end;
}

// Whether every length in `runs` (`total` bytes) fits in what encloses it.
bool body_lengths_fit(const Runs& runs, std::int64_t total, const Descriptor* type) {
  RunsInputStream body(runs);
  CodedInputStream in(&body);
  in.SetTotalBytesLimit(static_cast<int>(total_bytes_limit));
  MessageFieldTypes types;
  return lengths_fit(in, total, type, 0, 0, types);
}

// The defined diagnostic line of a failed parse.
void write_diagnostic_line(std::ostream& diagnostics, std::string_view head,
                           std::string_view text) {
  diagnostics << head << text << '\n';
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

void parse_input_stream(std::ostream& diagnostics, google::protobuf::io::ZeroCopyInputStream& body,
                        google::protobuf::Message& message) {
  // The body's runs come first: its lengths are checked before the parse
  // reads them, so the whole body is walked twice.
  Runs runs;
  std::int64_t total = 0;
  const void* data = nullptr;
  int size = 0;
  while (total <= total_bytes_limit && body.Next(&data, &size)) {
    if (size > 0) runs.emplace_back(data, static_cast<std::size_t>(size));
    total += size;
  }

  std::string captured;
  {
    ProtobufLogCapture capture;
    if (total <= total_bytes_limit && body_lengths_fit(runs, total, message.GetDescriptor())) {
      RunsInputStream in(runs);
      CodedInputStream coded(&in);
      coded.SetTotalBytesLimit(static_cast<int>(total_bytes_limit));
      if (message.ParseFromCodedStream(&coded) && coded.ConsumedEntireMessage()) return;
    }
    captured = capture.text();
  }
  write_diagnostic_line(diagnostics, "Parse failed:", captured);
  throw std::runtime_error("params parse failed");
}

}  // namespace orv::plugins::protobuf::detail
