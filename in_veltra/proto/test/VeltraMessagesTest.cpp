/*
 * Pins the wire format of the generated protobuf messages from two sides. One side walks the
 * descriptors in the generated pool and compares names, numbers, labels, types and packing with
 * lists written out in the tests. The other builds messages, serializes them, and compares the
 * bytes or parses them back. The descriptor side turns a message into text lines through small
 * helpers, so a changed declaration shows up as a differing line. The message side draws on one
 * sample request whose inputs sit at fixed positions, which later tests reach by index. Tests
 * build their own messages and just read the pool, so they need no order among themselves.
 */
#include "orv.in_veltra.VELTRAArray.pb.h"
#include "orv.in_veltra.VELTRAError.pb.h"
#include "orv.in_veltra.VELTRAParams.pb.h"
#include "orv.in_veltra.VELTRAResult.pb.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::util::MessageDifferencer;
using orv::in_veltra::VELTRA_Array;
using orv::in_veltra::VELTRA_Array_Sparse;
using orv::in_veltra::VELTRA_Error;
using orv::in_veltra::VELTRA_Params;
using orv::in_veltra::VELTRA_Result;

// The pool of the descriptors compiled into the program. The protobuf library owns it and keeps it
// until exit, so the descriptor pointers taken from it need no owner here.
const DescriptorPool& pool() { return *DescriptorPool::generated_pool(); }

// ---------------------------------------------------------------------------
// Registration and the declared wire contract.

TEST(VeltraMessagesTest, GeneratedPoolKnowsTheFourFilesAndMessages) {
  // What one .proto file must declare. An empty `imports` is a requirement too: the file may then
  // import nothing.
  struct File {
    std::string name;
    std::vector<std::string> imports;
    std::string message;
  };
  const std::vector<File> files = {
      {"orv.in_veltra.VELTRAArray.proto", {}, "orv.in_veltra.VELTRA_Array"},
      {"orv.in_veltra.VELTRAError.proto", {}, "orv.in_veltra.VELTRA_Error"},
      {"orv.in_veltra.VELTRAParams.proto", {"orv.in_veltra.VELTRAArray.proto"},
       "orv.in_veltra.VELTRA_Params"},
      {"orv.in_veltra.VELTRAResult.proto",
       {"orv.in_veltra.VELTRAArray.proto", "orv.in_veltra.VELTRAError.proto"},
       "orv.in_veltra.VELTRA_Result"},
  };
  for (const File& expected : files) {
    // The same checks run for several files; the trace adds the file's name to a failure message.
    SCOPED_TRACE(expected.name);
    const auto* file = pool().FindFileByName(expected.name);
    // A missing file ends the test here, since the lines below read through the pointer.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "orv.in_veltra");
    // The required labels and the has_ checks on single fields that the tests below rely on are
    // proto2 behaviour.
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::SPEED);
    EXPECT_EQ(file->options().java_package(), "org.kyzor.inveltra.proto");
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    // Compared as vectors, so the order of the imports counts as well as their names.
    EXPECT_EQ(imports, expected.imports);
    ASSERT_EQ(file->message_type_count(), 1);
    EXPECT_EQ(file->message_type(0)->full_name(), expected.message);
    // Compares addresses, not contents: a pool holds one descriptor per message, so the lookup by
    // full name must end at the very object the file lists.
    EXPECT_EQ(pool().FindMessageTypeByName(expected.message), file->message_type(0));
  }
}

// Strips the package so that the expected lines stay readable: "orv.in_veltra.VELTRA_Array.Uint8"
// becomes "VELTRA_Array.Uint8". rfind with position 0 can match at the start alone, which makes it
// a prefix test; a name from elsewhere comes back whole.
std::string short_name(const std::string& full_name) {
  const std::string prefix = "orv.in_veltra.";
  return full_name.rfind(prefix, 0) == 0 ? full_name.substr(prefix.size()) : full_name;
}

// message_type() and enum_type() are null for fields of other kinds, so the first that is set
// gives the name. Scalars fall through to the declared protobuf type, not the C++ type: fixed32
// and uint32 share a C++ type but differ on the wire, and this keeps them apart.
std::string type_of(const FieldDescriptor& field) {
  if (field.message_type() != nullptr) return short_name(field.message_type()->full_name());
  if (field.enum_type() != nullptr) return short_name(field.enum_type()->full_name());
  return field.type_name();
}

std::string label_of(const FieldDescriptor& field) {
  switch (field.label()) {
    case FieldDescriptor::LABEL_REQUIRED: return "required";
    case FieldDescriptor::LABEL_REPEATED: return "repeated";
    default: return "optional";
  }
}

// One line per field, extension range and extension declared in the message's
// scope: what a client's generated code relies on.
std::vector<std::string> wire_contract_of(const Descriptor& message) {
  // Lines come in declaration order, fields first, then extension ranges, then extensions. The
  // expected lists must follow that order, so moving a declaration in the .proto fails the
  // comparison even though the encoding stays the same.
  std::vector<std::string> lines;
  for (int i = 0; i < message.field_count(); ++i) {
    const FieldDescriptor& f = *message.field(i);
    std::string line = std::to_string(f.number()) + " " + label_of(f) + " " + type_of(f) + " " + f.name();
    if (f.is_packed()) line += " packed";
    // Holds for a default written in the declaration, not for the implicit zero. The value is read
    // as an enum value, so a field with such a default must be of an enum type, as `type` of
    // VELTRA_Array is.
    if (f.has_default_value()) line += " =" + f.default_value_enum()->name();
    lines.push_back(line);
  }
  for (int i = 0; i < message.extension_range_count(); ++i) {
    const auto* range = message.extension_range(i);
    // The descriptor keeps the end of a range as exclusive, the .proto text as inclusive: "16 to
    // 1024" is stored as 16 and 1025, hence the minus one.
    lines.push_back("extensions " + std::to_string(range->start) + " to " + std::to_string(range->end - 1));
  }
  // These are the extensions written inside this message's body. The message they extend is a
  // separate matter, so containing_type() is put in the line.
  for (int i = 0; i < message.extension_count(); ++i) {
    const FieldDescriptor& e = *message.extension(i);
    lines.push_back("extend " + short_name(e.containing_type()->full_name()) + " " +
                    std::to_string(e.number()) + " " + label_of(e) + " " + type_of(e) + " " + e.name());
  }
  return lines;
}

// One message and the lines wire_contract_of must give for it. `message` is relative to the
// package, with a dot before a nested name, as in "VELTRA_Array.Sparse".
struct ContractCase {
  std::string name;  // becomes the test's name
  std::string message;
  std::vector<std::string> contract;
};
// GoogleTest finds this by argument type when it prints a parameter; without it the struct would
// appear as a dump of its bytes.
void PrintTo(const ContractCase& c, std::ostream* os) { *os << c.name; }

class WireContractTest : public testing::TestWithParam<ContractCase> {};

TEST_P(WireContractTest, MatchesTheDeclaration) {
  const ContractCase& c = GetParam();
  const Descriptor* message = pool().FindMessageTypeByName("orv.in_veltra." + c.message);
  ASSERT_NE(message, nullptr);
  // The whole list is compared, so a field added to the .proto fails the test just as a changed or
  // removed one does.
  EXPECT_EQ(wire_contract_of(*message), c.contract);
}

// The two lines shared by the numeric payloads with an imaginary part: pair_of("uint32", true)
// gives "1 repeated uint32 elements packed" and "2 repeated uint32 imag_elements packed".
std::vector<std::string> pair_of(const std::string& type, bool packed) {
  const std::string suffix = packed ? " packed" : "";
  return {"1 repeated " + type + " elements" + suffix, "2 repeated " + type + " imag_elements" + suffix};
}

// Protobuf has no 8-bit or 16-bit numbers. The 8-bit payloads are therefore one bytes field,
// labelled required or optional instead of repeated, and the 16-bit ones are lists of 32-bit
// varints. The closing lambda names the test instances after the cases, so case names must be
// unique and made of characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Messages, WireContractTest,
    testing::Values(
        ContractCase{"Params", "VELTRA_Params",
                     {"1 required int32 nargout", "2 repeated VELTRA_Array rhs", "extensions 16 to 1024"}},
        ContractCase{"Result", "VELTRA_Result",
                     {"1 repeated VELTRA_Array lhs", "2 optional VELTRA_Error error",
                      "extensions 16 to 1024"}},
        ContractCase{"Error", "VELTRA_Error",
                     {"1 required string message", "2 optional string identifier",
                      "3 repeated VELTRA_Error.Stack_Frame stack", "4 optional string report"}},
        ContractCase{"StackFrame", "VELTRA_Error.Stack_Frame",
                     {"1 required string file", "2 required string name", "3 required int32 line"}},
        ContractCase{"Array", "VELTRA_Array",
                     {"1 required VELTRA_Array.KYType type =DOUBLE",
                      "2 repeated uint64 dimension packed",
                      "extensions 16 to 1024",
                      "extend VELTRA_Array 16 optional VELTRA_Array.Uint8 uint8",
                      "extend VELTRA_Array 17 optional VELTRA_Array.Int8 int8",
                      "extend VELTRA_Array 18 optional VELTRA_Array.Uint16 uint16",
                      "extend VELTRA_Array 19 optional VELTRA_Array.Int16 int16",
                      "extend VELTRA_Array 20 optional VELTRA_Array.Uint32 uint32",
                      "extend VELTRA_Array 21 optional VELTRA_Array.Int32 int32",
                      "extend VELTRA_Array 22 optional VELTRA_Array.Uint64 uint64",
                      "extend VELTRA_Array 23 optional VELTRA_Array.Int64 int64",
                      "extend VELTRA_Array 24 optional VELTRA_Array.Single single",
                      "extend VELTRA_Array 25 optional VELTRA_Array.Double kydouble",
                      "extend VELTRA_Array 26 optional VELTRA_Array.Logical logical",
                      "extend VELTRA_Array 27 optional VELTRA_Array.Char kychar",
                      "extend VELTRA_Array 28 optional VELTRA_Array.Cell cell",
                      "extend VELTRA_Array 29 optional VELTRA_Array.Struct struct_",
                      "extend VELTRA_Array 30 optional VELTRA_Array.Sparse sparse"}},
        ContractCase{"Uint8", "VELTRA_Array.Uint8",
                     {"1 required bytes elements", "2 optional bytes imag_elements"}},
        ContractCase{"Int8", "VELTRA_Array.Int8",
                     {"1 required bytes elements", "2 optional bytes imag_elements"}},
        ContractCase{"Uint16", "VELTRA_Array.Uint16", pair_of("uint32", true)},
        ContractCase{"Int16", "VELTRA_Array.Int16", pair_of("int32", true)},
        ContractCase{"Uint32", "VELTRA_Array.Uint32", pair_of("fixed32", true)},
        ContractCase{"Int32", "VELTRA_Array.Int32", pair_of("sfixed32", true)},
        ContractCase{"Uint64", "VELTRA_Array.Uint64", pair_of("uint64", true)},
        ContractCase{"Int64", "VELTRA_Array.Int64", pair_of("int64", true)},
        ContractCase{"Single", "VELTRA_Array.Single", pair_of("float", true)},
        ContractCase{"Double", "VELTRA_Array.Double", pair_of("double", true)},
        ContractCase{"Logical", "VELTRA_Array.Logical", {"1 repeated bool elements packed"}},
        ContractCase{"Char", "VELTRA_Array.Char", {"1 repeated uint32 elements packed"}},
        ContractCase{"Cell", "VELTRA_Array.Cell", {"1 repeated VELTRA_Array elements"}},
        ContractCase{"Struct", "VELTRA_Array.Struct",
                     {"1 repeated string field_names", "2 repeated VELTRA_Array elements"}},
        ContractCase{"Sparse", "VELTRA_Array.Sparse",
                     {"1 required VELTRA_Array.Sparse.SparseType type",
                      "2 repeated uint64 ir packed", "3 repeated uint64 jc packed",
                      "extensions 16 to 1024",
                      "extend VELTRA_Array.Sparse 16 optional VELTRA_Array.Double kysparsedouble",
                      "extend VELTRA_Array.Sparse 17 optional VELTRA_Array.Logical logical"}}),
    [](const auto& info) { return info.param.name; });

TEST(VeltraMessagesTest, EnumsHaveTheirDeclaredNumbers) {
  // The position in this list is the expected number: DOUBLE is 9 and LOGICAL is 10, the values
  // that appear in the encoded bytes further down. Inserting a name in the middle would renumber
  // those after it.
  const std::vector<std::string> ky_types = {"UINT8",  "INT8",   "UINT16",  "INT16", "UINT32",
                                             "INT32",  "UINT64", "INT64",   "SINGLE", "DOUBLE",
                                             "LOGICAL", "CHAR",  "STRUCT",  "CELL",  "SPARSE"};
  const auto* ky_type = orv::in_veltra::VELTRA_Array_KYType_descriptor();
  // Must stop the test on a mismatch, because the loop indexes ky_types by the descriptor's count.
  ASSERT_EQ(ky_type->value_count(), static_cast<int>(ky_types.size()));
  for (int i = 0; i < ky_type->value_count(); ++i) {
    EXPECT_EQ(ky_type->FindValueByNumber(i)->name(), ky_types[i]) << i;
  }
  // The sparse type has a numbering of its own: DOUBLE is 0 here and 9 in KYType, so the two must
  // not be mixed.
  EXPECT_EQ(VELTRA_Array_Sparse::DOUBLE, 0);
  EXPECT_EQ(VELTRA_Array_Sparse::LOGICAL, 1);
  EXPECT_EQ(orv::in_veltra::VELTRA_Array_Sparse_SparseType_descriptor()->value_count(), 2);
}

// ---------------------------------------------------------------------------
// Messages on the wire.

VELTRA_Array double_array(std::vector<double> real, std::vector<double> imag = {}) {
  VELTRA_Array array;
  array.set_type(VELTRA_Array::DOUBLE);
  // The values form a column: {1.5, -2.0} gives the dimensions 2 and 1. `imag` is not checked
  // against `real`, so callers pass equal lengths or leave it out for a real array.
  array.add_dimension(real.size());
  array.add_dimension(1);
  // MutableExtension makes the extension present even if no element follows, so an empty `real`
  // still yields a payload.
  auto* payload = array.MutableExtension(VELTRA_Array::kydouble);
  for (double v : real) payload->add_elements(v);
  for (double v : imag) payload->add_imag_elements(v);
  return array;
}

// A complete request with one input of each shape the tests need: 0 a complex double column, 1 an
// int8 row, 2 a cell holding a struct, 3 a sparse logical matrix. ParamsRoundTrip and the
// MissingCase lambdas use these positions, so new inputs belong at the end. Required fields are
// set at every depth, so that a spoiled copy fails for the one field taken away.
VELTRA_Params sample_params() {
  VELTRA_Params params;
  params.set_nargout(2);
  *params.add_rhs() = double_array({1.5, -2.0}, {0.25, 4.0});

  VELTRA_Array* bytes = params.add_rhs();
  bytes->set_type(VELTRA_Array::INT8);
  bytes->add_dimension(1);
  bytes->add_dimension(3);
  // The explicit length matches the 1x3 dimensions. Two of the bytes lie above 0x7f, which shows
  // that such values pass through the field unchanged.
  bytes->MutableExtension(VELTRA_Array::int8)->set_elements(std::string("\x01\xff\x80", 3));

  VELTRA_Array* cell = params.add_rhs();
  cell->set_type(VELTRA_Array::CELL);
  cell->add_dimension(1);
  cell->add_dimension(1);
  // Nested on purpose: a struct within a cell, with a double array within the struct, so that
  // parsing has to resolve extensions inside extensions.
  VELTRA_Array* inner = cell->MutableExtension(VELTRA_Array::cell)->add_elements();
  inner->set_type(VELTRA_Array::STRUCT);
  inner->add_dimension(1);
  inner->add_dimension(1);
  auto* fields = inner->MutableExtension(VELTRA_Array::struct_);
  fields->add_field_names("a");
  *fields->add_elements() = double_array({3.0});

  VELTRA_Array* sparse = params.add_rhs();
  sparse->set_type(VELTRA_Array::SPARSE);
  sparse->add_dimension(3);
  sparse->add_dimension(3);
  auto* payload = sparse->MutableExtension(VELTRA_Array::sparse);
  payload->set_type(VELTRA_Array_Sparse::LOGICAL);
  payload->add_ir(0);
  payload->add_ir(2);
  // Compressed columns: the entries of column j are those from jc[j] up to, but not including,
  // jc[j+1]. With {0, 1, 1, 2}, column 0 holds row 0, column 1 is empty and column 2 holds row 2.
  // Three columns need four starts, and the last one equals the number of entries in `ir` and in
  // the values.
  for (uint64_t start : {0, 1, 1, 2}) payload->add_jc(start);
  auto* values = payload->MutableExtension(VELTRA_Array_Sparse::logical);
  values->add_elements(true);
  values->add_elements(true);
  return params;
}

TEST(VeltraMessagesTest, ParamsRoundTrip) {
  const VELTRA_Params params = sample_params();
  // True when the required fields are set in the nested messages too; serializing with
  // SerializeAsString has that as its precondition.
  ASSERT_TRUE(params.IsInitialized());
  VELTRA_Params parsed;
  ASSERT_TRUE(parsed.ParseFromString(params.SerializeAsString()));
  // Generated messages have no equality operator; the differencer compares them field by field,
  // extensions included.
  EXPECT_TRUE(MessageDifferencer::Equals(parsed, params));

  // The extensions are registered, so parsing fills them rather than the
  // unknown fields.
  const VELTRA_Array& sparse = parsed.rhs(3);
  ASSERT_TRUE(sparse.HasExtension(VELTRA_Array::sparse));
  const VELTRA_Array_Sparse& payload = sparse.GetExtension(VELTRA_Array::sparse);
  EXPECT_TRUE(payload.HasExtension(VELTRA_Array_Sparse::logical));
  EXPECT_FALSE(payload.HasExtension(VELTRA_Array_Sparse::kysparsedouble));
  EXPECT_EQ(payload.GetExtension(VELTRA_Array_Sparse::logical).elements_size(), 2);
  EXPECT_TRUE(sparse.GetReflection()->GetUnknownFields(sparse).empty());
  EXPECT_EQ(parsed.rhs(1).GetExtension(VELTRA_Array::int8).elements(), std::string("\x01\xff\x80", 3));
  EXPECT_EQ(parsed.rhs(2).GetExtension(VELTRA_Array::cell).elements(0)
                .GetExtension(VELTRA_Array::struct_).field_names(0), "a");
}

TEST(VeltraMessagesTest, ResultWithErrorRoundTrips) {
  VELTRA_Result result;
  VELTRA_Error* error = result.mutable_error();
  error->set_message("Index exceeds matrix dimensions.");
  // Set to the empty string deliberately. Proto2 records that a field was set apart from its
  // value, and the check on the parsed copy needs that difference.
  error->set_identifier("");
  for (int line : {12, 3}) {
    auto* frame = error->add_stack();
    frame->set_file("/work/f" + std::to_string(line) + ".m");
    frame->set_name("f" + std::to_string(line));
    frame->set_line(line);
  }
  VELTRA_Result parsed;
  ASSERT_TRUE(parsed.ParseFromString(result.SerializeAsString()));
  EXPECT_TRUE(MessageDifferencer::Equals(parsed, result));
  EXPECT_TRUE(parsed.error().has_identifier());  // present, though empty
  EXPECT_FALSE(parsed.error().has_report());
  EXPECT_EQ(parsed.error().stack(1).line(), 3);
}

TEST(VeltraMessagesTest, EmptyResultEncodesToNothing) {
  // The message has no required field, so zero bytes are a valid encoding of it. VELTRA_Array
  // differs: there the same empty input fails to parse.
  VELTRA_Result result;
  EXPECT_EQ(result.ByteSizeLong(), 0u);
  VELTRA_Result parsed;
  EXPECT_TRUE(parsed.ParseFromString(""));
}

TEST(VeltraMessagesTest, TypeDefaultsToDoubleAndStillCountsAsMissing) {
  const VELTRA_Array fresh;
  // The getter hands out the declared default whether or not the field was set. Code that must
  // know if a type was sent has to ask has_type().
  EXPECT_EQ(fresh.type(), VELTRA_Array::DOUBLE);
  EXPECT_FALSE(fresh.has_type());
  EXPECT_FALSE(fresh.IsInitialized());
  VELTRA_Array parsed;
  EXPECT_FALSE(parsed.ParseFromString(""));
}

TEST(VeltraMessagesTest, DoubleArrayWithoutPayloadReadsAsEmptyDouble) {
  VELTRA_Array array;
  array.set_type(VELTRA_Array::DOUBLE);
  array.add_dimension(0);
  array.add_dimension(0);
  VELTRA_Array parsed;
  ASSERT_TRUE(parsed.ParseFromString(array.SerializeAsString()));
  EXPECT_FALSE(parsed.HasExtension(VELTRA_Array::kydouble));
  // Reading an absent extension returns a default instance with empty lists, so a reader can take
  // the counts without asking for presence first.
  EXPECT_EQ(parsed.GetExtension(VELTRA_Array::kydouble).elements_size(), 0);
  EXPECT_EQ(parsed.GetExtension(VELTRA_Array::kydouble).imag_elements_size(), 0);
}

// The two extensions named `logical` are different fields: number 26 of
// VELTRA_Array and number 17 of VELTRA_Array.Sparse.
TEST(VeltraMessagesTest, TheTwoLogicalExtensionsAreDistinct) {
  // An extension's full name includes the message it is declared in, which lets both share the
  // short name without a clash.
  const auto* of_array = pool().FindExtensionByName("orv.in_veltra.VELTRA_Array.logical");
  const auto* of_sparse = pool().FindExtensionByName("orv.in_veltra.VELTRA_Array.Sparse.logical");
  ASSERT_NE(of_array, nullptr);
  ASSERT_NE(of_sparse, nullptr);
  EXPECT_EQ(of_array->number(), 26);
  EXPECT_EQ(of_array->containing_type()->full_name(), "orv.in_veltra.VELTRA_Array");
  EXPECT_EQ(of_sparse->number(), 17);
  EXPECT_EQ(of_sparse->containing_type()->full_name(), "orv.in_veltra.VELTRA_Array.Sparse");

  VELTRA_Array array;
  array.set_type(VELTRA_Array::LOGICAL);
  // A key is the field number times 8 plus the wire type, 2 for length-delimited: 26 * 8 + 2 =
  // 210. That is above 127, so it takes two varint bytes, d2 01. No dimension is added, and an
  // empty list writes nothing.
  array.MutableExtension(VELTRA_Array::logical)->add_elements(true);
  // type = 10; field 26, length 3: Logical{elements: [true]}.
  EXPECT_EQ(array.SerializeAsString(), std::string("\x08\x0a\xd2\x01\x03\x0a\x01\x01", 8));

  VELTRA_Array_Sparse sparse;
  sparse.set_type(VELTRA_Array_Sparse::LOGICAL);
  // Here the key is 17 * 8 + 2 = 138, written 8a 01. The payload bytes after it equal those above,
  // so the key is what tells the two fields apart.
  sparse.MutableExtension(VELTRA_Array_Sparse::logical)->add_elements(true);
  // type = 1; field 17, length 3.
  EXPECT_EQ(sparse.SerializeAsString(), std::string("\x08\x01\x8a\x01\x03\x0a\x01\x01", 8));
}

TEST(VeltraMessagesTest, ExtensionsAreSetReadAndCleared) {
  VELTRA_Array array;
  array.set_type(VELTRA_Array::UINT16);
  EXPECT_FALSE(array.HasExtension(VELTRA_Array::uint16));
  // Above the largest 16-bit value, 65535, and still accepted: the element type is uint32, so the
  // message itself enforces no 16-bit range.
  array.MutableExtension(VELTRA_Array::uint16)->add_elements(70000);
  EXPECT_TRUE(array.HasExtension(VELTRA_Array::uint16));
  EXPECT_EQ(array.GetExtension(VELTRA_Array::uint16).elements(0), 70000u);
  // Extensions are independent fields, not alternatives: setting one neither sets nor clears
  // another, and nothing ties them to `type`.
  EXPECT_FALSE(array.HasExtension(VELTRA_Array::int16));
  array.ClearExtension(VELTRA_Array::uint16);
  EXPECT_FALSE(array.HasExtension(VELTRA_Array::uint16));
}

// Fields and extensions not declared go to the unknown fields: the message
// still parses and keeps them when written again.
TEST(VeltraMessagesTest, UndeclaredFieldsAndExtensionsAreKeptAsUnknown) {
  // type = DOUBLE; field 5 = 7 (undeclared); extension 31 = 1 (undeclared).
  const std::string body("\x08\x09\x28\x07\xf8\x01\x01", 7);
  // The keys are 5 * 8 = 0x28 and 31 * 8 = 248, which is f8 01. Number 31 lies inside the declared
  // extension range, but no extension is registered for it, so it is treated like field 5.
  VELTRA_Array parsed;
  ASSERT_TRUE(parsed.ParseFromString(body));
  EXPECT_EQ(parsed.GetReflection()->GetUnknownFields(parsed).field_count(), 2);
  // Byte equality holds because the known field comes first in `body`: unknown fields are written
  // after the known ones, in the order they arrived.
  EXPECT_EQ(parsed.SerializeAsString(), body);
}

TEST(VeltraMessagesTest, TypeOutsideTheEnumCountsAsMissing) {
  // Proto2 enums are closed: a number without a name is put among the unknown fields and the enum
  // field stays unset. As `type` is required, the full parse then fails.
  const std::string body("\x08\x63", 2);  // type = 99
  VELTRA_Array parsed;
  EXPECT_FALSE(parsed.ParseFromString(body));
  // The partial parse skips the check for required fields; its success shows that the bytes
  // themselves are well formed.
  ASSERT_TRUE(parsed.ParsePartialFromString(body));
  EXPECT_FALSE(parsed.has_type());
  EXPECT_EQ(parsed.GetReflection()->GetUnknownFields(parsed).field_count(), 1);
}

// `spoil` takes one required field out of a fresh sample_params() message.
struct MissingCase {
  std::string name;  // becomes the test's name
  std::function<void(VELTRA_Params&)> spoil;
};
void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

class MissingRequiredFieldTest : public testing::TestWithParam<MissingCase> {};

TEST_P(MissingRequiredFieldTest, FailsTheWholeParse) {
  VELTRA_Params params = sample_params();
  GetParam().spoil(params);
  // The partial form is needed because the message now lacks a required field, which
  // SerializeAsString does not permit.
  const std::string body = params.SerializePartialAsString();
  VELTRA_Params parsed;
  EXPECT_FALSE(parsed.ParseFromString(body));
  // Together with the line above it: the body can be decoded, so the missing field is what made
  // the full parse fail.
  EXPECT_TRUE(parsed.ParsePartialFromString(body));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingRequiredFieldTest,
    testing::Values(
        MissingCase{"Nargout", [](VELTRA_Params& p) { p.clear_nargout(); }},
        MissingCase{"ArrayType", [](VELTRA_Params& p) { p.mutable_rhs(0)->clear_type(); }},
        MissingCase{"NestedArrayType",
                    [](VELTRA_Params& p) {
                      // The array two levels down, inside the cell. The check for required fields
                      // reaches through extensions, so one incomplete inner array refuses the
                      // whole request.
                      p.mutable_rhs(2)->MutableExtension(VELTRA_Array::cell)->mutable_elements(0)->clear_type();
                    }},
        MissingCase{"SparseType",
                    [](VELTRA_Params& p) {
                      p.mutable_rhs(3)->MutableExtension(VELTRA_Array::sparse)->clear_type();
                    }},
        MissingCase{"Int8Elements",
                    [](VELTRA_Params& p) {
                      // The int8 payload has a required `elements`, unlike the payloads with
                      // repeated elements, where an absent list means an empty one.
                      p.mutable_rhs(1)->MutableExtension(VELTRA_Array::int8)->clear_elements();
                    }}),
    [](const auto& info) { return info.param.name; });

// `encode` builds and serializes a message when the test runs; `bytes` is the exact encoding
// expected. Expected strings are given with their length, since some hold zero bytes, at which a
// plain literal would be cut short.
struct PackedCase {
  std::string name;  // becomes the test's name
  std::function<std::string()> encode;
  std::string bytes;
};
void PrintTo(const PackedCase& c, std::ostream* os) { *os << c.name; }

class PackedEncodingTest : public testing::TestWithParam<PackedCase> {};

TEST_P(PackedEncodingTest, WritesOneLengthDelimitedRecord) {
  EXPECT_EQ(GetParam().encode(), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackedEncodingTest,
    testing::Values(
        PackedCase{"Dimension",
                   [] {
                     // After the type (08 09) comes a single record for both dimensions: key 2 * 8
                     // + 2 = 0x12, length 2, then 02 and 03. Unpacked, the key would be repeated
                     // before each value.
                     VELTRA_Array a;
                     a.set_type(VELTRA_Array::DOUBLE);
                     a.add_dimension(2);
                     a.add_dimension(3);
                     return a.SerializeAsString();
                   },
                   std::string("\x08\x09\x12\x02\x02\x03", 6)},
        PackedCase{"Uint16Elements",
                   [] {
                     // The length counts bytes, not elements: 1 takes one byte and 300 takes two
                     // (ac 02), so two elements give length 3. The payload has no required field
                     // and can be serialized by itself.
                     orv::in_veltra::VELTRA_Array_Uint16 p;
                     p.add_elements(1);
                     p.add_elements(300);
                     return p.SerializeAsString();
                   },
                   std::string("\x0a\x03\x01\xac\x02", 5)},
        PackedCase{"DoubleElements",
                   [] {
                     // Doubles take a fixed eight bytes, lowest byte first, so the length is 8 for
                     // a single element.
                     orv::in_veltra::VELTRA_Array_Double p;
                     p.add_elements(1.0);
                     return p.SerializeAsString();
                   },
                   std::string("\x0a\x08\x00\x00\x00\x00\x00\x00\xf0\x3f", 10)},
        PackedCase{"SparseRowIndices",
                   [] {
                     // The type is 0 and still written, as 08 00, because proto2 writes a field
                     // that was set even when it holds its default. The row index 0 likewise keeps
                     // its place in the list, while `jc` is empty and leaves no record.
                     VELTRA_Array_Sparse p;
                     p.set_type(VELTRA_Array_Sparse::DOUBLE);
                     p.add_ir(0);
                     p.add_ir(2);
                     return p.SerializeAsString();
                   },
                   std::string("\x08\x00\x12\x02\x00\x02", 6)}),
    [](const auto& info) { return info.param.name; });

}  // namespace
