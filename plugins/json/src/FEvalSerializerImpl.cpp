#include "orv/plugins/json/FEvalSerializerImpl.hpp"

#include "orv/plugins/util/PluginsAdditionalData.hpp"
#include "orv/util/memory/InputBudget.hpp"
#include "orv/util/protobuf/io/InterruptibleInputStream.hpp"
#include "orv/util/text/FailurePath.hpp"
#include "veltrajson/frontend/hyArray_to_json.hpp"
#include "veltrajson/frontend/json_value_to_veltra_visitor.hpp"

#include "foundation/msg_svc/threadutil/CountedMutex.hpp"
#include "hyarray/hyArray.hpp"
#include "json/ParseResult.hpp"
#include "json/serialize.hpp"
#include "jsontext/TextParser.hpp"
#include "matrix/from_veltra.hpp"

#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <boost/container/small_vector.hpp>
#include <boost/exception/enable_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/make_shared.hpp>
#include <boost/numeric/conversion/cast.hpp>
#include <boost/throw_exception.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <ostream>
#include <string>
#include <string_view>

namespace orv::plugins::json {
namespace {

using orv::plugins::util::make_reading_failure;
using orv::plugins::util::reading_failure;
using orv::plugins::util::throw_reading_failure;

// What a request looks like, for failures whose text does not say it.
constexpr const char* request_example =
    "expected a request object such as {\"nargout\":1,\"rhs\":[3]}";

constexpr std::size_t kExcerptBytes = 128;

// The body as one contiguous range. A body that arrives as one run (the
// usual case: the request buffers it whole) is read where it lies; only a
// body in several runs is copied, run by run, into `storage`.
std::string_view drain(orv::util::protobuf::io::InterruptibleInputStream& body,
                       std::string& storage) {
  const void* data = nullptr;
  int size = 0;
  std::string_view single("");
  bool several = false;
  while (body.Next(&data, &size)) {
    if (size <= 0) continue;
    const std::string_view run(static_cast<const char*>(data), static_cast<std::size_t>(size));
    if (!several && single.empty()) {
      single = run;
      continue;
    }
    if (!several) {
      storage.assign(single);
      several = true;
    }
    storage.append(run);
  }
  return several ? std::string_view(storage) : single;
}

// "at line L, column C (byte B of N)" for the position `at` in `text`.
std::string position_text(std::string_view text, const char* at) {
  const auto offset = static_cast<std::size_t>(at - text.data());
  const std::string_view before = text.substr(0, offset);
  const std::size_t line_start = before.rfind('\n') + 1;  // 0 when there is no newline
  return "at line " + std::to_string(std::count(before.begin(), before.end(), '\n') + 1) + ", column " +
         std::to_string(offset - line_start + 1) + " (byte " + std::to_string(offset) + " of " +
         std::to_string(text.size()) + ")";
}

[[noreturn]] void throw_parse_failure(std::string_view text, const char* at,
                                      const std::string& description) {
  const auto offset = static_cast<std::size_t>(at - text.data());
  const std::size_t k = std::min(kExcerptBytes, offset);
  const std::size_t start = offset - k;
  std::string report = "Parse of json message: \n";
  report.append(text.substr(start, std::min(kExcerptBytes, text.size() - start)));
  report += '\n';
  report.append(k, ' ');
  report += "^\n";
  report += "failed: ";
  report += description;
  report += '\n';
  // Where it is, for texts with more lines than the excerpt shows.
  throw_reading_failure(reading_failure::invalid_body, report, position_text(text, at));
}

// The parsed values would need more memory than the request's input budget
// allows: refused as an input, since the inputs are what the text holds.
[[noreturn]] void throw_budget_failure(std::string_view text, const jsontext::MemoryBudgetExceeded& e) {
  using orv::util::memory::InputBudget;
  throw_reading_failure(reading_failure::invalid_input, InputBudget::refusal_text,
                        position_text(text, e.position()) + "\n" +
                            InputBudget::refusal_note(e.needed(), "the JSON text parsed up to there"));
}

// Runs `step`, turning any std::exception it raises into code 0 with the
// exception's own text; `where` says which member failed and what it holds.
template <class Step>
auto as_invalid_message(const char* where, Step&& step) {
  try {
    return step();
  } catch (const cmddistributor::RuntimeException&) {
    throw;
  } catch (const std::exception& e) {
    throw_reading_failure(reading_failure::invalid_message, e.what(), where);
  }
}

std::size_t read_nargout(const ::json::Value& value) {
  return as_invalid_message("at nargout: expected the number of outputs wanted, 0 or more", [&] {
    const double d = value.as_double();
    // The parser never yields NaN; a value built otherwise must not reach
    // the float-to-integer conversion, whose result would be undefined.
    if (std::isnan(d)) throw std::runtime_error("bad numeric conversion: positive overflow");
    return boost::numeric_cast<std::size_t>(d);
  });
}

void read_output_format(std::ostream& diagnostics, const ::json::Value& format,
                        FEvalSerializerContextImpl& context) {
  const ::json::Object& members = as_invalid_message(
      "at outputFormat: expected an object such as {\"mode\":\"small\",\"nanInfFormat\":\"object\"}",
      [&]() -> const ::json::Object& { return format.as_object(); });
  const auto mode = members.find("mode");
  if (mode != members.end()) {
    const std::string& text =
        as_invalid_message("at outputFormat.mode: expected \"large\" or \"small\"",
                           [&]() -> const std::string& { return mode->second.as_string(); });
    if (text == "small") {
      context.output_mode = OutputMode::small;
    } else if (text == "large") {
      context.output_mode = OutputMode::large;
    } else {
      diagnostics << "Unrecognized mode \"" << text << "\" ignored\n";
    }
  }
  const auto nan_inf = members.find("nanInfFormat");
  if (nan_inf != members.end()) {
    const std::string& text =
        as_invalid_message("at outputFormat.nanInfFormat: expected \"string\" or \"object\"",
                           [&]() -> const std::string& { return nan_inf->second.as_string(); });
    if (text == "object") {
      context.nan_inf_format = NanInfFormat::object;
    } else if (text == "string") {
      context.nan_inf_format = NanInfFormat::string;
    } else {
      diagnostics << "Unrecognized nanInfFormat \"" << text << "\" ignored\n";
    }
  }
}

using InputConverter = veltra_json::json_value_to_veltra_visitor<veltra_json::detail::to_hyArray_visitor>;

// Converts input `index`, turning its failures into codes 5 and 4 with the
// place inside the input where it failed.
matrix::array_ptr convert_input(const InputConverter& converter, const ::json::Value& input,
                                std::size_t index) {
  orv::util::text::FailurePath where;
  try {
    return matrix::array_ptr(converter(input));
  } catch (const std::bad_alloc& e) {
    throw_reading_failure(reading_failure::out_of_memory, e.what(),
                          orv::plugins::util::input_failure_detail(index, where.path(), where.note()));
  } catch (const std::exception& e) {
    throw_reading_failure(reading_failure::invalid_input, e.what(),
                          orv::plugins::util::input_failure_detail(index, where.path(), where.note()));
  }
}

// A call's inputs; a few need no storage of their own.
using InputList = boost::container::small_vector<matrix::array_ptr, 8>;

InputList convert_inputs(const std::vector<::json::Value>& inputs) {
  InputList arrays;
  try {
    const InputConverter converter;
    arrays.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) arrays.push_back(convert_input(converter, inputs[i], i));
  } catch (const std::bad_alloc& e) {
    throw make_reading_failure(reading_failure::out_of_memory, e.what());
  }
  return arrays;
}

// A body text in blocks of at most 1 MiB: it grows without copying what it
// holds, and holds no more than 1 MiB it does not use. A short text (the
// answer of a scalar, of an error) stays in the object itself.
class BlockText {
 public:
  static constexpr std::size_t block_bytes = std::size_t{1} << 20;
  static constexpr std::size_t inline_bytes = 256;

  void append(std::string_view text) {
    if (blocks_.empty() && text.size() <= inline_bytes - inline_size_) {
      std::memcpy(inline_ + inline_size_, text.data(), text.size());
      inline_size_ += text.size();
      size_ += text.size();
      return;
    }
    while (!text.empty()) {
      if (blocks_.empty() || blocks_.back().size() == block_bytes) {
        blocks_.emplace_back();
        blocks_.back().reserve(std::min(block_bytes, std::max(text.size(), std::size_t{4096})));
      }
      std::string& block = blocks_.back();
      const std::size_t n = std::min(text.size(), block_bytes - block.size());
      if (block.capacity() < block.size() + n) block.reserve(block_bytes);
      block.append(text.substr(0, n));
      size_ += n;
      text.remove_prefix(n);
    }
  }
  std::size_t size() const noexcept { return size_; }
  // Calls `write(data, size)` for each piece of the text, in order.
  template <class Write>
  void for_each_piece(Write write) const {
    if (inline_size_ > 0) write(inline_, inline_size_);
    for (const std::string& block : blocks_) write(block.data(), block.size());
  }

 private:
  char inline_[inline_bytes];
  std::size_t inline_size_ = 0;  // the text's start, in inline_
  std::vector<std::string> blocks_;  // the rest
  std::size_t size_ = 0;
};

// Hands the text to `callback` with a writer that copies it, raw, into the
// response stream.
void respond_with(BlockText text, const orv::plugins::api::response_callback_type& callback) {
  auto shared = boost::make_shared<const BlockText>(std::move(text));
  const std::size_t size = shared->size();
  orv::plugins::api::body_writer_type writer =
      [shared](google::protobuf::io::ZeroCopyOutputStream* stream) {
        google::protobuf::io::Printer printer(stream, '$');
        shared->for_each_piece([&printer](const char* data, std::size_t size) {
          if (!printer.failed()) printer.WriteRaw(data, static_cast<int>(size));
        });
        if (printer.failed()) throw std::runtime_error("writing the JSON body failed");
      };
  callback(size, orv::worker_protocol::maybe<orv::plugins::api::body_writer_type>(std::move(writer)));
}

void respond_with(std::string_view text, const orv::plugins::api::response_callback_type& callback) {
  BlockText blocks;
  blocks.append(text);
  respond_with(std::move(blocks), callback);
}

}  // namespace

JsonParams read_json_params(std::ostream& diagnostics,
                            orv::util::protobuf::io::InterruptibleInputStream& body) {
  std::string storage;
  const std::string_view text = drain(body, storage);
  const char* const begin = text.data();
  const char* const end = begin + text.size();

  const char* start = jsontext::skip_white_space(begin, end);
  jsontext::ParseOutcome outcome = [&] {
    try {
      return jsontext::parse(start, end);
    } catch (const jsontext::MemoryBudgetExceeded& e) {
      throw_budget_failure(text, e);
    }
  }();
  if (outcome.result != ::json::ParseResult::success) {
    throw_parse_failure(text, outcome.position,
                        ::json::get_parse_result_description(outcome.result));
  }
  if (jsontext::skip_white_space(outcome.position, end) != end) {
    throw_parse_failure(text, outcome.position, "Unexpected data at end of message");
  }

  ::json::Value& message = outcome.value;
  if (!message.is<::json::Object>()) {
    throw_reading_failure(reading_failure::invalid_message, "json params message must be an object",
                          std::string(request_example) + "; the body is " + message.type_name());
  }
  ::json::Object& members = message.as_object();

  JsonParams params;

  const auto nargout = members.find("nargout");
  if (nargout == members.end()) {
    throw_reading_failure(reading_failure::missing_nargout, "message is missing 'nargout' property",
                          request_example);
  }
  params.nargout = read_nargout(nargout->second);

  const auto rhs = members.find("rhs");
  if (rhs == members.end()) {
    throw_reading_failure(reading_failure::missing_rhs, "message is missing 'rhs' property", request_example);
  }
  if (rhs->second.is<::json::Array>()) {
    params.inputs = std::move(rhs->second.as_array());
  } else {
    params.inputs.push_back(std::move(rhs->second));
  }

  const auto format = members.find("outputFormat");
  if (format != members.end()) {
    params.context = boost::make_shared<FEvalSerializerContextImpl>();
    read_output_format(diagnostics, format->second, *params.context);
  } else {
    // The settings of a body that sets none, shared by every such request
    // and never written to.
    static const boost::shared_ptr<FEvalSerializerContextImpl> defaults =
        boost::make_shared<FEvalSerializerContextImpl>();
    params.context = defaults;
  }
  return params;
}

void FEvalSerializerImpl::get_content_type(
    const orv::plugins::api::content_type_callback_type& callback) const {
  if (callback.empty()) boost::throw_exception(boost::bad_function_call());
  callback("application/json");
}

void FEvalSerializerImpl::parse_params(std::ostream& diagnostics,
                                       orv::util::protobuf::io::InterruptibleInputStream& body,
                                       const orv::plugins::api::params_callback_type& callback) const {
  JsonParams params = read_json_params(diagnostics, body);
  InputList arrays;
  {
    std::lock_guard lock(foundation::msg_svc::threadutil::host_global_lock());
    arrays = convert_inputs(params.inputs);
    // The parsed text is not needed again: its memory goes before the
    // callback copies the inputs.
    std::vector<::json::Value>().swap(params.inputs);
    boost::container::small_vector<const hyArray*, 8> pointers;
    for (const auto& a : arrays) pointers.push_back(a.get());
    callback(params.nargout, pointers.size(), pointers.empty() ? nullptr : pointers.data(),
             params.context);
  }
  // The arrays are destroyed here, after the lock is released.
}

void FEvalSerializerImpl::parse_params_deferred(
    std::ostream& diagnostics, orv::util::protobuf::io::InterruptibleInputStream& body,
    const orv::plugins::api::deferred_params_callback_type& callback) const {
  JsonParams params = read_json_params(diagnostics, body);
  auto inputs = boost::make_shared<const std::vector<::json::Value>>(std::move(params.inputs));
  const orv::plugins::api::input_producer_type producer = [inputs] {
    InputList arrays = convert_inputs(*inputs);
    std::vector<const hyArray*> result;
    result.reserve(arrays.size());
    for (auto& a : arrays) result.push_back(a.release());
    return result;
  };
  callback(params.nargout, inputs->size(), producer, params.context);
}

void FEvalSerializerImpl::serialize_result(std::ostream&, std::size_t nargout, hyArray* const* outputs,
                                           const orv::plugins::api::response_callback_type& callback,
                                           const orv::plugins::api::FEvalSerializerContext* context) const {
  const auto* settings = dynamic_cast<const FEvalSerializerContextImpl*>(context);
  const OutputMode mode = settings ? settings->output_mode : OutputMode::large;
  const NanInfFormat nan_inf = settings ? settings->nan_inf_format : NanInfFormat::string;

  // The text is written as the outputs are walked, without building their
  // JSON values, which would take many times the text's size.
  BlockText text;
  ::json::TextWriter out([&text](std::string_view block) { text.append(block); });
  out.put("{\"lhs\":[");
  for (std::size_t i = 0; i < nargout; ++i) {
    if (i > 0) out.put(',');
    if (outputs[i] != nullptr) {
      try {
        veltra_json::write_json_text(outputs[i], mode, nan_inf, out);
      } catch (const std::invalid_argument& e) {
        const char* note = hyIsSparse(outputs[i])
                               ? "JSON has no form for sparse arrays; protobuf "
                                 "(Content-Type \"application/x-google-protobuf\") carries them"
                               : "JSON has no form for it";
        throw boost::enable_error_info(e)
            << orv::plugins::util::failure_detail(orv::plugins::util::output_failure_detail(i, outputs[i], note));
      }
      continue;
    }
    // An unset output is written as the empty double it stands for.
    const matrix::array_ptr empty(hyCreateDoubleMatrix(0, 0, hyREAL));
    if (!empty) throw std::bad_alloc();
    veltra_json::write_json_text(empty.get(), mode, nan_inf, out);
  }
  out.put("]}");
  out.flush();
  respond_with(std::move(text), callback);
}

void FEvalSerializerImpl::serialize_error(std::ostream&, const orv::plugins::api::VELTRAErrorInfo& error,
                                          bool with_stack,
                                          const orv::plugins::api::response_callback_type& callback) const {
  ::json::Object details;
  details.emplace("message", ::json::Value(error.message()));
  if (error.id()) details.emplace("id", ::json::Value(*error.id()));
  details.emplace("type", ::json::Value("veltraerror"));
  if (with_stack) {
    ::json::Array stack;
    stack.reserve(error.stack().size());
    for (const auto& frame : error.stack()) {
      ::json::Object entry;
      entry.emplace("file", ::json::Value(frame.file()));
      entry.emplace("name", ::json::Value(frame.name()));
      entry.emplace("line", ::json::Value(static_cast<double>(frame.line())));
      stack.emplace_back(std::move(entry));
    }
    details.emplace("stack", ::json::Value(std::move(stack)));
  }
  ::json::Object body;
  body.emplace("error", ::json::Value(std::move(details)));
  respond_with(::json::serialize(::json::Value(std::move(body))), callback);
}

}  // namespace orv::plugins::json
