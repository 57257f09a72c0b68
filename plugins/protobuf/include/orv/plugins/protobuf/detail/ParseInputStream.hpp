#pragma once

// Reading a whole protobuf message from a body: the claimed lengths are
// checked first, then the runtime parses with its log lines captured, so
// that a failure is reported with what the runtime said about it.
//
// Thread safety: any thread; parses on several threads at once keep their
// captured lines apart.

#include <cstdint>
#include <iosfwd>

#include <google/protobuf/message.h>

#include "orv/plugins/protobuf/detail/ClaimedLengths.hpp"

namespace google::protobuf::io {
class ZeroCopyInputStream;
}

namespace orv::plugins::protobuf::detail {

// The runs of bytes of a body, taken out of its stream, and their total;
// a body of 2 GiB or more is taken only up to the run that passes that.
struct BodyRuns {
  Runs runs;
  std::int64_t total = 0;
};
BodyRuns read_runs(google::protobuf::io::ZeroCopyInputStream& body);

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
// The same for a body already taken out of its stream.
void parse_runs(std::ostream& diagnostics, const BodyRuns& body, google::protobuf::Message& message);

}  // namespace orv::plugins::protobuf::detail
