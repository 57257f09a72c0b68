/*
 * Drives the serializer from both ends: wire bodies go through its parsing calls to callbacks that
 * receive host arrays, and host arrays or errors go through its serializing calls to a writer
 * whose bytes are decoded or compared. Small builders make well-formed bodies from messages, while
 * malformed ones are put together tag by tag. The main fixture holds one serializer, one
 * diagnostic stream and one record of what the callback saw. The two latter accumulate, so a test
 * that parses more than once sees the sum. Stand-alone tests cover early release of the body,
 * bodies split over buffers and parsing on two threads, and the parameterized suites compare
 * special routes with protobuf's own reading and encoding.
 */
#include "orv/plugins/protobuf/FEvalSerializerImpl.hpp"

#include "WireTestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/function.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/numeric/conversion/converter_policies.hpp>
#include <boost/optional/optional_io.hpp>
#include <boost/variant/get.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/msg_svc/threadutil/CountedMutex.hpp"
#include "hyarray/hyArrayTesting.hpp"
#include "matrix/detail/hyDestroy_deleter.hpp"
#include "orv/matrix_util/VELTRA_Array_to_hyArray.hpp"
#include "orv/matrix_util/hyArray_to_VELTRA_Array.hpp"
#include "orv/plugins/util/PluginsAdditionalData.hpp"
#include "orv/util/memory/InputBudget.hpp"
#include "orv/util/protobuf/io/BuffersZeroCopyInputStream.hpp"
#include "orv/util/protobuf/io/BuffersZeroCopyOutputStream.hpp"
#include "orv/util/protobuf/io/UninterruptedInputStream.hpp"

namespace {

using orv::in_veltra::VELTRA_Array;
using orv::in_veltra::VELTRA_Params;
using orv::in_veltra::VELTRA_Result;
using orv::plugins::api::body_writer_type;
using orv::plugins::api::FEvalSerializerContext;
using orv::plugins::api::VELTRAErrorInfo;
using wire_test::claiming;
using wire_test::length_delimited;
using wire_test::varint;
using Serializer = orv::plugins::protobuf::FEvalSerializerImpl<orv::plugins::protobuf::VeltraMessages>;
using Owned = std::unique_ptr<hyArray, matrix::detail::hyDestroy_deleter>;
using InputStream =
    orv::util::protobuf::io::BuffersZeroCopyInputStream<boost::asio::const_buffers_1>;
using OutputStream =
    orv::util::protobuf::io::BuffersZeroCopyOutputStream<boost::asio::mutable_buffers_1>;

// Dimensions and values are not checked against each other, so a test can build an array that
// claims 2x2 and holds three values. With no values the payload extension is still created, so it
// is present but empty.
VELTRA_Array doubles(std::vector<std::uint64_t> dims, std::vector<double> values) {
  VELTRA_Array a;
  a.set_type(VELTRA_Array::DOUBLE);
  for (auto d : dims) a.add_dimension(d);
  auto* p = a.MutableExtension(VELTRA_Array::kydouble);
  for (double v : values) p->add_elements(v);
  return a;
}

// The int32 counterpart of doubles(), equally unchecked. One such input is enough to take a call
// off the route reserved for dense real doubles.
VELTRA_Array int32s(std::vector<std::uint64_t> dims, std::vector<std::int32_t> values) {
  VELTRA_Array a;
  a.set_type(VELTRA_Array::INT32);
  for (auto d : dims) a.add_dimension(d);
  auto* p = a.MutableExtension(VELTRA_Array::int32);
  for (std::int32_t v : values) p->add_elements(v);
  return a;
}

// Takes the arrays by value so that they can be moved into the message. SerializeAsString expects
// every required field to be set, so bodies that lack one are built with SerializePartialAsString
// instead.
std::string body_of(int nargout, std::vector<VELTRA_Array> rhs) {
  VELTRA_Params params;
  params.set_nargout(nargout);
  for (auto& a : rhs) *params.add_rhs() = std::move(a);
  return params.SerializeAsString();
}

// One immediate-form call's view: what the callback received.
struct Received {
  // Counts callback runs over the whole test: zero shows that a failure came before the callback,
  // and one that it was not called twice.
  int calls = 0;
  std::size_t nargout = 0;
  std::size_t count = 0;
  bool pointers_null = false;
  bool context_empty = false;
  bool lock_held = false;
  std::vector<Owned> copies;  // deep copies of the inputs
  std::vector<bool> borrowed;  // whether each input borrowed the message's storage
};

class FEvalSerializerImplTest : public testing::Test {
 protected:
  // Parses `body` with the immediate form, recording the callback's view.
  void parse(const std::string& body) {
    // The stream reads the caller's string in place, so `body` has to outlive the call. It does,
    // because parse_params runs the callback before it returns.
    const boost::asio::const_buffers_1 buffers(body.data(), body.size());
    InputStream in(buffers);
    serializer_.parse_params(diagnostics_, in,
                             [this](std::size_t nargout, std::size_t count,
                                    const hyArray* const* inputs,
                                    const boost::shared_ptr<FEvalSerializerContext>& context) {
                               ++received_.calls;
                               received_.nargout = nargout;
                               received_.count = count;
                               received_.pointers_null = inputs == nullptr;
                               received_.context_empty = context == nullptr;
                               // Sampled inside the callback, since the lock is expected to be
                               // held there and free again once parse() is over. Tests check the
                               // second half themselves.
                               received_.lock_held = foundation::msg_svc::threadutil::
                                   host_global_lock().held_by_this_thread();
                               for (std::size_t i = 0; i < count; ++i) {
                                 // An input may point into the parsed message's storage, so a deep
                                 // copy is what lets a test look at values after parse_params has
                                 // returned.
                                 received_.copies.emplace_back(hyDuplicateArray(inputs[i]));
                                 // Asked of the input itself, not of its duplicate, because only
                                 // the input tells which storage the serializer used.
                                 received_.borrowed.push_back(hyIsDataBorrowed(inputs[i]));
                               }
                             });
  }

  // Expects parse(body) to fail as a reading failure with `code` and `text`.
  void expect_reading_failure(const std::string& body, std::int32_t code,
                              const std::string& text) {
    // ADD_FAILURE records the failure without throwing, so the checks after the handler still run
    // when the parse wrongly succeeds. An exception of another type escapes the handler and fails
    // the test on its own.
    try {
      parse(body);
      ADD_FAILURE() << "parsed";
    } catch (const cmddistributor::RuntimeException& e) {
      EXPECT_EQ(orv::plugins::util::reading_failure_code(e), code);
      EXPECT_EQ(std::string(e.what()), text);
    }
    // Still zero after several calls in one test, because a reading failure stops before the
    // callback. That is why this helper can be repeated without resetting the record.
    EXPECT_EQ(received_.calls, 0);
    EXPECT_FALSE(foundation::msg_svc::threadutil::host_global_lock().held_by_this_thread());
  }

  // Expects parse(body) to fail as a body that does not parse; returns what
  // was written to the diagnostic stream.
  std::string expect_parse_failure(const std::string& body) {
    // The exception is thrown by parse_runs, whose text is fixed; the variable part is in the
    // diagnostic stream and in the attached failure detail. Catching std::runtime_error works
    // because boost::enable_error_info returns a type derived from the one it is given.
    try {
      parse(body);
      ADD_FAILURE() << "parsed";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "params parse failed");
    }
    EXPECT_EQ(received_.calls, 0);
    const std::string text = diagnostics_.str();
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // stream accumulates, so the prefix belongs to the first failure written in the test.
    EXPECT_EQ(text.rfind("Parse failed:", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');
    return text;
  }

  Serializer serializer_;
  // Shared by the reading and the writing tests. Successful calls are expected to leave it empty,
  // so it is also streamed into assertions to explain an unexpected parse failure.
  std::ostringstream diagnostics_;
  Received received_;
};

// ------------------------------------------------------------------ reading

TEST_F(FEvalSerializerImplTest, ContentType) {
  // Collecting into a vector checks the number of calls along with the value. The empty callback
  // is expected to be invoked like any other, which for an empty boost::function means
  // bad_function_call.
  std::vector<std::string> seen;
  serializer_.get_content_type([&](const std::string& type) { seen.push_back(type); });
  EXPECT_EQ(seen, std::vector<std::string>{"application/x-google-protobuf"});
  EXPECT_THROW(serializer_.get_content_type({}), boost::bad_function_call);
}

// With no inputs the callback gets a null array pointer, so callback code has to go by the count
// and must not dereference the pointer first.
TEST_F(FEvalSerializerImplTest, NoInputsGiveCountZeroAndNoPointers) {
  parse(body_of(2, {}));
  EXPECT_EQ(received_.calls, 1);
  EXPECT_EQ(received_.nargout, 2u);
  EXPECT_EQ(received_.count, 0u);
  EXPECT_TRUE(received_.pointers_null);
  EXPECT_TRUE(received_.context_empty);
}

// The int32 input matters here: a call of dense real doubles alone would be read into arrays of
// its own, and nothing would be borrowed.
TEST_F(FEvalSerializerImplTest, InputsBorrowTheParsedBodyUnderTheHostLock) {
  const std::string body = body_of(1, {int32s({1, 3}, {1, 2, 3}), doubles({0, 0}, {})});
  parse(body);
  ASSERT_EQ(received_.calls, 1);
  EXPECT_TRUE(received_.lock_held);
  EXPECT_FALSE(foundation::msg_svc::threadutil::host_global_lock().held_by_this_thread());
  ASSERT_EQ(received_.count, 2u);
  const auto* first = static_cast<const std::int32_t*>(hyGetData(received_.copies[0].get()));
  EXPECT_EQ(first[2], 3);
  EXPECT_EQ(hyGetNumberOfElements(received_.copies[1].get()), 0u);
  // The values were not copied out of the parsed message (an empty array has
  // nothing to borrow).
  EXPECT_EQ(received_.borrowed, (std::vector<bool>{true, false}));
}

// The body has two faults: nargout is -1, and a 2x2 array holds one value. The order shows in the
// exception type, because a conversion failure would arrive as a cmddistributor::RuntimeException
// and not as negative_overflow.
TEST_F(FEvalSerializerImplTest, NegativeNargoutFailsBeforeAnyConversion) {
  // The input would fail to convert; the nargout check comes first.
  EXPECT_THROW(parse(body_of(-1, {doubles({2, 2}, {1})})), boost::numeric::negative_overflow);
  EXPECT_EQ(received_.calls, 0);
  EXPECT_FALSE(foundation::msg_svc::threadutil::host_global_lock().held_by_this_thread());
}

// Code 4 marks input that does not convert and code 5 a failed array creation. In the first body
// the leading 1x1 input is valid, so the failure comes from the second one, with 3 values for 4
// places. In the second, 2^32 times 2^32 is 2^64, which wraps to 0 in 64 bits; an unchecked
// product would therefore match the empty element list.
TEST_F(FEvalSerializerImplTest, ConversionFailuresAreReadingFailures) {
  expect_reading_failure(body_of(1, {doubles({1, 1}, {1}), doubles({2, 2}, {1, 2, 3})}), 4,
                         "src and dst size mismatch");
  // A dimension product past 64 bits.
  expect_reading_failure(body_of(1, {doubles({std::uint64_t{1} << 32, std::uint64_t{1} << 32}, {})}),
                         4, "src and dst size mismatch");
  // 100,000 tiny nested arrays where the dimensions claim one more.
  VELTRA_Array cell;
  cell.set_type(VELTRA_Array::CELL);
  cell.add_dimension(1);
  cell.add_dimension(100001);
  auto* elements = cell.MutableExtension(VELTRA_Array::cell);
  for (int i = 0; i < 100000; ++i) *elements->add_elements() = doubles({1, 1}, {1});
  expect_reading_failure(body_of(1, {cell}), 4, "src and dst size mismatch");
  {
    // The injected failure lasts as long as this object, hence the inner block. The body itself is
    // valid, so code 5 can only come from the creation that was made to fail.
    hyarray::testing::ScopedCreationFailure failure(1);  // the first input only
    expect_reading_failure(body_of(1, {doubles({1, 1}, {1}), doubles({1, 1}, {2})}), 5,
                           "std::bad_alloc");
  }
}

// Tiny nested arrays past the request's input budget: an invalid input
// whose detail says where the budget ran out and names it.
TEST_F(FEvalSerializerImplTest, InputsPastTheBudgetAreInvalidInputs) {
  using orv::util::memory::InputBudget;
  VELTRA_Array cell;
  cell.set_type(VELTRA_Array::CELL);
  cell.add_dimension(1);
  cell.add_dimension(1000);
  auto* elements = cell.MutableExtension(VELTRA_Array::cell);
  for (int i = 0; i < 1000; ++i) *elements->add_elements() = doubles({1, 1}, {1});
  // The budget is not passed to the parse. Being alive on this thread while parse() runs is what
  // puts it in force, so it has to be declared before the call and kept in scope. Its 64 * 1024
  // bytes are the 65536 that the detail below must quote.
  const InputBudget budget(64 * 1024, "the test's rule");
  try {
    parse(body_of(1, {doubles({1, 1}, {1}), cell}));
    ADD_FAILURE() << "parsed";
  } catch (const cmddistributor::RuntimeException& e) {
    EXPECT_EQ(orv::plugins::util::reading_failure_code(e), 4);
    EXPECT_STREQ(e.what(), InputBudget::refusal_text);
    // The path starts at rhs[1], so the lone scalar before it fitted in the budget. The element
    // index and the byte counts are left open in the pattern because they depend on what one array
    // costs.
    EXPECT_THAT(orv::plugins::util::failure_detail_of(e),
                testing::MatchesRegex("at rhs\\[1\\]\\.cell\\.elements\\[[0-9]+\\]\n"
                                      "a double array of 1x1 needs [0-9]+ bytes; the request's input budget "
                                      "is 65536 bytes \\(the test's rule\\), of which [0-9]+ are left"));
  }
  EXPECT_EQ(received_.calls, 0);
}

// The counterpart of the case that claims 100001 places: here the count agrees with the
// dimensions. Element i holds the value i, so a misplaced element would show.
TEST_F(FEvalSerializerImplTest, ManyTinyNestedArraysConvert) {
  VELTRA_Array cell;
  cell.set_type(VELTRA_Array::CELL);
  cell.add_dimension(1);
  cell.add_dimension(100000);
  auto* elements = cell.MutableExtension(VELTRA_Array::cell);
  for (int i = 0; i < 100000; ++i) *elements->add_elements() = doubles({1, 1}, {double(i)});
  parse(body_of(1, {cell}));
  ASSERT_EQ(received_.count, 1u);
  // Linear index 99999 is the last place of a 1x100000 cell, and its value must be 99999.0.
  const hyArray* last = hyGetCell(received_.copies[0].get(), 99999);
  EXPECT_EQ(*static_cast<const double*>(hyGetData(last)), 99999.0);
}

TEST_F(FEvalSerializerImplTest, CallbackExceptionsPassThroughAndFreeEverything) {
  const std::string body = body_of(1, {doubles({1, 1}, {1})});
  const boost::asio::const_buffers_1 buffers(body.data(), body.size());
  InputStream in(buffers);
  // A type unrelated to std::exception: a serializer that caught, wrapped or translated exceptions
  // by their standard base could not deliver it unchanged.
  struct Mine {};
  EXPECT_THROW(serializer_.parse_params(diagnostics_, in,
                                        [](std::size_t, std::size_t, const hyArray* const*,
                                           const boost::shared_ptr<FEvalSerializerContext>&) {
                                          throw Mine{};
                                        }),
               Mine);
  // The throw happened while the callback ran under the host lock, so this checks that unwinding
  // gave the lock back.
  EXPECT_FALSE(foundation::msg_svc::threadutil::host_global_lock().held_by_this_thread());
}

// --------------------------------------------------------- unreadable bodies

TEST_F(FEvalSerializerImplTest, MissingRequiredFieldsAreNamed) {
  // Both gaps are deliberate, one at the top level and one inside a nested array, so the message
  // has to name a plain field and an indexed path. SerializePartialAsString is needed because the
  // message is incomplete.
  VELTRA_Params params;  // no nargout
  params.add_rhs()->add_dimension(1);  // no type
  const std::string text = expect_parse_failure(params.SerializePartialAsString());
  EXPECT_NE(text.find("[google::protobuf] ERROR: "), std::string::npos) << text;
  EXPECT_NE(text.find("missing required fields: nargout, rhs[0].type"), std::string::npos)
      << text;
  // One captured line (ending in its newline), then the diagnostic's own.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_EQ(text.substr(text.size() - 3), ")\n\n") << text;
}

// The body is a function, so it is built when its test runs and not while the suites are being
// registered. PrintTo makes googletest show the case name instead of the object's bytes.
struct HostileCase {
  std::string name;
  std::function<std::string()> body;
  friend void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }
};
class HostileBodyTest : public FEvalSerializerImplTest,
                        public testing::WithParamInterface<HostileCase> {};

// One check serves all the cases: the helper requires the fixed exception text, an untouched
// callback and a diagnostic line.
TEST_P(HostileBodyTest, EndsInParseFailure) { expect_parse_failure(GetParam().body()); }

// Wraps a scalar in `depth` one-element cells. Below the top message each wrap adds two levels,
// the array and its cell payload, and the scalar adds two more, so the nesting is 2 * depth + 2:
// 100 for a depth of 49, 102 for 50 and 122 for 60.
std::string nested_cells(int depth) {
  VELTRA_Array leaf = doubles({1, 1}, {1});
  for (int i = 0; i < depth; ++i) {
    VELTRA_Array cell;
    cell.set_type(VELTRA_Array::CELL);
    cell.add_dimension(1);
    cell.add_dimension(1);
    *cell.MutableExtension(VELTRA_Array::cell)->add_elements() = std::move(leaf);
    // The finished cell becomes the content of the next round. `leaf` was moved from just above,
    // so it must be assigned again before it is used.
    leaf = std::move(cell);
  }
  return body_of(1, {std::move(leaf)});
}

// A double payload whose packed elements claim `claimed` bytes while only
// 16 follow; every enclosing length is consistent with the bytes present.
std::string packed_past_the_body(std::uint64_t claimed) {
  // Only this innermost length is false. The outer lengths are computed from the bytes really
  // present, so a check of the enclosing fields alone would find nothing wrong.
  const std::string payload = claiming(1, claimed, std::string(16, '\x01'));
  // A tag is the field number shifted left by three, plus the wire type. 1 << 3 is therefore 8,
  // field 1 as a varint, and field 25 is the extension that holds the double payload.
  const std::string array = varint(1 << 3) + varint(VELTRA_Array::DOUBLE) +
                            length_delimited(25, payload);
  return varint(1 << 3) + varint(1) + length_delimited(2, array);
}

// The two false packed lengths test different bounds: 2^30 fits in a signed 32-bit length and can
// be refused only by comparing it with the bytes that are left, while 2^40 does not fit at all.
// The empty body fails because nargout is required. The last argument turns each case name into a
// test name, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileBodyTest,
    testing::Values(
        HostileCase{"EmptyBody", [] { return std::string(); }},
        HostileCase{"NestingPastTheRuntimeLimit", [] { return nested_cells(60); }},
        // 102 levels: params > (array > cell) x 50 > array > double payload.
        HostileCase{"NestingOneStepPastTheRuntimeLimit", [] { return nested_cells(50); }},
        HostileCase{"PackedLengthRunsPastTheBody",
                    [] { return packed_past_the_body(std::uint64_t{1} << 30); }},
        HostileCase{"PackedLengthPast2GiB",
                    [] { return packed_past_the_body(std::uint64_t{1} << 40); }},
        HostileCase{"TruncatedInsideAnArray",
                    [] {
                      std::string body = body_of(1, {doubles({1, 4}, {1, 2, 3, 4})});
                      // The double payload is the last field written, so dropping 5 bytes cuts
                      // into the 8 bytes of the fourth value. Every enclosing length then claims 5
                      // bytes more than there are.
                      return body.substr(0, body.size() - 5);
                    }},
        HostileCase{"TruncatedInsideATag", [] { return std::string("\x08\x01\x12", 3); }},
        HostileCase{"TruncatedVarint", [] { return std::string("\x08\xff\xff", 3); }},
        HostileCase{"UnknownTypeNumber",
                    [] {
                      // type 99 goes to the unknown fields: the type is missing.
                      const std::string array = varint(1 << 3) + varint(99);
                      return varint(1 << 3) + varint(1) + length_delimited(2, array);
                    }},
        HostileCase{"ZeroTagBeforeTheEnd",
                    [] { return body_of(1, {}) + std::string(1, '\0') + "garbage"; }},
        HostileCase{"InvalidWireType", [] { return std::string("\x08\x01\x0f", 3); }}),
    [](const auto& info) { return info.param.name; });

// Together with the hostile case one wrap deeper, this pins the limit from both sides.
TEST_F(FEvalSerializerImplTest, NestingWithinTheRuntimeLimitParses) {
  parse(nested_cells(49));  // 100 levels, the deepest the runtime takes
  EXPECT_EQ(received_.calls, 1);
}

// Fields the messages do not declare, of every wire type, at the top and
// inside an array: the body still parses and the array converts.
TEST_F(FEvalSerializerImplTest, UndeclaredFieldsOfEveryWireTypeAreIgnored) {
  // The low three bits of each tag choose the wire type, and a group has no length: it ends at a
  // tag with the same field number and type 4. Field 10 therefore opens with 83 and closes with
  // 84, and the group for field 3 has to close inside it.
  const std::string unknown = varint((7 << 3) | 0) + varint(300) +          // varint
                              varint((8 << 3) | 1) + std::string(8, 'a') +  // fixed64
                              length_delimited(9, "text") +                 //
                              varint((10 << 3) | 3) +                       // group:
                              varint((1 << 3) | 0) + varint(1) +            //   a varint,
                              length_delimited(2, "in group") +             //   bytes,
                              varint((3 << 3) | 3) + varint((3 << 3) | 4) + //   a group
                              varint((10 << 3) | 4) +                       // end
                              varint((11 << 3) | 5) + std::string(4, 'b');  // fixed32
  // Serialized fields can simply be appended to a serialized message, because a message is a
  // sequence of fields. The length of the rhs entry is computed afterwards, so it covers the
  // additions.
  const std::string array = doubles({1, 2}, {5, 6}).SerializeAsString() + unknown +
                            length_delimited(1000, unknown);  // an undeclared extension
  parse(varint(1 << 3) + varint(1) + unknown + length_delimited(2, array));
  ASSERT_EQ(received_.calls, 1) << diagnostics_.str();
  ASSERT_EQ(received_.count, 1u);
  EXPECT_EQ(static_cast<const double*>(hyGetData(received_.copies[0].get()))[1], 6.0);
}

// Calls of dense real doubles only, the usual large call, are read straight
// from the body into arrays of their own, with the values protobuf's own
// reading gives; a body with any other content (each case's twist) is read
// through the message, its arrays borrowing the message's storage.
struct DirectReadCase {
  std::string name;
  std::function<std::string()> body;
  // Tells the two routes apart: false for arrays of their own, true for arrays that borrow from
  // the message. An empty array reports false on either route because it has nothing to borrow.
  std::vector<bool> borrowed;  // per input

  friend void PrintTo(const DirectReadCase& c, std::ostream* os) { *os << c.name; }
};

class DirectReadTest : public FEvalSerializerImplTest, public testing::WithParamInterface<DirectReadCase> {};

// The expected values come from protobuf's own parse followed by the ordinary conversion, not from
// literals in the cases, so a new case needs only its body and its borrowing flags.
TEST_P(DirectReadTest, ValuesAreTheMessages) {
  const std::string body = GetParam().body();
  parse(body);
  ASSERT_EQ(received_.calls, 1) << diagnostics_.str();
  VELTRA_Params expected;
  ASSERT_TRUE(expected.ParseFromString(body));
  EXPECT_EQ(received_.nargout, static_cast<std::size_t>(expected.nargout()));
  ASSERT_EQ(received_.count, static_cast<std::size_t>(expected.rhs_size()));
  for (int i = 0; i < expected.rhs_size(); ++i) {
    const Owned converted(orv::matrix_util::VELTRA_Array_to_hyArray(expected.rhs(i)));
    // Re-encoding both arrays and comparing the bytes checks class, dimensions and values at once,
    // and the doubles bit for bit, without a tolerance.
    VELTRA_Array want;
    VELTRA_Array got;
    orv::matrix_util::hyArray_to_VELTRA_Array(want, converted.get());
    orv::matrix_util::hyArray_to_VELTRA_Array(got, received_.copies[static_cast<std::size_t>(i)].get());
    EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString()) << "input " << i;
  }
  // Equal values cannot show which route was taken, so a direct read that silently fell back to
  // the message would be noticed only here.
  EXPECT_EQ(received_.borrowed, GetParam().borrowed);
}

// The packed bytes of `values`, as the kydouble extension carries them.
std::string packed(std::vector<double> values) {
  // Each value takes 8 bytes in the host's byte order. The wire format is little-endian, so this
  // equals the packed form on a little-endian host.
  std::string bytes(values.size() * sizeof(double), '\0');
  // The data pointer of an empty vector may be null, and memcpy must not be given a null pointer
  // even for zero bytes.
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// The route is chosen for a whole call, not for each input: in WithAnotherClass a single int32
// scalar makes the double beside it borrow as well. Changing which bodies qualify for the direct
// read means changing these flags.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DirectReadTest,
    testing::Values(
        DirectReadCase{"Scalar", [] { return body_of(1, {doubles({1, 1}, {2.5})}); }, {false}},
        DirectReadCase{"Shapes",
                       [] {
                         return body_of(4, {doubles({2, 3}, {1, 2, 3, 4, 5, 6}), doubles({0, 0}, {}),
                                            doubles({2, 1, 2}, {1, -2, 3.5, 4}), doubles({3}, {7, 8, 9})});
                       },
                       {false, false, false, false}},
        DirectReadCase{"FieldsInAnotherOrder",
                       [] {
                         // The payload comes before the dimensions and the type, and the array
                         // before nargout. Protobuf allows fields in any order, so the direct read
                         // cannot rely on knowing the shape when it meets the elements.
                         const std::string array = length_delimited(25, length_delimited(1, packed({1, 2}))) +
                                                   length_delimited(2, varint(1) + varint(2)) + varint(1 << 3) +
                                                   varint(VELTRA_Array::DOUBLE);
                         return length_delimited(2, array) + varint(1 << 3) + varint(1);
                       },
                       {false}},
        DirectReadCase{"ComplexValues",
                       [] {
                         // The imaginary parts are what takes this body off the direct route; the
                         // real parts alone would qualify.
                         VELTRA_Array a = doubles({1, 2}, {1, 2});
                         a.MutableExtension(VELTRA_Array::kydouble)->add_imag_elements(3);
                         a.MutableExtension(VELTRA_Array::kydouble)->add_imag_elements(4);
                         return body_of(1, {a});
                       },
                       {true}},
        DirectReadCase{"WithAnotherClass", [] { return body_of(2, {doubles({1, 2}, {1, 2}), int32s({1, 1}, {5})}); },
                       {true, true}},
        DirectReadCase{"NargoutTwice",
                       [] {
                         // For a repeated singular field the last value wins, so nargout is 1 and
                         // not 3. The expected value comes from protobuf's parse, which applies
                         // that rule.
                         return varint(1 << 3) + varint(3) + varint(1 << 3) + varint(1) +
                                length_delimited(2, doubles({1, 1}, {4}).SerializeAsString());
                       },
                       {true}},
        DirectReadCase{"DimensionsUnpacked",
                       [] {
                         // Here each dimension has its own tag, 2 << 3 = 16, instead of sharing
                         // one length-delimited run. Protobuf parsers have to accept both forms,
                         // so the body is valid and takes the route through the message.
                         const std::string array = varint(1 << 3) + varint(VELTRA_Array::DOUBLE) + varint(2 << 3) +
                                                   varint(1) + varint(2 << 3) + varint(2) +
                                                   length_delimited(25, length_delimited(1, packed({1, 2})));
                         return varint(1 << 3) + varint(1) + length_delimited(2, array);
                       },
                       {true}}),
    [](const auto& info) { return info.param.name; });

// The direct reading tells the stream which bytes it is done with as it
// copies the elements out: whole pages of the elements, in order, so that a
// body in memory that can be given back early shrinks as the arrays grow.
TEST(FEvalSerializerImplReleaseTest, ElementsAreReleasedPageByPageAsTheyAreCopied) {
  // Becomes part of the stream through its second template argument, so release() is called on the
  // stream itself and the list can be read from `in` afterwards. Nothing is freed; the ranges are
  // only noted.
  struct Recording : orv::util::protobuf::io::UninterruptedInputStream {
    std::vector<std::pair<const char*, std::size_t>> released;
    void release(const void* data, std::size_t size) noexcept override {
      released.emplace_back(static_cast<const char*>(data), size);
    }
  };
  const std::size_t n = std::size_t{3} << 20;  // 24 MiB of doubles: several parts
  std::vector<double> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<double>(i) * 0.5;
  const std::string body = body_of(1, {doubles({n, 1}, values)});
  const boost::asio::const_buffers_1 buffers(body.data(), body.size());
  orv::util::protobuf::io::BuffersZeroCopyInputStream<boost::asio::const_buffers_1, Recording> in(buffers);
  std::ostringstream diagnostics;
  Owned copy;
  Serializer().parse_params(diagnostics, in,
                            [&](std::size_t, std::size_t count, const hyArray* const* inputs,
                                const boost::shared_ptr<FEvalSerializerContext>&) {
                              // A fatal assertion returns from the lambda only, not from the test.
                              // The check that `copy` is set, after the call, is what stops the
                              // test in that case.
                              ASSERT_EQ(count, 1u);
                              copy.reset(hyDuplicateArray(inputs[0]));
                            });
  ASSERT_TRUE(copy);
  const auto* got = static_cast<const double*>(hyGetData(copy.get()));
  EXPECT_EQ(got[n - 1], values[n - 1]);
  ASSERT_GT(in.released.size(), 1u);
  // The elements are the last thing in the body, so their start is found by counting n *
  // sizeof(double) back from its end, without parsing the fields before them.
  const char* elements = body.data() + body.size() - n * sizeof(double);
  std::size_t total = 0;
  const char* next = nullptr;
  for (const auto& [data, size] : in.released) {
    // The end of a range is tested as an address, not as an offset into the body, because pages
    // are aligned in memory. The first range may start in the middle of a page, as the elements
    // do.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data + size) % 4096, 0u) << "up to a page's end";
    if (next != nullptr) {
      EXPECT_EQ(data, next) << "in order, without gaps";
    }
    // Nothing before the elements may be released: the tags, lengths and dimensions there are
    // outside what the copy has finished with.
    EXPECT_GE(data, elements);
    EXPECT_LE(data + size, body.data() + body.size());
    next = data + size;
    total += size;
  }
  // Up to one partly used page at each end may be left out, hence the allowance of 8192 bytes
  // against the 25165824 bytes of elements.
  EXPECT_GE(total + 2 * 4096, n * sizeof(double)) << "all but the pages at the ends";
}

// A body in several buffers reads as the same body in one, wherever the
// buffers split it.
TEST(FEvalSerializerImplSplitTest, BodySplitAnywhereReadsTheSame) {
  // The nested doubles, the text and the scalar put tags, lengths, varints and 8-byte values at
  // several depths, so the splits below fall inside each kind.
  VELTRA_Array cell;
  cell.set_type(VELTRA_Array::CELL);
  cell.add_dimension(1);
  cell.add_dimension(2);
  *cell.MutableExtension(VELTRA_Array::cell)->add_elements() = doubles({1, 2}, {1.5, -2});
  VELTRA_Array text;
  text.set_type(VELTRA_Array::CHAR);
  text.add_dimension(1);
  text.add_dimension(2);
  text.MutableExtension(VELTRA_Array::kychar)->add_elements('o');
  text.MutableExtension(VELTRA_Array::kychar)->add_elements('k');
  *cell.MutableExtension(VELTRA_Array::cell)->add_elements() = text;
  const std::string body = body_of(2, {cell, doubles({1, 1}, {7})});

  const Serializer serializer;
  // Reads `buffers` and returns the inputs re-encoded, or "" on failure.
  auto read = [&](const std::vector<boost::asio::const_buffer>& buffers) {
    orv::util::protobuf::io::BuffersZeroCopyInputStream<std::vector<boost::asio::const_buffer>>
        in(buffers);
    std::ostringstream diagnostics;
    std::string encoded;
    serializer.parse_params(diagnostics, in,
                            [&](std::size_t nargout, std::size_t count,
                                const hyArray* const* inputs,
                                const boost::shared_ptr<FEvalSerializerContext>&) {
                              VELTRA_Params again;
                              // Encoding nargout together with the inputs lets one string
                              // comparison cover everything the callback received.
                              again.set_nargout(static_cast<int>(nargout));
                              for (std::size_t i = 0; i < count; ++i) {
                                orv::matrix_util::hyArray_to_VELTRA_Array(*again.add_rhs(),
                                                                          inputs[i]);
                              }
                              encoded = again.SerializeAsString();
                            });
    return encoded;
  };
  const std::string whole = read({boost::asio::buffer(body)});
  // Without this check, a read that produced nothing for every split would compare equal
  // throughout and the test would pass.
  ASSERT_FALSE(whole.empty());
  // Both ends are included, so the first and the last round each pass one empty buffer next to the
  // full one.
  for (std::size_t split = 0; split <= body.size(); ++split) {
    EXPECT_EQ(read({boost::asio::buffer(body.data(), split),
                    boost::asio::buffer(body.data() + split, body.size() - split)}),
              whole)
        << "split at " << split;
  }
  std::vector<boost::asio::const_buffer> bytes;
  // The loop variable has to be a reference: its address must be that of the character in `body`,
  // since the buffers are read after the loop has ended.
  for (const char& c : body) bytes.emplace_back(&c, 1);
  EXPECT_EQ(read(bytes), whole);
}

// Two threads parse unreadable bodies at once; each diagnostic names only
// its own body's missing field.
TEST(FEvalSerializerImplConcurrencyTest, OverlappingParsesKeepTheirCapturesApart) {
  // One const serializer is shared by both threads, so what keeps the reports apart has to be per
  // call or per thread. Protobuf's log handler is global to the process; the capture sorts the
  // lines by a thread-local pointer.
  const Serializer serializer;
  VELTRA_Params no_nargout;
  const std::string first = no_nargout.SerializePartialAsString();
  VELTRA_Params no_type;
  no_type.set_nargout(1);
  no_type.add_rhs()->add_dimension(1);
  const std::string second = no_type.SerializePartialAsString();
  // Both threads count here and the total is asserted once after the joins, so the workers
  // themselves make no test assertions.
  std::atomic<int> wrong{0};
  auto run = [&](const std::string& body, const std::string& missing, const std::string& other) {
    // Repetition makes it likely that one thread removes its capture while the other is still
    // parsing, which tests the count that keeps the shared handler installed.
    for (int round = 0; round < 100; ++round) {
      std::ostringstream diagnostics;
      const boost::asio::const_buffers_1 buffers(body.data(), body.size());
      InputStream in(buffers);
      try {
        // The callback may stay empty because the parse has to throw before reaching it; a normal
        // return is counted as wrong.
        serializer.parse_params(diagnostics, in, {});
        ++wrong;
      } catch (const std::runtime_error&) {
      }
      const std::string text = diagnostics.str();
      // The " (file: " that must follow the name pins the end of the list, so an additional
      // missing field would fail too. Two newlines mean one captured line plus the diagnostic's
      // own, so neither a lost nor a doubled line passes.
      if (text.find("missing required fields: " + missing + " (file: ") == std::string::npos ||
          text.find(other) != std::string::npos ||
          std::count(text.begin(), text.end(), '\n') != 2) {
        ++wrong;
      }
    }
  };
  std::thread a(run, first, "nargout", "rhs[0]");
  std::thread b(run, second, "rhs[0].type", "nargout");
  // The worker lambda refers to locals of this test, so both threads have to be joined before any
  // of them goes out of scope.
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

// --------------------------------------------------------------- deferred

TEST_F(FEvalSerializerImplTest, DeferredProducerConvertsAnewAtEachCall) {
  // The callback receives a producer instead of arrays, and conversion happens when the producer
  // is called. Copying the producer out of the callback is therefore enough to convert later, as
  // often as wanted.
  const std::string body = body_of(3, {doubles({1, 2}, {5, 6}), doubles({1, 1}, {7})});
  const boost::asio::const_buffers_1 buffers(body.data(), body.size());
  InputStream in(buffers);
  orv::plugins::api::input_producer_type producer;
  std::size_t nargout = 0, count = 0;
  serializer_.parse_params_deferred(
      diagnostics_, in,
      [&](std::size_t n, std::size_t c, const orv::plugins::api::input_producer_type& p,
          const boost::shared_ptr<FEvalSerializerContext>& context) {
        nargout = n;
        count = c;
        producer = p;
        EXPECT_EQ(context, nullptr);
      });
  EXPECT_EQ(nargout, 3u);
  EXPECT_EQ(count, 2u);
  // The producer keeps the message alive after the callback has returned.
  for (int call = 0; call < 2; ++call) {
    std::vector<Owned> inputs;
    // The producer hands over arrays that its caller must destroy, so each goes straight into an
    // owner. The const_cast is needed because they arrive as pointers to const. The second round
    // finds the right values although the first round's arrays are gone.
    for (const hyArray* a : producer()) inputs.emplace_back(const_cast<hyArray*>(a));
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(static_cast<const double*>(hyGetData(inputs[0].get()))[1], 6.0);
  }
  {
    // The parse has already succeeded, so this failure belongs to the producer call alone, and it
    // carries the same code 5 as in the immediate form.
    hyarray::testing::ScopedCreationFailure failure(1);
    try {
      producer();
      ADD_FAILURE() << "produced";
    } catch (const cmddistributor::RuntimeException& e) {
      EXPECT_EQ(orv::plugins::util::reading_failure_code(e), 5);
    }
  }
  // nargout is checked while parsing in this form too. Had the empty callback been reached,
  // bad_function_call would have been thrown instead of negative_overflow.
  const std::string negative = body_of(-2, {});
  const boost::asio::const_buffers_1 negative_buffers(negative.data(), negative.size());
  InputStream negative_in(negative_buffers);
  EXPECT_THROW(serializer_.parse_params_deferred(diagnostics_, negative_in, {}),
               boost::numeric::negative_overflow);
}

// ------------------------------------------------------------------ writing

// What one serialize call handed to its callback.
struct Answer {
  int calls = 0;
  std::size_t size = 0;
  // Kept so that a test can run it after serialize has returned, several times or into different
  // buffers.
  body_writer_type writer;
};

// The returned callback holds a reference, so the Answer has to outlive the serialize call.
// boost::get throws if the argument holds anything but a writer, so a callback given no writer
// fails the test.
orv::plugins::api::response_callback_type record(Answer& answer) {
  return [&answer](std::size_t size, const orv::worker_protocol::maybe<body_writer_type>& m) {
    ++answer.calls;
    answer.size = size;
    answer.writer = boost::get<body_writer_type>(m);
  };
}

// Runs the writer into a buffer of exactly the announced size and decodes it.
VELTRA_Result decode(const Answer& answer) {
  std::string bytes(answer.size, '\0');
  const boost::asio::mutable_buffers_1 buffers(bytes.data(), bytes.size());
  OutputStream out(buffers);
  answer.writer(&out);
  // Checked apart from the parse: a writer that stopped short would leave zero bytes at the end of
  // the buffer, and this comparison names that fault directly.
  EXPECT_EQ(out.ByteCount(), static_cast<std::int64_t>(answer.size));
  VELTRA_Result result;
  EXPECT_TRUE(result.ParseFromString(bytes));
  return result;
}

// A null output array is allowed when the count is zero. The announced size is 0, and the writer
// must still run and write nothing.
TEST_F(FEvalSerializerImplTest, ResultWithoutOutputsIsEmpty) {
  Answer answer;
  serializer_.serialize_result(diagnostics_, 0, nullptr, record(answer), nullptr);
  EXPECT_EQ(answer.calls, 1);
  EXPECT_EQ(answer.size, 0u);
  const VELTRA_Result result = decode(answer);
  EXPECT_EQ(result.lhs_size(), 0);
  EXPECT_FALSE(result.has_error());
}

// A null output is not skipped: it appears as a double array with two dimensions and a payload
// that is present. The outputs after it therefore keep their positions, and 2.5 is found at index
// 2.
TEST_F(FEvalSerializerImplTest, ResultCarriesTheOutputsInOrder) {
  Owned text(hyCreateString("ok"));
  Owned number(hyCreateDoubleScalar(2.5));
  hyArray* outputs[] = {text.get(), nullptr, number.get()};
  Answer answer;
  serializer_.serialize_result(diagnostics_, 3, outputs, record(answer), nullptr);
  ASSERT_EQ(answer.calls, 1);
  const VELTRA_Result result = decode(answer);
  ASSERT_EQ(result.lhs_size(), 3);
  EXPECT_EQ(result.lhs(0).type(), VELTRA_Array::CHAR);
  EXPECT_EQ(result.lhs(1).type(), VELTRA_Array::DOUBLE);
  EXPECT_EQ(result.lhs(1).dimension_size(), 2);
  EXPECT_TRUE(result.lhs(1).HasExtension(VELTRA_Array::kydouble));
  EXPECT_EQ(result.lhs(2).GetExtension(VELTRA_Array::kydouble).elements(0), 2.5);
  EXPECT_FALSE(result.has_error());
}

// Results of dense real doubles are written from the arrays directly; the
// bytes are those of the message the other outputs go through.
struct DenseCase {
  std::string name;
  std::vector<std::vector<std::size_t>> shapes;  // one output each
};
void PrintTo(const DenseCase& c, std::ostream* os) { *os << c.name; }

class DenseResultTest : public FEvalSerializerImplTest, public testing::WithParamInterface<DenseCase> {};

TEST_P(DenseResultTest, BytesAreTheMessagesBytes) {
  std::vector<Owned> arrays;
  std::vector<hyArray*> outputs;
  VELTRA_Result expected;
  for (const auto& shape : GetParam().shapes) {
    // Real double arrays only, since another class or complex values would take the result off the
    // direct route that these cases are for.
    arrays.emplace_back(hyCreateNumericArray(shape.size(), shape.data(), hyDOUBLE_CLASS, hyREAL));
    double* data = static_cast<double*>(hyGetData(arrays.back().get()));
    // Values start at 0.5 and differ within an array, so elements that are missing, zeroed or in
    // the wrong order change the bytes.
    for (std::size_t i = 0; i < hyGetNumberOfElements(arrays.back().get()); ++i) data[i] = 0.5 + static_cast<double>(i);
    outputs.push_back(arrays.back().get());
    orv::matrix_util::hyArray_to_VELTRA_Array(*expected.add_lhs(), arrays.back().get());
  }
  Answer answer;
  serializer_.serialize_result(diagnostics_, outputs.size(), outputs.data(), record(answer), nullptr);
  ASSERT_EQ(answer.calls, 1);
  // The outputs may go before the writer runs.
  arrays.clear();
  // Filled only after the arrays are gone, so the writer has to rely on what it kept for itself.
  // The bytes are compared as they are, because a decoded comparison would miss a different but
  // equivalent encoding.
  std::string bytes(answer.size, '\0');
  const boost::asio::mutable_buffers_1 buffers(bytes.data(), bytes.size());
  OutputStream out(buffers);
  answer.writer(&out);
  EXPECT_EQ(bytes, expected.SerializeAsString());
}

// The announced size depends on how many bytes each varint takes, and one byte holds values up to
// 127. 300 doubles make 2400 bytes and 2x70 makes 1120, so both need longer length prefixes than
// the small shapes.
INSTANTIATE_TEST_SUITE_P(Shapes, DenseResultTest, testing::Values(
    DenseCase{"Scalar", {{1, 1}}},
    DenseCase{"Empty", {{0, 0}}},
    DenseCase{"NoColumns", {{1, 0}}},
    DenseCase{"Matrix", {{3, 4}}},
    DenseCase{"ThreeDimensions", {{2, 3, 4}}},
    DenseCase{"TrailingOnes", {{1, 1, 1}}},
    DenseCase{"LongColumn", {{300, 1}}},  // lengths of two varint bytes
    DenseCase{"Several", {{1, 1}, {0, 0}, {2, 70}}}),
    [](const auto& info) { return info.param.name; });

// One byte less than announced has to end in an exception, not in a silently shortened body. The
// null stream at the end reuses the same writer, which must fail cleanly after an earlier failure.
TEST_F(FEvalSerializerImplTest, WriterFailsIntoTooSmallABuffer) {
  Owned number(hyCreateDoubleScalar(2.5));
  hyArray* outputs[] = {number.get()};
  Answer answer;
  serializer_.serialize_result(diagnostics_, 1, outputs, record(answer), nullptr);
  std::string bytes(answer.size - 1, '\0');
  const boost::asio::mutable_buffers_1 buffers(bytes.data(), bytes.size());
  OutputStream out(buffers);
  try {
    answer.writer(&out);
    ADD_FAILURE() << "wrote";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "serialize result failed");
  }
  EXPECT_THROW(answer.writer(nullptr), std::runtime_error);
}

// The writer serializes straight into the response buffers: split into two
// anywhere, or into single bytes, they receive exactly the bytes that one
// buffer does.
TEST_F(FEvalSerializerImplTest, WriterFillsResponseBuffersSplitAnywhere) {
  // The string output sends this result through the message and not through the direct writing of
  // dense doubles.
  Owned number(hyCreateDoubleScalar(2.5));
  Owned text(hyCreateString("split"));
  hyArray* outputs[] = {number.get(), text.get()};
  Answer answer;
  serializer_.serialize_result(diagnostics_, 2, outputs, record(answer), nullptr);
  ASSERT_EQ(answer.calls, 1);
  // Runs the writer into `buffers`, which cover exactly the announced size.
  auto write = [&](const std::vector<boost::asio::mutable_buffer>& buffers) {
    orv::util::protobuf::io::BuffersZeroCopyOutputStream<std::vector<boost::asio::mutable_buffer>>
        out(buffers);
    answer.writer(&out);
    EXPECT_EQ(out.ByteCount(), static_cast<std::int64_t>(answer.size));
  };
  std::string whole(answer.size, '\0');
  write({boost::asio::buffer(whole)});
  VELTRA_Result result;
  // The single-buffer bytes become the reference for every split, so they are first shown to
  // decode to both outputs.
  ASSERT_TRUE(result.ParseFromString(whole));
  EXPECT_EQ(result.lhs_size(), 2);
  // Includes 0 and the full size, where one of the two buffers is empty and the stream has to step
  // over it.
  for (std::size_t split = 0; split <= answer.size; ++split) {
    std::string bytes(answer.size, '\0');
    write({boost::asio::buffer(bytes.data(), split),
           boost::asio::buffer(bytes.data() + split, answer.size - split)});
    EXPECT_EQ(bytes, whole) << "split at " << split;
  }
  std::string bytes(answer.size, '\0');
  std::vector<boost::asio::mutable_buffer> singles;
  // Taken by reference so that each one-byte buffer points into `bytes`; a copy would receive the
  // byte and be lost.
  for (char& c : bytes) singles.emplace_back(&c, 1);
  write(singles);
  EXPECT_EQ(bytes, whole);
}

// The conversion's own exception type reaches the caller, and because it is thrown before the
// callback, no size is announced for a body that cannot be produced.
TEST_F(FEvalSerializerImplTest, UnsupportedOutputLeavesUnchangedWithoutCallback) {
  Owned opaque(hyCreateOpaque());
  hyArray* outputs[] = {opaque.get()};
  Answer answer;
  EXPECT_THROW(serializer_.serialize_result(diagnostics_, 1, outputs, record(answer), nullptr),
               std::invalid_argument);
  EXPECT_EQ(answer.calls, 0);
}

TEST_F(FEvalSerializerImplTest, ErrorBodyCarriesWhatTheErrorHas) {
  const std::vector<VELTRAErrorInfo::StackFrame> frames = {{"f.m", "inner", 12},
                                                          {"g.m", "outer", 2147483647}};
  {
    Answer answer;
    // The arguments after the message are the identifier, the report and the frames. An empty
    // identifier string must stay distinguishable from an absent one on the wire, while the report
    // passed as {} must be absent. The flag `true` asks for the stack, and 2147483647 is the
    // largest line a signed 32-bit field holds.
    serializer_.serialize_error(diagnostics_, VELTRAErrorInfo("boom", std::string(), {}, frames),
                                true, record(answer));
    ASSERT_EQ(answer.calls, 1);
    const VELTRA_Result result = decode(answer);
    EXPECT_EQ(result.lhs_size(), 0);
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error().message(), "boom");
    EXPECT_TRUE(result.error().has_identifier());  // an empty id is an id
    EXPECT_EQ(result.error().identifier(), "");
    EXPECT_FALSE(result.error().has_report());
    ASSERT_EQ(result.error().stack_size(), 2);
    EXPECT_EQ(result.error().stack(0).file(), "f.m");
    EXPECT_EQ(result.error().stack(0).name(), "inner");
    EXPECT_EQ(result.error().stack(0).line(), 12);
    EXPECT_EQ(result.error().stack(1).line(), 2147483647);
  }
  {
    Answer answer;
    // The same frames are supplied, but with the flag off none of them may appear in the body. The
    // identifier and the report swap roles, absent and present.
    serializer_.serialize_error(diagnostics_, VELTRAErrorInfo("m", {}, std::string("r"), frames),
                                false, record(answer));
    const VELTRA_Result result = decode(answer);
    EXPECT_FALSE(result.error().has_identifier());
    EXPECT_EQ(result.error().report(), "r");
    EXPECT_EQ(result.error().stack_size(), 0);
  }
  {
    Answer answer;
    // 2147483648 is one more than the largest signed 32-bit value. It must be refused and not
    // wrapped to a negative line, and the refusal has to come before the callback.
    const VELTRAErrorInfo too_far("m", {}, {}, {{"f.m", "x", std::size_t{2147483648}}});
    EXPECT_THROW(serializer_.serialize_error(diagnostics_, too_far, true, record(answer)),
                 boost::bad_lexical_cast);
    EXPECT_EQ(answer.calls, 0);
    // Without the stack the line is not looked at.
    serializer_.serialize_error(diagnostics_, too_far, false, record(answer));
    EXPECT_EQ(answer.calls, 1);
  }
  // Covers the refused line number as well: that failure is reported by its exception alone, and
  // nothing goes to the diagnostic stream.
  EXPECT_EQ(diagnostics_.str(), "");
}

}  // namespace
