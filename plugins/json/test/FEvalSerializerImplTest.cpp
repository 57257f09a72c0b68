/*
 * Pins down how JSON request bodies become call parameters and how results and errors become JSON
 * text. Reading is tested in two layers: read_json_params alone, whose failures are compared by
 * numeric code and exact text, and then the serializer's parse calls, which also convert the
 * inputs to hyArrays, take the host lock and obey the input budget. Writing is tested through a
 * callback that learns the byte size first and then runs a writer into a buffer of just that size.
 * Arrays that a test creates, or gets from a deferred producer, are destroyed by the test code.
 */
#include "orv/plugins/json/FEvalSerializerImpl.hpp"

#include "orv/plugins/util/PluginsAdditionalData.hpp"
#include "orv/util/memory/InputBudget.hpp"
#include "orv/util/protobuf/io/BuffersZeroCopyInputStream.hpp"
#include "orv/util/protobuf/io/BuffersZeroCopyOutputStream.hpp"

#include "foundation/msg_svc/threadutil/CountedMutex.hpp"
#include "hyarray/hyArray.hpp"
#include "hyarray/hyArrayTesting.hpp"
#include "json/ParseResult.hpp"
#include "matrix/from_veltra.hpp"
#include "matrix/typed_array.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/optional/optional_io.hpp>
#include <boost/variant/get.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using orv::plugins::json::FEvalSerializerContextImpl;
using orv::plugins::json::FEvalSerializerImpl;
using orv::plugins::json::JsonParams;
using orv::plugins::json::NanInfFormat;
using orv::plugins::json::OutputMode;

// Presents the whole body to the reader as one contiguous run. The buffer only points into `body`,
// so the string has to stay alive until the read returns.
JsonParams read(const std::string& body, std::ostream& diagnostics) {
  const boost::asio::const_buffers_1 buffers(body.data(), body.size());
  orv::util::protobuf::io::BuffersZeroCopyInputStream<boost::asio::const_buffers_1> in(buffers);
  return orv::plugins::json::read_json_params(diagnostics, in);
}

// The defaults stand for a body that was read without failure. A code of -1 also results when the
// exception carries no reading code, so a table entry should expect 0 or more.
struct Failure {
  std::int32_t code = -1;
  std::string text;
};

// Turns the outcome of a read into a value that can be compared. Only RuntimeException is caught;
// an exception of another type leaves the helper and fails the test that called it.
Failure read_failure(const std::string& body) {
  std::ostringstream diagnostics;
  try {
    read(body, diagnostics);
  } catch (const cmddistributor::RuntimeException& e) {
    EXPECT_TRUE(diagnostics.str().empty()) << "failures write nothing to the diagnostic stream";
    return {orv::plugins::util::reading_failure_code(e).value_or(-1), e.what()};
  }
  return {};
}

// Builds the expected message for unparsable text: the excerpt on its own line, then a caret
// indented by `caret` spaces so that it stands under the byte at that offset of the excerpt.
std::string report(const std::string& excerpt, std::size_t caret, const std::string& failure) {
  return "Parse of json message: \n" + excerpt + "\n" + std::string(caret, ' ') + "^\nfailed: " +
         failure + "\n";
}

// One refused body with the code and the full text expected for it. The name becomes part of the
// test's name, so it must be unique in the table and hold only characters an identifier may have.
struct RejectCase {
  std::string name;
  std::string body;
  std::int32_t code;
  std::string text;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the short name for the
// parameter instead of dumping the bytes of the struct.
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }
class ReadJsonParamsRejectTest : public testing::TestWithParam<RejectCase> {};

TEST_P(ReadJsonParamsRejectTest, FailsWithCodeAndText) {
  const auto& c = GetParam();
  const Failure f = read_failure(c.body);
  EXPECT_EQ(f.code, c.code);
  EXPECT_EQ(f.text, c.text);
}

// Taken from the JSON library instead of being spelled out, so the expected messages follow the
// library's own wording.
const std::string kEndOfInput = json::get_parse_result_description(json::ParseResult::unexpected_end);

// The codes sort the failures: 1 is text that does not parse, 2 a missing nargout, 3 a missing
// rhs, and 0 a part with the wrong type or range. In TrailingData the object fills bytes 0 to 21,
// so the caret at 22 marks the position right after the value, not the 'x' at 23. 1e999 is valid
// text that parses to infinity, which is why it fails later as a numeric overflow with code 0 and
// not as a parse failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadJsonParamsRejectTest,
    testing::Values(
        RejectCase{"EmptyBody", "", 1, report("", 0, kEndOfInput)},
        RejectCase{"TrailingData", R"({"nargout":1,"rhs":[]} x)", 1,
                   report(R"({"nargout":1,"rhs":[]} x)", 22, "Unexpected data at end of message")},
        RejectCase{"NotAnObject", "[1]", 0, "json params message must be an object"},
        RejectCase{"NoNargout", R"({"rhs":[]})", 2, "message is missing 'nargout' property"},
        RejectCase{"NargoutString", R"({"nargout":"1","rhs":[]})", 0,
                   "invalid conversion: string to double"},
        RejectCase{"NargoutMinusOne", R"({"nargout":-1,"rhs":[]})", 0,
                   "bad numeric conversion: negative overflow"},
        RejectCase{"NargoutTwoToThe64", R"({"nargout":18446744073709551616,"rhs":[]})", 0,
                   "bad numeric conversion: positive overflow"},
        RejectCase{"NargoutInfinite", R"({"nargout":1e999,"rhs":[]})", 0,
                   "bad numeric conversion: positive overflow"},
        RejectCase{"NoRhs", R"({"nargout":1})", 3, "message is missing 'rhs' property"},
        RejectCase{"OutputFormatNotObject", R"({"nargout":1,"rhs":[],"outputFormat":1})", 0,
                   "invalid conversion: double to object"},
        RejectCase{"ModeNotString", R"({"nargout":1,"rhs":[],"outputFormat":{"mode":1}})", 0,
                   "invalid conversion: double to string"},
        RejectCase{"NanInfFormatNotString",
                   R"({"nargout":1,"rhs":[],"outputFormat":{"nanInfFormat":null}})", 0,
                   "invalid conversion: null to string"}),
    [](const auto& info) { return info.param.name; });

TEST(ReadJsonParamsTest, WhiteSpaceOrCommentOnlyBodiesAreUnreadable) {
  EXPECT_EQ(read_failure("  \n\t").code, 1);
  // Comments are skipped only inside arrays and objects. Ahead of the top-level value just white
  // space is passed over, so the '/' is taken for the start of a value and refused.
  EXPECT_EQ(read_failure("/*c*/{\"nargout\":1,\"rhs\":[]}").code, 1);
  EXPECT_NE(read_failure("   ").text.find("failed: " + kEndOfInput), std::string::npos);
}

TEST(ReadJsonParamsTest, ExcerptIsCappedAt128BytesBeforeTheFailure) {
  // The opening text is 8 bytes long and 192 spaces follow it, which puts the '@' that cannot
  // start a value at offset 200.
  std::string body = R"({"rhs":[)" + std::string(200 - 8, ' ') + "@";
  // Adds 99 bytes after the '@', so an excerpt that ran on past the failure would be noticed.
  body.resize(300, ' ');
  const Failure f = read_failure(body);
  EXPECT_EQ(f.code, 1);
  // The excerpt starts at 200 - 128 = 72 and ends just before the '@', so the caret is indented by
  // the full 128 columns. The reason after "failed: " is left out of the comparison.
  const std::string expected_prefix =
      "Parse of json message: \n" + body.substr(72, 128) + "\n" + std::string(128, ' ') + "^\nfailed: ";
  EXPECT_EQ(f.text.substr(0, expected_prefix.size()), expected_prefix);
}

TEST(ReadJsonParamsTest, ReadsCountsInputsAndSettings) {
  std::ostringstream diagnostics;
  const JsonParams p = read(
      " \n{\"nargout\": 2.7, /* note */ \"nargout\": 9, \"rhs\": [1, \"ab\"],"
      " \"outputFormat\": {\"mode\": \"small\", \"nanInfFormat\": \"object\", \"other\": 3}}\t",
      diagnostics);
  EXPECT_EQ(p.nargout, 2u);  // truncated; the repeated key keeps its first value
  ASSERT_EQ(p.inputs.size(), 2u);
  EXPECT_EQ(p.inputs[1].as_string(), "ab");
  EXPECT_EQ(p.context->output_mode, OutputMode::small);
  EXPECT_EQ(p.context->nan_inf_format, NanInfFormat::object);
  // The unknown key "other" is passed over in silence, unlike an unknown value for a known
  // setting, which is reported.
  EXPECT_TRUE(diagnostics.str().empty());
}

// Truncation toward zero makes -0.5 a valid count of 0, while -1 is refused as a negative
// overflow. An rhs that is not an array counts as a list of one. With no outputFormat in the body,
// the context keeps the defaults large and string.
TEST(ReadJsonParamsTest, ScalarRhsIsTheOnlyInputAndNegativeHalfAsksForNothing) {
  std::ostringstream diagnostics;
  const JsonParams p = read(R"({"nargout":-0.5,"rhs":5})", diagnostics);
  EXPECT_EQ(p.nargout, 0u);
  ASSERT_EQ(p.inputs.size(), 1u);
  EXPECT_EQ(p.inputs[0].as_double(), 5.0);
  EXPECT_EQ(p.context->output_mode, OutputMode::large);
  EXPECT_EQ(p.context->nan_inf_format, NanInfFormat::string);
}

// Setting values are matched by exact spelling and case, so "Small" is not small. An unknown value
// costs one diagnostic line and leaves the default in place; the read itself still succeeds.
TEST(ReadJsonParamsTest, UnrecognisedSettingsAreReportedAndIgnored) {
  std::ostringstream diagnostics;
  const JsonParams p = read(
      R"({"nargout":1,"rhs":[],"outputFormat":{"mode":"Small","nanInfFormat":"objects"}})",
      diagnostics);
  EXPECT_EQ(p.context->output_mode, OutputMode::large);
  EXPECT_EQ(p.context->nan_inf_format, NanInfFormat::string);
  EXPECT_EQ(diagnostics.str(),
            "Unrecognized mode \"Small\" ignored\nUnrecognized nanInfFormat \"objects\" ignored\n");
}

TEST(ReadJsonParamsTest, BodyInSeveralRunsReadsAsOne) {
  const std::string body = R"({"nargout":1,"rhs":[[1,2],[3,4]]})";
  std::vector<boost::asio::const_buffer> runs;
  // Cuts the 33 bytes into eleven runs of three, so tokens straddle the borders: the name nargout
  // alone is spread over three runs.
  for (std::size_t i = 0; i < body.size(); i += 3) {
    runs.emplace_back(body.data() + i, std::min<std::size_t>(3, body.size() - i));
  }
  orv::util::protobuf::io::BuffersZeroCopyInputStream<std::vector<boost::asio::const_buffer>> in(runs);
  std::ostringstream diagnostics;
  const JsonParams p = orv::plugins::json::read_json_params(diagnostics, in);
  // Only the outer array of rhs is the list of inputs; [1,2] and [3,4] stay whole as one input
  // each.
  ASSERT_EQ(p.inputs.size(), 2u);
  EXPECT_EQ(p.inputs[1].as_array()[1].as_double(), 4.0);
}

// parse_params: the callback's view of a request.
class ParseParamsTest : public testing::Test {
 protected:
  // Runs one request through the serializer and records in the fields what the callback saw. The
  // input arrays are only inspected during the callback and no pointer to them is kept; the
  // context is shared, so it can be held for later checks.
  void parse(const std::string& body) {
    const boost::asio::const_buffers_1 buffers(body.data(), body.size());
    orv::util::protobuf::io::BuffersZeroCopyInputStream<boost::asio::const_buffers_1> in(buffers);
    std::ostringstream diagnostics;
    serializer_.parse_params(
        diagnostics, in,
        [this](std::size_t nargout, std::size_t count, const hyArray* const* inputs,
               const boost::shared_ptr<orv::plugins::api::FEvalSerializerContext>& context) {
          ++calls_;
          nargout_ = nargout;
          count_ = count;
          null_inputs_ = inputs == nullptr;
          // Has to be sampled inside the callback, because the tests expect the lock to be free
          // again once parse_params has returned.
          lock_held_ = foundation::msg_svc::threadutil::host_global_lock().held_by_this_thread();
          for (std::size_t i = 0; i < count; ++i) {
            classes_.push_back(hyGetClassID(inputs[i]));
            elements_.push_back(hyGetNumberOfElements(inputs[i]));
          }
          context_ = context;
        });
  }

  // GoogleTest builds a new fixture for each test, so the records start empty there. Several parse
  // calls within one test add to the same counters and vectors.
  FEvalSerializerImpl serializer_;
  int calls_ = 0;
  std::size_t nargout_ = 0, count_ = 0;
  bool null_inputs_ = false, lock_held_ = false;
  std::vector<hyClassID> classes_;
  std::vector<std::size_t> elements_;
  boost::shared_ptr<orv::plugins::api::FEvalSerializerContext> context_;
};

// The four inputs cover a scalar (1 element), a string (3 characters), a nested array read as a
// 1x3 double matrix, and the typed form, whose kytype makes it int8 with 2 elements.
TEST_F(ParseParamsTest, ConvertsInputsAndCallsBackUnderTheHostLock) {
  parse(R"({"nargout":3,"rhs":[5,"abc",[[1,2,3]],{"kytype":"int8","kysize":[1,2],"kydata":[1,2]}]})");
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(nargout_, 3u);
  EXPECT_EQ(count_, 4u);
  EXPECT_TRUE(lock_held_);
  EXPECT_FALSE(foundation::msg_svc::threadutil::host_global_lock().held_by_this_thread());
  EXPECT_EQ(classes_, (std::vector<hyClassID>{hyDOUBLE_CLASS, hyCHAR_CLASS, hyDOUBLE_CLASS, hyINT8_CLASS}));
  EXPECT_EQ(elements_, (std::vector<std::size_t>{1, 3, 3, 2}));
  ASSERT_TRUE(dynamic_cast<FEvalSerializerContextImpl*>(context_.get()));
}

TEST_F(ParseParamsTest, NoInputsGiveACountOfZeroAndNoPointers) {
  parse(R"({"nargout":0,"rhs":[]})");
  EXPECT_EQ(count_, 0u);
  EXPECT_TRUE(null_inputs_);
}

// Code 4 stands for an input that has no array form, code 5 for an array that could not be
// created. Neither failure may reach the callback or leave the host lock held.
TEST_F(ParseParamsTest, ConversionFailuresCarryCodesFourAndFive) {
  try {
    parse(R"({"nargout":1,"rhs":[1,null]})");
    FAIL() << "expected a reading failure";
  } catch (const cmddistributor::RuntimeException& e) {
    EXPECT_EQ(orv::plugins::util::reading_failure_code(e), 4);
    EXPECT_EQ(std::string(e.what()), "Unsupported JSON Type: null");
  }
  try {
    // Declared inside the try block, so it is destroyed during unwinding, before the handler runs.
    hyarray::testing::ScopedCreationFailure fail_after(0);
    parse(R"({"nargout":1,"rhs":[1]})");
    FAIL() << "expected a reading failure";
  } catch (const cmddistributor::RuntimeException& e) {
    EXPECT_EQ(orv::plugins::util::reading_failure_code(e), 5);
  }
  EXPECT_EQ(calls_, 0);
  EXPECT_FALSE(foundation::msg_svc::threadutil::host_global_lock().held_by_this_thread());
}

// An input the budget cannot take, or a text whose values it cannot take,
// is an invalid input (code 4) whose detail says where and names the budget.
TEST_F(ParseParamsTest, WhatPassesTheInputBudgetIsAnInvalidInput) {
  using orv::util::memory::InputBudget;
  // Parses under a budget of 65536 bytes that exists only during this call, and returns the
  // failure's text and detail. Both strings are empty if nothing was thrown, which makes the
  // comparisons that follow fail.
  const auto failure_of = [this](const std::string& body) -> std::pair<std::string, std::string> {
    const InputBudget budget(64 * 1024, "the test's rule");
    try {
      parse(body);
    } catch (const cmddistributor::RuntimeException& e) {
      EXPECT_EQ(orv::plugins::util::reading_failure_code(e), 4);
      return {e.what(), orv::plugins::util::failure_detail_of(e)};
    }
    return {};
  };
  // The text is tiny and parses within the budget, but its kysize asks for 200000 characters. At
  // two bytes each that is 400000 of the 400128 bytes reported, so conversion is refused. The
  // index in rhs[1] counts from zero. What is left is matched as a pattern because earlier steps
  // may already have used some of the budget.
  const auto [padded, padded_detail] =
      failure_of(R"({"nargout":1,"rhs":[1,{"kydata":["ab"],"kysize":[100000,2],"kytype":"char"}]})");
  EXPECT_EQ(padded, InputBudget::refusal_text);
  EXPECT_THAT(padded_detail, testing::MatchesRegex("at rhs\\[1\\]\na char array of 100000x2 needs 400128 bytes; "
                                                   "the request's input budget is 65536 bytes \\(the test's rule\\), "
                                                   "of which [0-9]+ are left"));

  // The text is 22 bytes of opening, 10000 times ",0" and 3 closing bytes, 20025 in all. That is
  // well below the budget, yet the values parsed from it need more than 65536 bytes. The parser
  // charges the budget only when a parse ends, so the refusal still reports all 65536 bytes as
  // left.
  std::string zeros = R"({"nargout":1,"rhs":[[0)";
  for (int i = 0; i < 10000; ++i) zeros += ",0";
  const auto [text, text_detail] = failure_of(zeros + "]]}");
  EXPECT_EQ(text, InputBudget::refusal_text);
  EXPECT_THAT(text_detail, testing::MatchesRegex("at line 1, column [0-9]+ \\(byte [0-9]+ of 20025\\)\n"
                                                 "the JSON text parsed up to there needs [0-9]+ bytes; the request's "
                                                 "input budget is 65536 bytes \\(the test's rule\\), of which "
                                                 "65536 are left"));
  EXPECT_EQ(calls_, 0);
}

// Here the callback gets a producer in place of finished arrays. Each call of it converts the
// inputs again and the receiver owns the result, so both sets must be destroyed.
TEST(ParseParamsDeferredTest, ProducerConvertsAnewAndHandsOverOwnership) {
  const std::string body = R"({"nargout":1,"rhs":[[1,2],true]})";
  const boost::asio::const_buffers_1 buffers(body.data(), body.size());
  orv::util::protobuf::io::BuffersZeroCopyInputStream<boost::asio::const_buffers_1> in(buffers);
  std::ostringstream diagnostics;
  std::vector<const hyArray*> first, second;
  FEvalSerializerImpl().parse_params_deferred(
      diagnostics, in,
      [&](std::size_t, std::size_t count, const orv::plugins::api::input_producer_type& produce,
          const boost::shared_ptr<orv::plugins::api::FEvalSerializerContext>&) {
        EXPECT_EQ(count, 2u);
        first = produce();
        second = produce();
      });
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  // Different pointers show that the second call made new arrays and did not hand out the first
  // ones again.
  EXPECT_NE(first[0], second[0]);
  EXPECT_EQ(hyGetClassID(second[1]), hyLOGICAL_CLASS);
  for (auto* a : first) hyDestroyArray(const_cast<hyArray*>(a));
  for (auto* a : second) hyDestroyArray(const_cast<hyArray*>(a));
}

// Writing: the callback's size and the bytes the writer produces.
struct Written {
  // Tells a callback that was never made apart from one that wrote an empty body.
  int calls = 0;
  std::size_t size = 0;
  std::string body;
};

// Makes a response callback that stores what it receives in `w`. It holds a reference, so `w` must
// outlive the callback.
orv::plugins::api::response_callback_type capture(Written& w) {
  return [&w](std::size_t size, const orv::worker_protocol::maybe<orv::plugins::api::body_writer_type>& m) {
    ++w.calls;
    w.size = size;
    // The pointer form of boost::get gives null when the variant holds something other than a
    // writer; the assertion then leaves the lambda before the writer is used.
    const auto* writer = boost::get<orv::plugins::api::body_writer_type>(&m);
    ASSERT_NE(writer, nullptr);
    // The buffer has exactly the announced size and starts out as NUL bytes. A writer that
    // produces less than it announced leaves NULs at the end, which the text comparisons then
    // catch.
    std::string buffer(size, '\0');
    const boost::asio::mutable_buffers_1 out(buffer.data(), buffer.size());
    {
      // The inner block ends the stream's life before the buffer is copied into `w.body`.
      orv::util::protobuf::io::BuffersZeroCopyOutputStream<boost::asio::mutable_buffers_1> stream(out);
      (*writer)(&stream);
    }
    w.body = buffer;
  };
}

// Serializes the outputs and takes over their ownership: they are destroyed here once the callback
// has run, so callers can pass newly created arrays directly.
std::string result_text(std::vector<hyArray*> outputs, OutputMode mode) {
  FEvalSerializerContextImpl context;
  context.output_mode = mode;
  Written w;
  std::ostringstream diagnostics;
  FEvalSerializerImpl().serialize_result(diagnostics, outputs.size(), outputs.data(), capture(w),
                                         &context);
  for (auto* a : outputs) hyDestroyArray(a);
  EXPECT_EQ(w.calls, 1);
  EXPECT_EQ(w.size, w.body.size());
  return w.body;
}

TEST(SerializeResultTest, WritesLhsInBothModes) {
  EXPECT_EQ(result_text({}, OutputMode::small), R"({"lhs":[]})");
  EXPECT_EQ(result_text({hyCreateDoubleScalar(1), hyCreateString("ab")}, OutputMode::small),
            R"({"lhs":[1,"ab"]})");
  // Large mode wraps even a scalar in an object with its data, size and type, where small mode
  // writes the bare value.
  EXPECT_EQ(result_text({hyCreateDoubleScalar(1), hyCreateString("ab")}, OutputMode::large),
            R"({"lhs":[{"kydata":[1],"kysize":[1,1],"kytype":"double"},)"
            R"({"kydata":["ab"],"kysize":[1,2],"kytype":"char"}]})");
}

// A text of several megabytes, with a string longer than the writer's
// buffer among the numbers, comes out whole and in order.
TEST(SerializeResultTest, TextOfManyBlocksComesOutWhole) {
  hyArray* numbers = hyCreateDoubleMatrix(1, 400000, hyREAL);
  // A fraction of .25 is exact in binary, so each number has one short decimal form and the
  // expected text can be built with std::to_string and a fixed suffix.
  for (std::size_t i = 0; i < 400000; ++i) static_cast<double*>(hyGetData(numbers))[i] = i + 0.25;
  const std::string long_text(3 << 20, 'x');
  // The three brackets open the lhs list, the matrix and its single row.
  std::string expected = R"({"lhs":[[[)";
  for (std::size_t i = 0; i < 400000; ++i) expected += (i > 0 ? "," : "") + std::to_string(i) + ".25";
  expected += "]],\"" + long_text + "\",1]}";
  EXPECT_EQ(result_text({numbers, hyCreateString(long_text.c_str()), hyCreateDoubleScalar(1)}, OutputMode::small),
            expected);
}

// The string has two characters but five bytes (2 + 3), so the whole text takes 17 bytes. A size
// counted in characters would be 14 and leave no room for the end of the text.
TEST(SerializeResultTest, SizeIsTheUtf8ByteLength) {
  const std::string text = result_text({hyCreateString("\xC3\xA9\xE2\x82\xAC")}, OutputMode::small);
  EXPECT_EQ(text, "{\"lhs\":[\"\xC3\xA9\xE2\x82\xAC\"]}");
}

// A function handle has no JSON form. The exception has to come before a size is announced, and
// the handle still belongs to the test afterwards.
TEST(SerializeResultTest, UnrepresentableOutputThrowsBeforeTheCallback) {
  hyArray* handle = hyCreateFunctionHandle("sin");
  Written w;
  std::ostringstream diagnostics;
  EXPECT_THROW(FEvalSerializerImpl().serialize_result(diagnostics, 1, &handle, capture(w), nullptr),
               std::invalid_argument);
  EXPECT_EQ(w.calls, 0);
  hyDestroyArray(handle);
}

// An absent id leaves the key out altogether. The frames are given as file, name, line but are
// written with their keys in alphabetical order.
TEST(SerializeErrorTest, WritesMessageIdStackAndType) {
  using Info = orv::plugins::api::VELTRAErrorInfo;
  std::ostringstream diagnostics;
  Written w;
  FEvalSerializerImpl().serialize_error(
      diagnostics, Info("bad", boost::none, boost::none, {{"a.m", "inner", 3}, {"b.m", "outer", 10}}),
      true, capture(w));
  EXPECT_EQ(w.body,
            R"({"error":{"message":"bad","stack":[{"file":"a.m","line":3,"name":"inner"},)"
            R"({"file":"b.m","line":10,"name":"outer"}],"type":"veltraerror"}})");
  // An empty id is still an id and is written as "", unlike boost::none above.
  Written empty_id;
  FEvalSerializerImpl().serialize_error(diagnostics, Info("bad", std::string()), false,
                                        capture(empty_id));
  EXPECT_EQ(empty_id.body, R"({"error":{"id":"","message":"bad","type":"veltraerror"}})");
}

TEST(GetContentTypeTest, NamesJsonAndRefusesAnEmptyCallback) {
  std::string seen;
  FEvalSerializerImpl().get_content_type([&](const std::string& t) { seen = t; });
  EXPECT_EQ(seen, "application/json");
  // The braces make an empty function object, and calling it throws instead of dropping the
  // content type silently.
  EXPECT_THROW(FEvalSerializerImpl().get_content_type({}), boost::bad_function_call);
}

}  // namespace
