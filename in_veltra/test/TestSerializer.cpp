/*
 * Implements the serializer interface with plain text, so that tests can write requests and read
 * responses by hand. A request is a list of tokens separated by whitespace: the number of outputs,
 * then the inputs. `parse_params` turns it into arrays for its callback, and `serialize_result`
 * answers with a short description of each output. On the way both note their thread and whether
 * it held the global lock, and `result_mode` selects one of several ways for the result to fail.
 */
#include "TestSerializer.hpp"

#include "orv/plugins/util/PluginsAdditionalData.hpp"
#include "orv/util/memory/InputBudget.hpp"
#include "orv/util/protobuf/io/InterruptibleInputStream.hpp"

#include "foundation/msg_svc/threadutil/CountedMutex.hpp"
#include "hyarray/hyArray.hpp"
#include "matrix/from_veltra.hpp"
#include "matrix/get_string.hpp"

#include <boost/smart_ptr/make_shared.hpp>
#include <google/protobuf/io/zero_copy_stream.h>

#include <cstring>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace orv::in_veltra::test {
namespace {

std::string read_all(google::protobuf::io::ZeroCopyInputStream& stream) {
  std::string text;
  // `Next` lends a piece of the stream's own buffer that is good only until the next call, so each
  // piece is copied at once.
  const void* data = nullptr;
  int size = 0;
  while (stream.Next(&data, &size)) text.append(static_cast<const char*>(data), static_cast<std::size_t>(size));
  return text;
}

// The writer holds its own copy of the body, so it stays usable after the function that made it
// has returned. An empty body never asks the stream for a buffer.
orv::plugins::api::body_writer_type writer_of(std::string body) {
  return [body](google::protobuf::io::ZeroCopyOutputStream* stream) {
    std::size_t written = 0;
    while (written < body.size()) {
      void* data = nullptr;
      int size = 0;
      if (!stream->Next(&data, &size)) throw std::runtime_error("output stream full");
      const std::size_t n = std::min(body.size() - written, static_cast<std::size_t>(size));
      std::memcpy(data, body.data() + written, n);
      written += n;
      // Hands back the unused tail, which would otherwise count as output: a body of 20 bytes in
      // buffers of 16 takes 16, then 4, and backs up 12.
      if (n < static_cast<std::size_t>(size)) stream->BackUp(size - static_cast<int>(n));
    }
  };
}

}  // namespace

std::string describe(const hyArray* array) {
  if (array == nullptr) return "null";
  std::ostringstream out;
  out << hyGetClassID(array) << ":" << hyGetM(array) << "x" << hyGetN(array);
  // Only a real double scalar and a char row show their value; other arrays show just class number
  // and size, as in "1x1=2.5" against a bare "2x3".
  if (hyGetClassID(array) == hyDOUBLE_CLASS && hyGetNumberOfElements(array) == 1 && !hyIsComplex(array)) {
    out << "=" << *static_cast<const double*>(hyGetData(array));
  } else if (hyGetClassID(array) == hyCHAR_CLASS && hyGetM(array) == 1) {
    static const fl::i18n::codecvt_ustring_to_string converter("UTF-8");
    out << "='" << matrix::get_string(array, converter) << "'";
  }
  return out.str();
}

void TestSerializer::get_content_type(const orv::plugins::api::content_type_callback_type& callback) const {
  callback(content_type_);
}

void TestSerializer::parse_params(std::ostream&, orv::util::protobuf::io::InterruptibleInputStream& body,
                                  const orv::plugins::api::params_callback_type& callback) const {
  // Noted before this function takes the lock itself; further down the answer would be true
  // whatever the caller did.
  parsed_under_global_lock = foundation::msg_svc::threadutil::host_global_lock().held_by_this_thread();
  parse_thread = std::this_thread::get_id();
  budget_available = orv::util::memory::InputBudget::available();
  // The whole body is read before the lock is taken, so waiting for input does not hold up other
  // users of the lock.
  std::istringstream tokens(read_all(body));
  std::string first;
  tokens >> first;
  // "fail:12" skips the five characters of the prefix and raises a reading failure with the number
  // 12.
  if (first.rfind("fail:", 0) == 0) {
    throw orv::plugins::util::make_reading_failure(std::stoi(first.substr(5)), "test reading failure " + first);
  }
  // An empty body means no outputs and no inputs.
  const std::size_t nargout = first.empty() ? 0 : std::stoull(first);
  // Held until the function ends, so it covers making the arrays and the callback. `inputs` is
  // declared after it and is therefore destroyed before the lock is released.
  const std::lock_guard<foundation::msg_svc::threadutil::CountedMutex> lock(
      foundation::msg_svc::threadutil::host_global_lock());
  std::vector<matrix::array_ptr> inputs;
  for (std::string token; tokens >> token;) {
    // "t:ab" becomes the string "ab" and "2.5" a double. Text with a space is not possible, since
    // the space ends the token.
    hyArray* input = token.rfind("t:", 0) == 0 ? hyCreateString(token.substr(2).c_str())
                                              : hyCreateDoubleScalar(std::stod(token));
    if (input == nullptr) throw std::bad_alloc();
    inputs.push_back(matrix::from_veltra(input));
  }
  // Borrowed pointers into `inputs`, which ends with this function.
  std::vector<const hyArray*> views;
  for (const auto& input : inputs) views.push_back(input.get());
  callback(nargout, views.size(), views.empty() ? nullptr : views.data(), boost::make_shared<TestContext>());
}

void TestSerializer::parse_params_deferred(std::ostream&, orv::util::protobuf::io::InterruptibleInputStream&,
                                           const orv::plugins::api::deferred_params_callback_type&) const {
  throw std::logic_error("not used");
}

void TestSerializer::serialize_result(std::ostream&, std::size_t nargout, hyArray* const* outputs,
                                      const orv::plugins::api::response_callback_type& callback,
                                      const orv::plugins::api::FEvalSerializerContext* context) const {
  result_thread = std::this_thread::get_id();
  written_under_global_lock = foundation::msg_svc::threadutil::host_global_lock().held_by_this_thread();
  // The cast gives null for a null or foreign context. The flag is only ever set here, so one
  // match is remembered across calls.
  if (dynamic_cast<const TestContext*>(context) != nullptr) saw_context = true;
  switch (result_mode.load()) {
    case ResultMode::unsupported:
      throw std::invalid_argument("unsupported output");
    case ResultMode::failing:
      throw std::runtime_error("result writer broke");
    case ResultMode::writer_fails:
      // Fails late: the size of 4 is already announced when the writer throws.
      callback(4, orv::plugins::api::body_writer_type(
                      [](google::protobuf::io::ZeroCopyOutputStream*) { throw std::runtime_error("writer"); }));
      return;
    case ResultMode::short_writer:
      // Announces 10 bytes but writes 3.
      callback(10, writer_of("abc"));
      return;
    case ResultMode::normal:
      break;
  }
  std::string body = "n=" + std::to_string(nargout);
  // One output that is null gives "n=1;null".
  for (std::size_t i = 0; i < nargout; ++i) body += ";" + describe(outputs[i]);
  callback(body.size(), writer_of(body));
}

void TestSerializer::serialize_error(std::ostream&, const orv::plugins::api::VELTRAErrorInfo& error, bool,
                                     const orv::plugins::api::response_callback_type& callback) const {
  const std::string body = "error:" + error.message() + "|" + error.id().value_or("<none>") + "|" +
                           std::to_string(error.stack().size());
  callback(body.size(), writer_of(body));
}

}  // namespace orv::in_veltra::test
