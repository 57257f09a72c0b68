// Fuzz target of the protobuf message format: the input is a request body
// (a VELTRA_Params). It is read through parse_params into host arrays; each
// input is written back out with hyArray_to_VELTRA_Array and all of them
// together as a result body (serialize_result). Checks, beyond the
// sanitizers: a refused body is refused with the documented failures only;
// an array written, read back and written again gives the same message
// bytes; the result body parses as a VELTRA_Result with one "lhs" entry per
// input.
#include "FuzzSupport.hpp"

#include "orv/matrix_util/VELTRA_Array_to_hyArray.hpp"
#include "orv/matrix_util/hyArray_to_VELTRA_Array.hpp"
#include "orv/plugins/protobuf/FEvalSerializerImpl.hpp"
#include "orv/plugins/util/PluginsAdditionalData.hpp"
#include "orv/util/protobuf/io/BuffersZeroCopyInputStream.hpp"

#include "cmddistributor/RuntimeException.hpp"
#include "hyarray/hyArray.hpp"
#include "matrix/from_veltra.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/numeric/conversion/converter_policies.hpp>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Serializer = orv::plugins::protobuf::FEvalSerializerImpl<orv::plugins::protobuf::VeltraMessages>;

std::string written_message(const hyArray* array) {
  orv::in_veltra::VELTRA_Array message;
  orv::matrix_util::hyArray_to_VELTRA_Array(message, array);
  std::string bytes;
  KYZOR_FUZZ_CHECK(message.SerializeToString(&bytes));
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const boost::asio::const_buffers_1 buffers(data, size);
  orv::util::protobuf::io::BuffersZeroCopyInputStream<boost::asio::const_buffers_1> in(buffers);
  std::ostringstream diagnostics;
  const Serializer serializer;
  const kyzor::fuzz::ServerInputBudget budget(size);
  bool read = false;
  std::size_t input_count = 0;
  std::string result;
  try {
    serializer.parse_params(
        diagnostics, in,
        [&](std::size_t, std::size_t count, const hyArray* const* inputs,
            const boost::shared_ptr<orv::plugins::api::FEvalSerializerContext>&) {
          read = true;
          input_count = count;
          KYZOR_FUZZ_CHECK(count == 0 || inputs != nullptr);
          std::vector<hyArray*> outputs;
          for (std::size_t i = 0; i < count; ++i) {
            KYZOR_FUZZ_CHECK(inputs[i] != nullptr);
            outputs.push_back(const_cast<hyArray*>(inputs[i]));
            // Written, read back, written again: the same bytes.
            const std::string first = written_message(inputs[i]);
            orv::in_veltra::VELTRA_Array message;
            KYZOR_FUZZ_CHECK(message.ParseFromString(first));
            const matrix::array_ptr again = matrix::from_veltra(orv::matrix_util::VELTRA_Array_to_hyArray(message));
            KYZOR_FUZZ_CHECK(again != nullptr);
            KYZOR_FUZZ_CHECK(written_message(again.get()) == first);
          }
          kyzor::fuzz::CapturedBody body;
          serializer.serialize_result(diagnostics, count, outputs.data(), kyzor::fuzz::capture_into(body), nullptr);
          KYZOR_FUZZ_CHECK(body.calls == 1 && !body.is_error_code);
          result = body.bytes;
        });
  } catch (const cmddistributor::RuntimeException& e) {
    // An input that cannot be converted: code 4 or 5.
    KYZOR_FUZZ_CHECK(!read);
    const auto code = orv::plugins::util::reading_failure_code(e);
    KYZOR_FUZZ_CHECK(code && (*code == 4 || *code == 5));
    return 0;
  } catch (const boost::numeric::negative_overflow&) {
    KYZOR_FUZZ_CHECK(!read);  // a negative nargout
    return 0;
  } catch (const std::runtime_error& e) {
    KYZOR_FUZZ_CHECK(!read);
    KYZOR_FUZZ_CHECK(std::string(e.what()) == "params parse failed");
    return 0;
  }
  KYZOR_FUZZ_CHECK(read);
  orv::in_veltra::VELTRA_Result parsed;
  KYZOR_FUZZ_CHECK(parsed.ParseFromString(result));
  KYZOR_FUZZ_CHECK(static_cast<std::size_t>(parsed.lhs_size()) == input_count);
  KYZOR_FUZZ_CHECK(!parsed.has_error());
  return 0;
}
