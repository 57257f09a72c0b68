// One request's record as the library hands it to its record tap (see
// RecordTap.hpp): the RequestRecord the listeners get, and what a tap
// that keeps requests asked to see besides: a copy of the body, the
// answer, the classes and sizes of the inputs and outputs, the host error
// with its stack. The content is filled only for a tap that asked for it
// when the request was accepted; nothing is copied otherwise.
//
// Ownership: a plain value. The body and the answer are shared, never
// changed once filled, so copies of a trace copy neither.
// Thread safety: none of its own; a trace is filled by its request's
// threads one after the other (the request's hand-overs order them), and
// handed to the tap once complete.
#pragma once

#include "orv/in_veltra/ErrorInfo.hpp"
#include "orv/in_veltra/RequestRecord.hpp"
#include "orv/master/request_broker/Response.hpp"

#include <boost/container/small_vector.hpp>
#include <boost/optional/optional.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

class hyArray;

namespace orv::in_veltra::detail {

// The class and dimensions of one input or output; a matrix's needs no
// heap storage, since every request makes them.
struct ArraySummary {
  int class_id = 0;  // a hyClassID; its name is hyGetClassNameOf's
  bool complex = false;
  bool sparse = false;
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::vector<std::size_t> more_dimensions;  // past the second

  static ArraySummary of(const hyArray* array);
};
using ArraySummaries = boost::container::small_vector<ArraySummary, 2>;

// Bytes kept of a request (its body), in one allocation; shared by the
// trace and its copies, never changed once shared.
struct CapturedBytes {
  std::shared_ptr<const char[]> data;
  std::size_t size = 0;

  // Room for `size` bytes, to be filled before it is shared.
  static std::pair<CapturedBytes, char*> allocate(std::size_t size);
  static CapturedBytes copy_of(std::string_view bytes);

  std::string_view view() const noexcept { return {data.get(), size}; }
  explicit operator bool() const noexcept { return data != nullptr; }
};

struct RequestTrace {
  RequestRecord record;
  // The tap was told that the request was accepted (RecordTap::accepted).
  bool tap_accepted = false;

  // The content, for a tap that asked for it (content_wanted); the body
  // only when the tap also asked for the body of this size (body_wanted).
  bool content_wanted = false;
  bool body_wanted = false;
  // A copy of the body, once it was all there.
  CapturedBytes body;
  // The body of a 200 answer the request made.
  boost::intrusive_ptr<const orv::master::request_broker::Response> answer;
  // What the host's start and done events carried: the output count, the
  // inputs and outputs by class and size, the error (host error, or the
  // outputs that could not be written).
  boost::optional<std::uint32_t> nargout;
  ArraySummaries inputs;
  ArraySummaries outputs;
  boost::optional<ErrorInfo> error;
};

}  // namespace orv::in_veltra::detail
