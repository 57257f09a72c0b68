#pragma once

// Reading a whole protobuf message from a body: the claimed lengths are
// checked first, then the runtime parses with its log lines captured, so
// that a failure is reported with what the runtime said about it.
//
// Thread safety: any thread; parses on several threads at once keep their
// captured lines apart.

#include <iosfwd>

#include <google/protobuf/message.h>

namespace google::protobuf::io {
class ZeroCopyInputStream;
}

namespace orv::plugins::protobuf::detail {

// Parses `message` from all of `body` through a coded input stream with the
// total-bytes limit 2147483647 and the runtime's nesting limit (100), and
// checks that every required field is present and that the message ends at
// the end of the body. Before the parse, every length the body claims is
// checked against the bytes that enclose it, so that no claim makes the
// runtime reserve memory the body does not back.
// Requires: the runs that `body` hands out stay valid until the parse ends
// (as for a stream over a body held in memory); the whole body is taken
// from `body` before the parse begins.
// Throws std::runtime_error "params parse failed" when parsing fails, after
// writing "Parse failed:", the lines the runtime logged during the parse
// and a newline to `diagnostics`. Exceptions of `body` pass through.
void parse_input_stream(std::ostream& diagnostics, google::protobuf::io::ZeroCopyInputStream& body,
                        google::protobuf::Message& message);

}  // namespace orv::plugins::protobuf::detail
