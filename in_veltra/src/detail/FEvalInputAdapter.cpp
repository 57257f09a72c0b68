#include "detail/FEvalInputAdapter.hpp"

#include "detail/FEvalInfo.hpp"
#include "detail/KeptCopy.hpp"
#include "detail/LargeBlockAllocator.hpp"
#include "detail/RequestDiagnostics.hpp"
#include "orv/in_veltra/RequestEvent.hpp"
#include "orv/util/memory/InputBudget.hpp"
#include "orv/util/protobuf/io/BuffersZeroCopyInputStream.hpp"
#include "orv/util/text/quoted.hpp"

#include "hyarray/hyArray.hpp"
#include "matrix/from_veltra.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/core/ref.hpp>
#include <boost/exception/exception.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include <new>
#include <sstream>
#include <stdexcept>

namespace cmddistributor {
namespace {

matrix::array_ptr created(hyArray* array) {
  if (array == nullptr) throw std::bad_alloc();
  return matrix::from_veltra(array);
}

matrix::array_ptr text(const std::string& value) { return created(hyCreateString(value.c_str())); }

matrix::array_ptr none() { return created(hyCreateDoubleMatrix(0, 0, hyREAL)); }

// Hands `value` to `container`, which owns it from then on.
template <class Set>
void adopt(matrix::array_ptr& value, Set set) {
  if (!set(value.get())) throw std::runtime_error("cannot build the call settings");
  (void)value.release();
}

// The call settings struct of "zorExecuteInVeltra".
matrix::array_ptr call_settings(const orv::in_veltra::FEvalInfo& info, std::size_t nargout) {
  matrix::array_ptr function_name = text(info.function_name);
  matrix::array_ptr number_of_outputs = created(hyCreateDoubleScalar(static_cast<double>(nargout)));
  matrix::array_ptr working_directory =
      info.definition->working_directory ? text(*info.definition->working_directory) : none();
  matrix::array_ptr veltra_path;
  if (const auto& path = info.definition->path) {
    veltra_path = created(hyCreateCellMatrix(1, path->size()));
    for (std::size_t i = 0; i < path->size(); ++i) {
      matrix::array_ptr entry = text((*path)[i]);
      adopt(entry, [&](hyArray* v) { return hySetCell(veltra_path.get(), i, v); });
    }
  } else {
    veltra_path = none();
  }
  const char* names[] = {"functionName", "numberOfOutputs", "workingDirectory", "veltraPath"};
  matrix::array_ptr settings = created(hyCreateStructMatrix(1, 1, 4, names));
  matrix::array_ptr* fields[] = {&function_name, &number_of_outputs, &working_directory, &veltra_path};
  for (std::size_t k = 0; k < 4; ++k) {
    adopt(*fields[k], [&](hyArray* v) { return hySetFieldByNumber(settings.get(), 0, k, v); });
  }
  return settings;
}

// The stream of a request's body: what its reader releases is given back
// to the system at once, where the body is a large block (the body is not
// read again once the serializer has read it).
class ReleasingBody : public orv::util::protobuf::io::UninterruptedInputStream {
 public:
  // Requires: `body` is the body's storage, which the stream reads.
  template <class Buffers>
  void lend(const Buffers& body) noexcept {
    block_bytes_ = boost::asio::buffer_size(body);
  }

  void release(const void* data, std::size_t size) noexcept override {
    orv::in_veltra::detail::LargeBlockAllocator<char>::discard_part(block_bytes_, data, size);
  }

 private:
  std::size_t block_bytes_ = 0;
};

// "64 MiB + 64 x the body's 81 bytes, at most 2 GiB": what the budget of a
// request is made of, for the reason of a refusal.
std::string budget_description(const orv::in_veltra::InputBudgetRule& rule, std::size_t body_size) {
  const auto size = [](std::size_t bytes) {
    if (bytes != 0 && bytes % (std::size_t{1} << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
    if (bytes != 0 && bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
  };
  return size(rule.allowance) + " + " + std::to_string(rule.per_body_byte) + " x the body's " +
         std::to_string(body_size) + " bytes, at most " + size(rule.cap) + "; Server::set_input_budget sets it";
}

// The queue hands an exception other than a host error to the completion
// as Boost's capture of it takes it: as its standard class. That keeps the
// text of a std::logic_error or std::runtime_error, but leaves the others
// (std::bad_cast and its kin, boost::numeric_cast's overflows among them)
// with only their class's name. Such an exception leaves the adapter as
// this instead: its text, and the information attached to it (a failure
// detail), copied whole by the capture.
struct CarriedFailure : std::runtime_error, boost::exception {
  explicit CarriedFailure(const std::exception& e) : std::runtime_error(e.what()) {}
  CarriedFailure(const std::exception& e, const boost::exception& info)
      : std::runtime_error(e.what()), boost::exception(info) {}
};

ArgumentList build_arguments(orv::in_veltra::FEvalInfo& info);

}  // namespace

ArgumentList FEvalInputAdapter<boost::shared_ptr<orv::in_veltra::FEvalInfo>>::get_arguments(
    boost::shared_ptr<orv::in_veltra::FEvalInfo>& info) {
  try {
    return build_arguments(*info);
  } catch (const std::logic_error&) {
    throw;
  } catch (const std::runtime_error&) {
    throw;  // host errors (reading failures) among them
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    if (const auto* attached = dynamic_cast<const boost::exception*>(&e)) {
      throw boost::enable_current_exception(CarriedFailure(e, *attached));
    }
    throw boost::enable_current_exception(CarriedFailure(e));
  }
}

namespace {

ArgumentList build_arguments(orv::in_veltra::FEvalInfo& info) {
  orv::in_veltra::detail::RecordDraft* const draft = info.draft.get();
  if (draft) draft->call_started();
  // Owned until handed to the queue, so that a failure anywhere frees them.
  boost::container::small_vector<matrix::array_ptr, 8> arguments;
  bool delivered = false;

  const auto body = info.body.data();
  orv::util::protobuf::io::BuffersZeroCopyInputStream<decltype(body), ReleasingBody> stream(body);
  stream.lend(body);
  // What the serializer notes while reading goes to standard error; the
  // notes on a body that was read (an output setting it ignored) also go to
  // the log listeners, with the request's number.
  std::ostringstream notes;
  struct WriteNotes {
    std::ostringstream& notes;
    ~WriteNotes() {
      // Nothing noted (the usual case) writes nothing.
      if (notes.tellp() > 0) orv::in_veltra::detail::diagnostic_text(notes.str());
    }
  };
  WriteNotes write_notes{notes};
  // What reading the inputs may allocate; the serializer's readers charge it.
  const orv::util::memory::InputBudget budget(info.input_budget.budget_for(info.body_size), [&info] {
    return budget_description(info.input_budget, info.body_size);
  });
  struct NoteInputBytes {
    const orv::util::memory::InputBudget& budget;
    orv::in_veltra::FEvalInfo& info;
    ~NoteInputBytes() { info.input_bytes = budget.charged() + info.body_size; }
  };
  const NoteInputBytes note_input_bytes{budget, info};
  // The body is not read again once the serializer hands over the inputs: a
  // large one gives its memory back before the inputs are copied, rather
  // than with the request.
  const auto discard_body = [&body] {
    for (auto it = boost::asio::buffer_sequence_begin(body); it != boost::asio::buffer_sequence_end(body); ++it) {
      const boost::asio::const_buffer piece(*it);
      orv::in_veltra::detail::LargeBlockAllocator<char>::discard(piece.data(), piece.size());
    }
  };
  const auto deliver = [&](std::size_t nargout, std::size_t nargin, const hyArray* const* inputs,
                           const boost::shared_ptr<orv::plugins::api::FEvalSerializerContext>& context) {
    discard_body();
    arguments.clear();
    matrix::array_ptr settings = call_settings(info, nargout);
    arguments.reserve(nargin + 1);
    arguments.push_back(std::move(settings));

    orv::in_veltra::RequestStartInfo start;
    start.request_id = info.request_number;
    start.component_entry = info.component;
    start.function_name = info.function_name;
    start.nargout = boost::numeric_cast<std::uint32_t>(nargout);

    info.context = context;

    // Without listeners the event is neither built nor sent.
    const bool announce = orv::in_veltra::detail::may_have_listeners(info.event_function);
    orv::in_veltra::detail::RequestTrace* const trace = draft != nullptr ? draft->watched() : nullptr;
    const bool summarise = trace != nullptr && trace->content_wanted;
    if (announce) start.inputs.reserve(nargin);
    if (summarise) trace->nargout = start.nargout;
    for (std::size_t i = 0; i < nargin; ++i) {
      // The serializer frees its inputs when this returns; the copy
      // shares their data, or copies what borrows the body. The
      // listeners' copies are deep: they may write into them, and what
      // they write must reach neither the call nor, through outputs that
      // share an input's data, the answer.
      matrix::array_ptr copy = created(orv::in_veltra::detail::kept_copy(inputs[i]));
      if (summarise) trace->inputs.push_back(orv::in_veltra::detail::ArraySummary::of(copy.get()));
      hyArray* for_event = announce ? hyDuplicateArray(copy.get()) : nullptr;
      arguments.push_back(std::move(copy));
      if (!announce) continue;
      if (for_event == nullptr) throw std::bad_alloc();
      start.inputs.emplace_back(for_event, [](hyArray* a) { hyDestroyArray(a); });
    }

    if (announce) {
      // Listeners are subscribed guarded; should the emission itself
      // fail (memory), the event is lost, never the call.
      try {
        info.event_function(orv::in_veltra::RequestEvent(std::move(start)));
      } catch (...) {
      }
    }
    if (trace != nullptr) {
      orv::in_veltra::detail::RecordTap* const tap = draft->recorder()->tap();
      if (tap != nullptr && tap->wants_steps()) tap->started(*trace);
    }
    delivered = true;
  };
  // Handed over by reference: the serializer's callback holds no copy.
  info.serializer->parse_params(notes, stream, boost::ref(deliver));
  if (!delivered) throw std::runtime_error("the serializer delivered no call inputs");
  if (std::string noted = notes.str(); !noted.empty()) {
    while (!noted.empty() && noted.back() == '\n') noted.pop_back();
    noted = orv::util::text::bounded(noted, 2048);
    if (draft) draft->noted(noted);
    orv::in_veltra::detail::log_request_warning(info.request_number,
                                                orv::in_veltra::detail::component_name(info.component),
                                                info.function_name, noted);
  }
  if (draft) draft->arguments_built();
  ArgumentList result;
  result.reserve(arguments.size());
  for (matrix::array_ptr& argument : arguments) result.push_back(argument.release());
  return result;
}

}  // namespace

CallLabel FEvalCallLabel<boost::shared_ptr<orv::in_veltra::FEvalInfo>>::label(
    const boost::shared_ptr<orv::in_veltra::FEvalInfo>& info) {
  return {info->request_number, orv::in_veltra::detail::component_name(info->component) + "/" + info->function_name};
}

}  // namespace cmddistributor
