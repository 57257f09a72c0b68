#include "orv/plugins/protobuf/detail/ParseInputStream.hpp"

#include "orv/plugins/protobuf/detail/ClaimedLengths.hpp"
#include "orv/plugins/protobuf/detail/ProtobufLogCapture.hpp"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message.h>

#include "orv/plugins/util/PluginsAdditionalData.hpp"

#include <boost/exception/enable_error_info.hpp>
#include <boost/exception/info.hpp>

namespace orv::plugins::protobuf::detail {
namespace {

using google::protobuf::io::CodedInputStream;

// The defined diagnostic line of a failed parse.
void write_diagnostic_line(std::ostream& diagnostics, std::string_view head,
                           std::string_view text) {
  diagnostics << head << text << '\n';
}

}  // namespace

BodyRuns read_runs(google::protobuf::io::ZeroCopyInputStream& body) {
  BodyRuns result;
  const void* data = nullptr;
  int size = 0;
  while (result.total <= total_bytes_limit && body.Next(&data, &size)) {
    if (size > 0) result.runs.emplace_back(data, static_cast<std::size_t>(size));
    result.total += size;
  }
  return result;
}

void parse_input_stream(std::ostream& diagnostics, google::protobuf::io::ZeroCopyInputStream& body,
                        google::protobuf::Message& message) {
  // The body's runs come first: its lengths are checked before the parse
  // reads them, so the whole body is walked twice.
  parse_runs(diagnostics, read_runs(body), message);
}

void parse_runs(std::ostream& diagnostics, const BodyRuns& body, google::protobuf::Message& message) {
  const Runs& runs = body.runs;
  const std::int64_t total = body.total;
  std::string captured;
  std::string problem;
  {
    ProtobufLogCapture capture;
    if (total > total_bytes_limit) {
      problem = "the body has 2 GiB or more";
    } else if (body_lengths_fit(runs, total, message.GetDescriptor(), problem)) {
      RunsInputStream in(runs);
      CodedInputStream coded(&in);
      coded.SetTotalBytesLimit(static_cast<int>(total_bytes_limit));
      if (message.ParseFromCodedStream(&coded) && coded.ConsumedEntireMessage()) return;
    }
    captured = capture.text();
  }
  write_diagnostic_line(diagnostics, "Parse failed:", captured);
  // For the client: where the walk found the body malformed, else what the
  // runtime said (such as missing required fields), else what was expected.
  std::string detail = problem.empty() ? captured : problem;
  while (!detail.empty() && detail.back() == '\n') detail.pop_back();
  if (detail.empty()) detail = "the runtime gave no reason";
  detail += "\nexpected the body (" + std::to_string(total) + " bytes) to be one whole " +
            message.GetDescriptor()->name() + " message";
  throw boost::enable_error_info(std::runtime_error("params parse failed"))
      << orv::plugins::util::failure_detail(detail);
}

}  // namespace orv::plugins::protobuf::detail
