// Fuzz target of the JSON message format: the input is a request body. It
// is read through parse_params into host arrays; every input is written
// back out with each of the four output settings (hyArray_to_json) and all
// of them together as a result body (serialize_result). Checks, beyond the
// sanitizers: a refused body is refused with a reading failure only; the
// result body is JSON with one "lhs" entry per input; in the large form with
// special floats as objects the result, read again as the inputs of a
// request, gives the same text (that form loses nothing; special-float
// strings are not read back in complex data, so the string notation does
// not round-trip).
#include "FuzzSupport.hpp"

#include "orv/plugins/json/FEvalSerializerImpl.hpp"
#include "orv/plugins/util/PluginsAdditionalData.hpp"
#include "orv/util/protobuf/io/BuffersZeroCopyInputStream.hpp"
#include "veltrajson/frontend/hyArray_to_json.hpp"

#include "cmddistributor/RuntimeException.hpp"
#include "hyarray/hyArray.hpp"
#include "json/serialize.hpp"
#include "jsontext/TextParser.hpp"

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orv::plugins::json::FEvalSerializerContextImpl;
using orv::plugins::json::NanInfFormat;
using orv::plugins::json::OutputMode;

struct ReadOutcome {
  bool read = false;
  std::size_t inputs = 0;
  std::string large_result;  // serialize_result in the large form, NaN as objects
  std::string own_result;    // serialize_result with the request's settings
};

// Reads `body` and writes what it read; the large-form result is kept for
// the round trip.
ReadOutcome read_and_write(const std::string& body) {
  ReadOutcome outcome;
  const boost::asio::const_buffers_1 buffers(body.data(), body.size());
  orv::util::protobuf::io::BuffersZeroCopyInputStream<boost::asio::const_buffers_1> in(buffers);
  std::ostringstream diagnostics;
  const orv::plugins::json::FEvalSerializerImpl serializer;
  const kyzor::fuzz::ServerInputBudget budget(body.size());
  try {
    serializer.parse_params(
        diagnostics, in,
        [&](std::size_t, std::size_t count, const hyArray* const* inputs,
            const boost::shared_ptr<orv::plugins::api::FEvalSerializerContext>& context) {
          outcome.read = true;
          outcome.inputs = count;
          KYZOR_FUZZ_CHECK(count == 0 || inputs != nullptr);
          std::vector<hyArray*> outputs;
          for (std::size_t i = 0; i < count; ++i) {
            KYZOR_FUZZ_CHECK(inputs[i] != nullptr);
            outputs.push_back(const_cast<hyArray*>(inputs[i]));
            for (const OutputMode mode : {OutputMode::large, OutputMode::small}) {
              for (const NanInfFormat format : {NanInfFormat::string, NanInfFormat::object}) {
                const json::Value value = veltra_json::hyArray_to_json(outputs.back(), mode, format);
                KYZOR_FUZZ_CHECK(!value.is<json::Undefined>());
              }
            }
          }
          const auto* settings = dynamic_cast<const FEvalSerializerContextImpl*>(context.get());
          KYZOR_FUZZ_CHECK(settings != nullptr);
          kyzor::fuzz::CapturedBody own;
          serializer.serialize_result(diagnostics, count, outputs.data(), kyzor::fuzz::capture_into(own), settings);
          KYZOR_FUZZ_CHECK(own.calls == 1 && !own.is_error_code);
          outcome.own_result = own.bytes;

          FEvalSerializerContextImpl large;
          large.output_mode = OutputMode::large;
          large.nan_inf_format = NanInfFormat::object;
          kyzor::fuzz::CapturedBody written;
          serializer.serialize_result(diagnostics, count, outputs.data(), kyzor::fuzz::capture_into(written), &large);
          KYZOR_FUZZ_CHECK(written.calls == 1 && !written.is_error_code);
          outcome.large_result = written.bytes;
        });
  } catch (const cmddistributor::RuntimeException& e) {
    // A body or an input that cannot be read: a reading failure with a code.
    KYZOR_FUZZ_CHECK(!outcome.read);
    KYZOR_FUZZ_CHECK(orv::plugins::util::reading_failure_code(e).has_value());
  }
  return outcome;
}

// The "lhs" array of a result body, which must be JSON text and nothing else.
const json::Array& lhs_of(const jsontext::ParseOutcome& parsed, const std::string& text) {
  KYZOR_FUZZ_CHECK(parsed.result == json::ParseResult::success);
  KYZOR_FUZZ_CHECK(parsed.position == text.data() + text.size());
  const json::Value* lhs = parsed.value.find("lhs");
  KYZOR_FUZZ_CHECK(lhs != nullptr && lhs->is<json::Array>());
  return lhs->as_array();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const ReadOutcome first = read_and_write(body);
  if (!first.read) return 0;

  const jsontext::ParseOutcome own = jsontext::parse(first.own_result);
  KYZOR_FUZZ_CHECK(lhs_of(own, first.own_result).size() == first.inputs);
  const jsontext::ParseOutcome large = jsontext::parse(first.large_result);
  const json::Array& lhs = lhs_of(large, first.large_result);
  KYZOR_FUZZ_CHECK(lhs.size() == first.inputs);

  // The large form read back as inputs writes the same large form.
  json::Object request;
  request.emplace("nargout", json::Value(0.0));
  request.emplace("rhs", json::Value(lhs));
  const ReadOutcome second = read_and_write(json::serialize(json::Value(std::move(request))));
  KYZOR_FUZZ_CHECK(second.read);
  KYZOR_FUZZ_CHECK(second.large_result == first.large_result);
  return 0;
}
