#include "orv/plugins/protobuf/FEvalSerializerImpl.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/exception/enable_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/numeric/conversion/cast.hpp>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include "foundation/msg_svc/threadutil/CountedMutex.hpp"
#include "hyarray/hyArray.hpp"
#include "orv.in_veltra.VELTRAArray.pb.h"
#include "orv.in_veltra.VELTRAParams.pb.h"
#include "matrix/detail/hyDestroy_deleter.hpp"
#include "orv/matrix_util/VELTRA_Array_to_hyArray.hpp"
#include "orv/matrix_util/hyArray_to_VELTRA_Array.hpp"
#include "orv/plugins/protobuf/detail/MessageArena.hpp"
#include "orv/plugins/protobuf/detail/ParseInputStream.hpp"
#include "orv/plugins/util/PluginsAdditionalData.hpp"
#include "orv/util/memory/InputBudget.hpp"
#include "orv/util/protobuf/io/InterruptibleInputStream.hpp"
#include "orv/util/text/FailurePath.hpp"

namespace orv::plugins::protobuf {
namespace {

using orv::plugins::api::body_writer_type;
using orv::plugins::api::response_callback_type;
using Owned = std::unique_ptr<hyArray, matrix::detail::hyDestroy_deleter>;
// A call's inputs; a few need no storage of their own.
using InputList = boost::container::small_vector<Owned, 8>;

// Converts every input of `params`, in order, appending them to `inputs`.
// Throws the reading failures with code 5 (out of memory) and code 4 (any
// other failure); `inputs` then holds the arrays converted before it.
template <class Params>
void convert_inputs(const Params& params, InputList& inputs) {
  orv::util::text::FailurePath where;
  const auto detail = [&] {
    return orv::plugins::util::input_failure_detail(inputs.size(), where.path(), where.note());
  };
  try {
    inputs.reserve(inputs.size() + static_cast<std::size_t>(params.rhs_size()));
    for (const auto& rhs : params.rhs()) {
      inputs.emplace_back(orv::matrix_util::VELTRA_Array_to_hyArray(rhs));
    }
  } catch (const std::bad_alloc& e) {
    orv::plugins::util::throw_reading_failure(orv::plugins::util::out_of_memory, e.what(), detail());
  } catch (const std::exception& e) {
    orv::plugins::util::throw_reading_failure(orv::plugins::util::invalid_input, e.what(), detail());
  }
}

// The output count of a request; a negative one fails as Boost's
// negative_overflow, with the field named.
std::size_t nargout_of(std::int32_t nargout) {
  if (nargout >= 0) return static_cast<std::size_t>(nargout);
  throw boost::enable_error_info(boost::numeric::negative_overflow()) << orv::plugins::util::failure_detail(
      "at nargout: expected the number of outputs wanted, 0 or more; the request has " +
      std::to_string(nargout));
}

// Results of dense real double arrays only, the usual answer and the large
// one, are written straight from the arrays' data: the bytes that
// VELTRA_Result's own serialization writes for them (each lhs entry: type
// DOUBLE, the packed dimensions, the kydouble extension with its packed
// elements), without building the message, which would copy every element
// once more and hold it meanwhile.
namespace direct {

using google::protobuf::io::CodedOutputStream;

constexpr std::uint32_t length_delimited = 2;
constexpr std::uint32_t lhs_field = 1;
constexpr std::uint32_t type_field = 1;
constexpr std::uint32_t dimension_field = 2;
constexpr std::uint32_t kydouble_field = 25;
constexpr std::uint32_t elements_field = 1;

std::size_t tag_size(std::uint32_t field) { return CodedOutputStream::VarintSize32(field << 3); }

bool writable(const hyArray* a) {
  return a != nullptr && hyGetClassID(a) == hyDOUBLE_CLASS && !hyIsSparse(a) && !hyIsComplex(a) &&
         hyGetNumberOfDimensions(a) >= 2 && hyGetData(a) != nullptr;
}

// One lhs entry's sizes.
struct Entry {
  std::size_t dimensions_bytes = 0;  // the packed dimension varints
  std::size_t elements_bytes = 0;    // the packed doubles
  std::size_t kydouble_bytes = 0;    // the Double message
  std::size_t bytes = 0;             // the VELTRA_Array message

  explicit Entry(const hyArray* a) {
    const std::size_t* dims = hyGetDimensions(a);
    for (std::size_t d = 0; d < hyGetNumberOfDimensions(a); ++d) dimensions_bytes += CodedOutputStream::VarintSize64(dims[d]);
    elements_bytes = hyGetNumberOfElements(a) * sizeof(double);
    kydouble_bytes = elements_bytes == 0 ? 0
                                         : tag_size(elements_field) + CodedOutputStream::VarintSize64(elements_bytes) +
                                               elements_bytes;
    bytes = tag_size(type_field) + 1 + tag_size(dimension_field) + CodedOutputStream::VarintSize64(dimensions_bytes) +
            dimensions_bytes + tag_size(kydouble_field) + CodedOutputStream::VarintSize64(kydouble_bytes) +
            kydouble_bytes;
  }
};

void write_tag(CodedOutputStream& out, std::uint32_t field, std::uint32_t wire_type) {
  out.WriteTag((field << 3) | wire_type);
}

void write_entry(CodedOutputStream& out, const hyArray* a, const Entry& e) {
  write_tag(out, lhs_field, length_delimited);
  out.WriteVarint64(e.bytes);
  write_tag(out, type_field, 0);
  out.WriteVarint32(orv::in_veltra::VELTRA_Array::DOUBLE);
  write_tag(out, dimension_field, length_delimited);
  out.WriteVarint64(e.dimensions_bytes);
  const std::size_t* dims = hyGetDimensions(a);
  for (std::size_t d = 0; d < hyGetNumberOfDimensions(a); ++d) out.WriteVarint64(dims[d]);
  write_tag(out, kydouble_field, length_delimited);
  out.WriteVarint64(e.kydouble_bytes);
  if (e.elements_bytes == 0) return;
  write_tag(out, elements_field, length_delimited);
  out.WriteVarint64(e.elements_bytes);
  // Doubles travel as their little-endian bytes, as they lie in memory here.
  static_assert(std::endian::native == std::endian::little);
  const char* data = static_cast<const char*>(hyGetData(a));
  // Handed over as they lie, where the stream takes memory it does not own
  // (aliasing: the writer holds the arrays), else copied. The counts are
  // ints: 2 GiB and more goes in parts.
  constexpr std::size_t part = std::size_t{1} << 30;
  for (std::size_t done = 0; done < e.elements_bytes; done += part) {
    out.WriteRawMaybeAliased(data + done, static_cast<int>(std::min(part, e.elements_bytes - done)));
  }
}

// Hands over the result of `outputs` written directly; false, doing
// nothing, when an output is not a dense real double array.
bool hand_over(std::size_t nargout, hyArray* const* outputs, const response_callback_type& callback) {
  for (std::size_t i = 0; i < nargout; ++i) {
    if (!writable(outputs[i])) return false;
  }
  // The writer may run after the outputs are gone: it holds copies that
  // share their data (a few in the list's own storage).
  auto kept = std::make_shared<boost::container::small_vector<Owned, 4>>();
  kept->reserve(nargout);
  std::size_t size = 0;
  for (std::size_t i = 0; i < nargout; ++i) {
    kept->emplace_back(hyCreateSharedDataCopy(outputs[i]));
    if (!kept->back()) throw std::bad_alloc();
    const Entry e(outputs[i]);
    size += tag_size(lhs_field) + CodedOutputStream::VarintSize64(e.bytes) + e.bytes;
  }
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;  // as the message would refuse
  body_writer_type writer = [kept](google::protobuf::io::ZeroCopyOutputStream* stream) {
    if (stream == nullptr) throw std::runtime_error("serialize result failed");
    bool failed = false;
    {
      CodedOutputStream out(stream);
      out.EnableAliasing(true);
      for (const Owned& a : *kept) write_entry(out, a.get(), Entry(a.get()));
      out.Trim();
      failed = out.HadError();
    }
    if (failed) throw std::runtime_error("serialize result failed");
  };
  callback(size, orv::worker_protocol::maybe<body_writer_type>(std::move(writer)));
  return true;
}


// Calls of dense real double inputs only, the usual large call, are read
// the other way round: straight from the body into host arrays that own
// their data, without the message (which would hold a second copy of the
// body, and the borrowing arrays' copies a third), and the body's memory is
// given back as the elements are copied out of it. The body must be one
// run with exactly the bytes that VELTRA_Params' serialization gives such a
// call: nargout, and each rhs entry with its type DOUBLE, its packed
// dimensions and the kydouble extension with its packed elements, each
// field once, in any order. Anything else, every malformed body included,
// is read through the message, which gives each failure its text.
constexpr std::uint32_t nargout_field = 1;
constexpr std::uint32_t rhs_field = 2;
constexpr std::uint32_t varint = 0;

constexpr std::uint32_t tag_of(std::uint32_t field, std::uint32_t wire_type) { return (field << 3) | wire_type; }

// Reads a length and pushes it as the limit of what follows; false when it
// claims more than what encloses it holds.
bool push_length(google::protobuf::io::CodedInputStream& in, google::protobuf::io::CodedInputStream::Limit& limit) {
  std::uint32_t length = 0;
  if (!in.ReadVarint32(&length) || length > static_cast<std::uint32_t>(in.BytesUntilLimit())) return false;
  limit = in.PushLimit(static_cast<int>(length));
  return true;
}

// One input as the body holds it.
struct Input {
  boost::container::small_vector<std::size_t, 4> dims;
  std::size_t count = 0;   // elements, from the payload's length
  std::size_t offset = 0;  // of the packed elements in the body
};

// Reads a VELTRA_Array up to the limit pushed on `in`; false when it is
// not of the shape described above.
bool read_array(google::protobuf::io::CodedInputStream& in, Input& input) {
  bool typed = false;
  bool shaped = false;
  bool filled = false;
  for (std::uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
    std::uint32_t value = 0;
    if (tag == tag_of(type_field, varint) && !typed) {
      if (!in.ReadVarint32(&value) || value != orv::in_veltra::VELTRA_Array::DOUBLE) return false;
      typed = true;
    } else if (tag == tag_of(dimension_field, length_delimited) && !shaped) {
      google::protobuf::io::CodedInputStream::Limit limit;
      if (!push_length(in, limit)) return false;
      while (in.BytesUntilLimit() > 0) {
        std::uint64_t d = 0;
        if (!in.ReadVarint64(&d)) return false;
        input.dims.push_back(d);
      }
      in.PopLimit(limit);
      shaped = true;
    } else if (tag == tag_of(kydouble_field, length_delimited) && !filled) {
      google::protobuf::io::CodedInputStream::Limit limit;
      if (!push_length(in, limit)) return false;
      if (in.BytesUntilLimit() > 0) {
        google::protobuf::io::CodedInputStream::Limit elements;
        if (in.ReadTag() != tag_of(elements_field, length_delimited) || !push_length(in, elements)) return false;
        const int bytes = in.BytesUntilLimit();
        if (bytes % static_cast<int>(sizeof(double)) != 0) return false;
        input.offset = static_cast<std::size_t>(in.CurrentPosition());
        input.count = static_cast<std::size_t>(bytes) / sizeof(double);
        if (!in.Skip(bytes)) return false;
        in.PopLimit(elements);
        // Nothing may follow the elements (no imaginary part).
        if (in.BytesUntilLimit() != 0) return false;
      }
      in.PopLimit(limit);
      filled = true;
    } else {
      return false;
    }
  }
  if (in.BytesUntilLimit() != 0 || !typed || !filled) return false;
  // The element count the dimensions make, as the message reading counts it.
  std::size_t count = 1;
  bool has_zero = false;
  for (const std::size_t d : input.dims) {
    if (d == 0) {
      has_zero = true;
    } else if (__builtin_mul_overflow(count, d, &count)) {
      return false;
    }
  }
  return (has_zero ? 0 : count) == input.count;
}

// Reads the call in `body` into arrays and hands them to `callback`; false,
// having read and released nothing, when the body is not of the shape
// described above or the arrays do not fit in the input budget (the message
// reading then says why).
bool read_params(const detail::BodyRuns& body, orv::util::protobuf::io::InterruptibleInputStream& stream,
                 const orv::plugins::api::params_callback_type& callback) {
  if (body.runs.size() != 1 || body.total >= std::numeric_limits<int>::max()) return false;
  const auto* const bytes = static_cast<const std::uint8_t*>(body.runs.front().data());
  const int size = static_cast<int>(body.total);
  google::protobuf::io::CodedInputStream in(bytes, size);
  in.SetTotalBytesLimit(size);
  (void)in.PushLimit(size);  // so that lengths are checked against the body
  boost::container::small_vector<Input, 8> inputs;
  bool counted = false;
  std::uint64_t nargout = 0;
  for (std::uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
    if (tag == tag_of(nargout_field, varint) && !counted) {
      if (!in.ReadVarint64(&nargout)) return false;
      counted = true;
    } else if (tag == tag_of(rhs_field, length_delimited)) {
      google::protobuf::io::CodedInputStream::Limit limit;
      if (!push_length(in, limit)) return false;
      inputs.emplace_back();
      if (!read_array(in, inputs.back())) return false;
      in.PopLimit(limit);
    } else {
      return false;
    }
  }
  // An int32 field: a negative one is refused by the message reading.
  if (!counted || in.CurrentPosition() != size || static_cast<std::int32_t>(nargout) < 0) return false;

  using orv::util::memory::InputBudget;
  std::size_t needed = 0;
  for (const Input& input : inputs) {
    const std::size_t bytes = InputBudget::array_bytes(input.count, sizeof(double), 1, input.dims.size());
    if (__builtin_add_overflow(needed, bytes, &needed)) return false;
  }
  if (needed > InputBudget::available()) return false;

  InputList arrays;
  const std::lock_guard<foundation::msg_svc::threadutil::CountedMutex> lock(
      foundation::msg_svc::threadutil::host_global_lock());
  // Copied in parts, each part's whole pages given back behind it.
  constexpr std::size_t part = std::size_t{4} << 20;
  constexpr std::uintptr_t page = 4096;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Input& input = inputs[i];
    (void)InputBudget::charge(InputBudget::array_bytes(input.count, sizeof(double), 1, input.dims.size()));
    arrays.emplace_back(hyCreateNumericArray(input.dims.size(), input.dims.data(), hyDOUBLE_CLASS, hyREAL));
    if (!arrays.back()) {
      orv::plugins::util::throw_reading_failure(orv::plugins::util::out_of_memory, std::bad_alloc().what(),
                                                orv::plugins::util::input_failure_detail(i, "", ""));
    }
    auto* const to = static_cast<unsigned char*>(hyGetData(arrays.back().get()));
    const std::uint8_t* const from = bytes + input.offset;
    const std::size_t total = input.count * sizeof(double);
    std::uintptr_t released = reinterpret_cast<std::uintptr_t>(from);
    for (std::size_t done = 0; done < total;) {
      const std::size_t n = std::min(part, total - done);
      std::memcpy(to + done, from + done, n);
      done += n;
      const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(from) + done) & ~(page - 1);
      if (end > released) {
        stream.release(reinterpret_cast<const void*>(released), end - released);
        released = end;
      }
    }
  }
  boost::container::small_vector<const hyArray*, 8> pointers;
  for (const Owned& array : arrays) pointers.push_back(array.get());
  callback(static_cast<std::size_t>(static_cast<std::int32_t>(nargout)), pointers.size(),
           pointers.empty() ? nullptr : pointers.data(), {});
  return true;
}

}  // namespace direct

// Announces the encoded size of `result` and hands over a writer that owns
// it. The size is counted (and cached in the message) here, once.
template <class Result>
void hand_over(std::shared_ptr<detail::MessageArena<Result>> result,
               const response_callback_type& callback) {
  const int size = boost::numeric_cast<int>(result->message().ByteSizeLong());
  body_writer_type writer = [result](google::protobuf::io::ZeroCopyOutputStream* out) {
    protobuf_serialize_result_or_throw(result->message(), out);
  };
  callback(static_cast<std::size_t>(size),
           orv::worker_protocol::maybe<body_writer_type>(std::move(writer)));
}

}  // namespace

void protobuf_serialize_result_or_throw(const google::protobuf::MessageLite& message,
                                        google::protobuf::io::ZeroCopyOutputStream* out) {
  if (out == nullptr) throw std::runtime_error("serialize result failed");
  bool failed = false;
  {
    google::protobuf::io::CodedOutputStream coded(out);
    message.SerializeWithCachedSizes(&coded);
    coded.Trim();
    failed = coded.HadError();
  }
  if (failed) throw std::runtime_error("serialize result failed");
}

template <class ProtobufMessages>
void FEvalSerializerImpl<ProtobufMessages>::get_content_type(
    const orv::plugins::api::content_type_callback_type& callback) const {
  callback(std::string(content_type));
}

template <class ProtobufMessages>
void FEvalSerializerImpl<ProtobufMessages>::parse_params(
    std::ostream& diagnostics, orv::util::protobuf::io::InterruptibleInputStream& body,
    const orv::plugins::api::params_callback_type& callback) const {
  const detail::BodyRuns runs = detail::read_runs(body);
  if constexpr (std::is_same_v<typename ProtobufMessages::params_type, orv::in_veltra::VELTRA_Params>) {
    if (direct::read_params(runs, body, callback)) return;
  }
  std::optional<detail::MessageArena<typename ProtobufMessages::params_type>> arena(std::in_place);
  auto& params = arena->message();
  detail::parse_runs(diagnostics, runs, params);
  const std::size_t nargout = nargout_of(params.nargout());

  // Declared before the lock: the inputs go after the lock is released,
  // the message after them.
  InputList inputs;
  const std::lock_guard<foundation::msg_svc::threadutil::CountedMutex> lock(
      foundation::msg_svc::threadutil::host_global_lock());
  convert_inputs(params, inputs);
  // Inputs that borrow nothing (cells and structs, whose elements are
  // copies, and the narrow types) no longer need the message: its memory
  // goes before the callback copies them.
  if (std::none_of(inputs.begin(), inputs.end(), [](const Owned& input) { return hyIsDataBorrowed(input.get()); })) {
    arena.reset();
  }
  boost::container::small_vector<const hyArray*, 8> pointers;
  for (const Owned& input : inputs) pointers.push_back(input.get());
  callback(nargout, pointers.size(), pointers.empty() ? nullptr : pointers.data(), {});
}

template <class ProtobufMessages>
void FEvalSerializerImpl<ProtobufMessages>::parse_params_deferred(
    std::ostream& diagnostics, orv::util::protobuf::io::InterruptibleInputStream& body,
    const orv::plugins::api::deferred_params_callback_type& callback) const {
  using Arena = detail::MessageArena<typename ProtobufMessages::params_type>;
  auto arena = std::make_shared<Arena>();
  detail::parse_input_stream(diagnostics, body, arena->message());
  const std::size_t nargout = nargout_of(arena->message().nargout());
  const auto count = static_cast<std::size_t>(arena->message().rhs_size());

  const orv::plugins::api::input_producer_type producer =
      [arena = std::shared_ptr<const Arena>(std::move(arena))] {
        const auto& params = arena->message();
        std::vector<const hyArray*> result;
        result.reserve(static_cast<std::size_t>(params.rhs_size()));
        InputList inputs;
        convert_inputs(params, inputs);
        for (Owned& input : inputs) result.push_back(input.release());
        return result;
      };
  callback(nargout, count, producer, {});
}

template <class ProtobufMessages>
void FEvalSerializerImpl<ProtobufMessages>::serialize_result(
    std::ostream& /*diagnostics*/, std::size_t nargout, hyArray* const* outputs,
    const response_callback_type& callback,
    const orv::plugins::api::FEvalSerializerContext* /*context*/) const {
  if (direct::hand_over(nargout, outputs, callback)) return;
  auto result = std::make_shared<detail::MessageArena<typename ProtobufMessages::result_type>>();
  auto& lhs = *result->message().mutable_lhs();
  lhs.Reserve(boost::numeric_cast<int>(nargout));
  for (std::size_t i = 0; i < nargout; ++i) {
    try {
      orv::matrix_util::hyArray_to_VELTRA_Array(*lhs.Add(), outputs[i]);
    } catch (const std::invalid_argument& e) {
      throw boost::enable_error_info(e)
          << orv::plugins::util::failure_detail(orv::plugins::util::output_failure_detail(i, outputs[i], "protobuf has no form for it"));
    }
  }
  hand_over(std::move(result), callback);
}

template <class ProtobufMessages>
void FEvalSerializerImpl<ProtobufMessages>::serialize_error(
    std::ostream& /*diagnostics*/, const orv::plugins::api::VELTRAErrorInfo& error,
    bool with_stack, const response_callback_type& callback) const {
  auto result = std::make_shared<detail::MessageArena<typename ProtobufMessages::result_type>>();
  auto& out = *result->message().mutable_error();
  out.set_message(error.message());
  if (error.id()) out.set_identifier(*error.id());
  if (error.report()) out.set_report(*error.report());
  if (with_stack) {
    for (const auto& frame : error.stack()) {
      auto& f = *out.add_stack();
      f.set_file(frame.file());
      f.set_name(frame.name());
      f.set_line(boost::lexical_cast<std::int32_t>(frame.line()));
    }
  }
  hand_over(std::move(result), callback);
}

template class FEvalSerializerImpl<VeltraMessages>;

}  // namespace orv::plugins::protobuf
