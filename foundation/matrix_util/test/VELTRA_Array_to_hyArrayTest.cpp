#include "orv/matrix_util/VELTRA_Array_to_hyArray.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "HostArrayComparison.hpp"
#include "hyarray/hyArrayTesting.hpp"
#include "orv/util/memory/InputBudget.hpp"
#include "orv/util/text/FailurePath.hpp"

namespace {

using kyzor_test::dims_of;
using kyzor_test::Owned;
using orv::in_veltra::VELTRA_Array;
using orv::in_veltra::VELTRA_Array_Sparse;
using orv::matrix_util::VELTRA_Array_to_hyArray;

// Appends, so it is meant for a message without dimensions. An empty list leaves the field empty,
// which the converter reads as a single element.
void set_dims(VELTRA_Array& a, std::vector<std::uint64_t> dims) {
  for (auto d : dims) a.add_dimension(d);
}

// Builds a dense double message. The counts need not fit the dimensions, which the refusal cases
// use: {2, 2} with three values is a message the converter must reject.
VELTRA_Array doubles(std::vector<std::uint64_t> dims, std::vector<double> values,
                     std::vector<double> imag = {}) {
  VELTRA_Array a;
  a.set_type(VELTRA_Array::DOUBLE);
  set_dims(a, dims);
  // Taken before any value is added, so the payload is present even when both lists are empty.
  auto* p = a.MutableExtension(VELTRA_Array::kydouble);
  for (double v : values) p->add_elements(v);
  // With an empty `imag` nothing is added and the array reads as real.
  for (double v : imag) p->add_imag_elements(v);
  return a;
}

// Builds a sparse double message with values, row indices and column starts exactly as given. A
// valid one has as many row indices as values and one column start more than it has columns.
VELTRA_Array sparse_double(std::vector<std::uint64_t> dims, std::vector<double> values,
                           std::vector<std::uint64_t> ir, std::vector<std::uint64_t> jc,
                           std::vector<double> imag = {}) {
  VELTRA_Array a;
  a.set_type(VELTRA_Array::SPARSE);
  set_dims(a, dims);
  auto* s = a.MutableExtension(VELTRA_Array::sparse);
  s->set_type(VELTRA_Array_Sparse::DOUBLE);
  auto* v = s->MutableExtension(VELTRA_Array_Sparse::kysparsedouble);
  for (double x : values) v->add_elements(x);
  for (double x : imag) v->add_imag_elements(x);
  for (auto i : ir) s->add_ir(i);
  for (auto j : jc) s->add_jc(j);
  return a;
}

// ---------------------------------------------------------------- borrowing

struct BorrowCase {
  std::string name;
  std::function<VELTRA_Array()> make;  // a 2x2 array
  hyClassID class_id;
  // Must agree with what `make` builds, because it decides both the expected complexity and
  // whether `imag` is called.
  bool complex;
  // The message's real and imaginary element storage.
  std::function<const void*(const VELTRA_Array&)> real;
  // Stays empty for a payload without imaginary storage, so it may be called only when `complex`
  // is set.
  std::function<const void*(const VELTRA_Array&)> imag;
  friend void PrintTo(const BorrowCase& c, std::ostream* os) { *os << c.name; }
};

// Describes a payload whose values are a repeated field. The lambdas keep a reference to `ext`,
// which must outlive the case; the extension identifiers passed in are objects with static
// lifetime.
template <class Payload, class Ext>
BorrowCase packed_case(std::string name, VELTRA_Array::KYType type, const Ext& ext,
                       hyClassID class_id, bool complex) {
  auto make = [type, &ext, complex] {
    VELTRA_Array a;
    a.set_type(type);
    set_dims(a, {2, 2});
    Payload* p = a.MutableExtension(ext);
    // The cast goes to the field's own type: numbers become 1, 2, 3, 4, while a bool field gets
    // true four times.
    for (int i = 0; i < 4; ++i) p->add_elements(static_cast<decltype(p->elements(0))>(i + 1));
    // The requires test drops this block for the logical payload, which has no imaginary field and
    // would not compile with it.
    if constexpr (requires { p->add_imag_elements(p->elements(0)); }) {
      if (complex) {
        for (int i = 0; i < 4; ++i) p->add_imag_elements(static_cast<decltype(p->elements(0))>(i));
      }
    }
    return a;
  };
  // Returns the address of the field's contiguous storage, which a borrowing array has to report
  // as its own data pointer.
  auto real = [&ext](const VELTRA_Array& a) -> const void* {
    return a.GetExtension(ext).elements().data();
  };
  std::function<const void*(const VELTRA_Array&)> imag;
  if constexpr (requires(const Payload& p) { p.imag_elements().data(); }) {
    imag = [&ext](const VELTRA_Array& a) -> const void* {
      return a.GetExtension(ext).imag_elements().data();
    };
  }
  return {std::move(name), make, class_id, complex, real, imag};
}

// The counterpart for payloads that keep their values in a byte string.
template <class Payload, class Ext>
BorrowCase bytes_case(std::string name, VELTRA_Array::KYType type, const Ext& ext,
                      hyClassID class_id, bool complex) {
  auto make = [type, &ext, complex] {
    VELTRA_Array a;
    a.set_type(type);
    set_dims(a, {2, 2});
    Payload* p = a.MutableExtension(ext);
    // The length is given explicitly and equals the four elements of the 2x2 shape, one byte each.
    // The last two bytes are above 127, so they are negative when read as int8.
    p->set_elements(std::string("\x01\x02\x80\xff", 4));
    if (complex) p->set_imag_elements(std::string("\x05\x06\x07\x08", 4));
    return a;
  };
  auto real = [&ext](const VELTRA_Array& a) -> const void* {
    return a.GetExtension(ext).elements().data();
  };
  auto imag = [&ext](const VELTRA_Array& a) -> const void* {
    return a.GetExtension(ext).imag_elements().data();
  };
  return {std::move(name), make, class_id, complex, real, imag};
}

class BorrowTest : public testing::TestWithParam<BorrowCase> {};

// Borrowing is shown by comparing addresses, since equal values would also result from a copy. The
// duplicate must then hold the same content in storage of its own.
TEST_P(BorrowTest, SharesTheMessageStorageWithoutCopying) {
  const BorrowCase& c = GetParam();
  // Has to outlive `a`, whose data pointer leads into this message.
  const VELTRA_Array message = c.make();
  Owned a(VELTRA_Array_to_hyArray(message));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(hyGetClassID(a.get()), c.class_id);
  EXPECT_EQ(dims_of(a.get()), (std::vector<std::size_t>{2, 2}));
  EXPECT_TRUE(hyIsDataBorrowed(a.get()));
  EXPECT_EQ(hyGetData(a.get()), c.real(message));
  EXPECT_EQ(hyIsComplex(a.get()), c.complex);
  if (c.complex) {
    EXPECT_EQ(hyGetImagData(a.get()), c.imag(message));
  }
  EXPECT_EQ(hyGetArrayScope(a.get()), 0);
  // A copy of it owns its data: what a cell or struct must hold.
  Owned copy(hyDuplicateArray(a.get()));
  EXPECT_FALSE(hyIsDataBorrowed(copy.get()));
  // Reads through both arrays, so the message must still be alive here.
  EXPECT_TRUE(kyzor_test::same_array(a.get(), copy.get()));
}

// Lists the types whose element width in the message equals the host's. The 16-bit and char types
// are absent because their values are narrowed, which needs a copy.
INSTANTIATE_TEST_SUITE_P(
    Types, BorrowTest,
    testing::Values(
        bytes_case<orv::in_veltra::VELTRA_Array_Uint8>("Uint8", VELTRA_Array::UINT8,
                                                       VELTRA_Array::uint8, hyUINT8_CLASS, false),
        bytes_case<orv::in_veltra::VELTRA_Array_Int8>("ComplexInt8", VELTRA_Array::INT8,
                                                      VELTRA_Array::int8, hyINT8_CLASS, true),
        packed_case<orv::in_veltra::VELTRA_Array_Uint32>("Uint32", VELTRA_Array::UINT32,
                                                         VELTRA_Array::uint32, hyUINT32_CLASS,
                                                         false),
        packed_case<orv::in_veltra::VELTRA_Array_Int32>("ComplexInt32", VELTRA_Array::INT32,
                                                        VELTRA_Array::int32, hyINT32_CLASS, true),
        packed_case<orv::in_veltra::VELTRA_Array_Uint64>("Uint64", VELTRA_Array::UINT64,
                                                         VELTRA_Array::uint64, hyUINT64_CLASS,
                                                         false),
        packed_case<orv::in_veltra::VELTRA_Array_Int64>("ComplexInt64", VELTRA_Array::INT64,
                                                        VELTRA_Array::int64, hyINT64_CLASS, true),
        packed_case<orv::in_veltra::VELTRA_Array_Single>("ComplexSingle", VELTRA_Array::SINGLE,
                                                         VELTRA_Array::single, hySINGLE_CLASS,
                                                         true),
        packed_case<orv::in_veltra::VELTRA_Array_Double>("Double", VELTRA_Array::DOUBLE,
                                                         VELTRA_Array::kydouble, hyDOUBLE_CLASS,
                                                         false),
        packed_case<orv::in_veltra::VELTRA_Array_Double>("ComplexDouble", VELTRA_Array::DOUBLE,
                                                         VELTRA_Array::kydouble, hyDOUBLE_CLASS,
                                                         true),
        packed_case<orv::in_veltra::VELTRA_Array_Logical>("Logical", VELTRA_Array::LOGICAL,
                                                          VELTRA_Array::logical,
                                                          hyLOGICAL_CLASS, false)),
    [](const auto& info) { return info.param.name; });

// A nested value must not point into the message, although the same double array converted on its
// own would borrow.
TEST(VELTRA_Array_to_hyArrayTest, CellAndStructElementsOwnTheirCopies) {
  VELTRA_Array cell;
  cell.set_type(VELTRA_Array::CELL);
  set_dims(cell, {1, 1});
  *cell.MutableExtension(VELTRA_Array::cell)->add_elements() = doubles({1, 3}, {1, 2, 3});
  VELTRA_Array record;
  record.set_type(VELTRA_Array::STRUCT);
  set_dims(record, {1, 1});
  auto* fields = record.MutableExtension(VELTRA_Array::struct_);
  fields->add_field_names("x");
  *fields->add_elements() = doubles({1, 1}, {4}, {5});

  // Both containers keep their only element in slot 0, so one loop body serves both. The address
  // of the message decides which extension the expected payload is read from.
  for (const VELTRA_Array* message : {&cell, &record}) {
    Owned a(VELTRA_Array_to_hyArray(*message));
    const hyArray* element = hyGetCell(a.get(), 0);
    ASSERT_NE(element, nullptr);
    EXPECT_FALSE(hyIsDataBorrowed(element));
    const auto& payload =
        (message == &cell ? cell.GetExtension(VELTRA_Array::cell).elements(0)
                          : record.GetExtension(VELTRA_Array::struct_).elements(0))
            .GetExtension(VELTRA_Array::kydouble);
    EXPECT_NE(hyGetData(element), payload.elements().data());
    // Asserted before the memcmp, which would otherwise read past the shorter buffer.
    ASSERT_EQ(hyGetNumberOfElements(element), static_cast<std::size_t>(payload.elements_size()));
    EXPECT_EQ(std::memcmp(hyGetData(element), payload.elements().data(),
                          sizeof(double) * payload.elements_size()),
              0);
    // The element in the cell is real and the one in the struct has an imaginary part, so both
    // outcomes are covered.
    EXPECT_EQ(hyIsComplex(element), payload.imag_elements_size() > 0);
  }
}

// ------------------------------------------------------------ values and shapes

TEST(VELTRA_Array_to_hyArrayTest, NarrowTypesKeepTheLow16Bits) {
  VELTRA_Array u16;
  u16.set_type(VELTRA_Array::UINT16);
  set_dims(u16, {1, 2});
  // 70000 does not fit 16 bits; 70000 - 65536 leaves 4464.
  u16.MutableExtension(VELTRA_Array::uint16)->add_elements(70000);
  // The largest value that fits, which must come through unchanged.
  u16.MutableExtension(VELTRA_Array::uint16)->add_elements(65535);
  Owned a(VELTRA_Array_to_hyArray(u16));
  // The message stores these values wider than the host does, so the array cannot share the
  // storage.
  EXPECT_FALSE(hyIsDataBorrowed(a.get()));
  EXPECT_EQ(static_cast<const std::uint16_t*>(hyGetData(a.get()))[0], 4464);
  EXPECT_EQ(static_cast<const std::uint16_t*>(hyGetData(a.get()))[1], 65535);

  VELTRA_Array i16;
  i16.set_type(VELTRA_Array::INT16);
  set_dims(i16, {1, 1});
  i16.MutableExtension(VELTRA_Array::int16)->add_elements(-2);
  // This is 98304, and its low half 0x8000 is the most negative int16. The imaginary values are
  // narrowed by the same rule as the real ones.
  i16.MutableExtension(VELTRA_Array::int16)->add_imag_elements(0x18000);  // low bits: -32768
  Owned b(VELTRA_Array_to_hyArray(i16));
  ASSERT_TRUE(hyIsComplex(b.get()));
  EXPECT_EQ(static_cast<const std::int16_t*>(hyGetData(b.get()))[0], -2);
  EXPECT_EQ(static_cast<const std::int16_t*>(hyGetImagData(b.get()))[0], -32768);

  VELTRA_Array text;
  text.set_type(VELTRA_Array::CHAR);
  set_dims(text, {1, 2});
  // 65601 - 65536 is 65, the code of 'A'. The euro sign added next fits in 16 bits and stays as it
  // is.
  text.MutableExtension(VELTRA_Array::kychar)->add_elements(65601);
  text.MutableExtension(VELTRA_Array::kychar)->add_elements(0x20AC);
  Owned c(VELTRA_Array_to_hyArray(text));
  EXPECT_EQ(hyGetClassID(c.get()), hyCHAR_CLASS);
  EXPECT_EQ(static_cast<const hyChar*>(hyGetData(c.get()))[0], u'A');
  EXPECT_EQ(static_cast<const hyChar*>(hyGetData(c.get()))[1], u'\u20AC');
}

TEST(VELTRA_Array_to_hyArrayTest, EmptyAndScalarShapes) {
  // No extension at all reads as an empty payload.
  VELTRA_Array bare;
  // Only the type and the shape are set, so the class of the result has to come from the type
  // field.
  bare.set_type(VELTRA_Array::DOUBLE);
  set_dims(bare, {0, 0});
  Owned empty(VELTRA_Array_to_hyArray(bare));
  EXPECT_EQ(hyGetClassID(empty.get()), hyDOUBLE_CLASS);
  EXPECT_EQ(dims_of(empty.get()), (std::vector<std::size_t>{0, 0}));
  EXPECT_FALSE(hyIsComplex(empty.get()));

  // No dimension entries: one element, a 1x1 array.
  // (The messages outlive the arrays, which borrow their storage.)
  const VELTRA_Array one_value = doubles({}, {7.5});
  // The product over no dimensions is 1, so exactly one value is needed. The same message without
  // a value is among the refusals below.
  Owned scalar(VELTRA_Array_to_hyArray(one_value));
  EXPECT_EQ(dims_of(scalar.get()), (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(*static_cast<const double*>(hyGetData(scalar.get())), 7.5);

  // A present but empty imag_elements makes a uint8 array complex.
  VELTRA_Array bytes;
  bytes.set_type(VELTRA_Array::UINT8);
  set_dims(bytes, {0, 3});
  bytes.MutableExtension(VELTRA_Array::uint8)->set_elements("");
  // Setting a byte string to empty still marks it present. A repeated field cannot express that,
  // so only the 8-bit types can be both empty and complex.
  bytes.MutableExtension(VELTRA_Array::uint8)->set_imag_elements("");
  Owned complex_empty(VELTRA_Array_to_hyArray(bytes));
  EXPECT_TRUE(hyIsComplex(complex_empty.get()));
  EXPECT_EQ(dims_of(complex_empty.get()), (std::vector<std::size_t>{0, 3}));

  // Three dimensions are kept.
  const VELTRA_Array four_values = doubles({1, 2, 2}, {1, 2, 3, 4});
  Owned cube(VELTRA_Array_to_hyArray(four_values));
  // The leading dimension of 1 is neither dropped nor merged.
  EXPECT_EQ(dims_of(cube.get()), (std::vector<std::size_t>{1, 2, 2}));
}

TEST(VELTRA_Array_to_hyArrayTest, StructElementsAreElementMajor) {
  VELTRA_Array record;
  record.set_type(VELTRA_Array::STRUCT);
  set_dims(record, {1, 2});
  auto* payload = record.MutableExtension(VELTRA_Array::struct_);
  payload->add_field_names("a");
  payload->add_field_names("b");
  // Slot k * 2 + f is field f of element k, so element 0 gets 1 and 2, and element 1 gets 3 and 4.
  for (double v : {1.0, 2.0, 3.0, 4.0}) *payload->add_elements() = doubles({1, 1}, {v});
  Owned s(VELTRA_Array_to_hyArray(record));
  ASSERT_EQ(hyGetNumberOfFields(s.get()), 2u);
  // Looks values up by element and field name, so the test covers how names are matched to slots
  // and not just the slot order.
  auto value = [&](std::size_t element, const char* field) {
    return *static_cast<const double*>(hyGetData(hyGetField(s.get(), element, field)));
  };
  EXPECT_EQ(value(0, "a"), 1.0);
  EXPECT_EQ(value(0, "b"), 2.0);
  // Reading the slots field by field would give 2 here instead of 3.
  EXPECT_EQ(value(1, "a"), 3.0);
  EXPECT_EQ(value(1, "b"), 4.0);
}

TEST(VELTRA_Array_to_hyArrayTest, SparseArraysCopyValuesAndIndices) {
  // [0 5; 0 0; 7 0] by column: (2,0)=7, (0,1)=5.
  Owned d(VELTRA_Array_to_hyArray(sparse_double({3, 2}, {7, 5}, {2, 0}, {0, 1, 2}, {1, -1})));
  // The message was a temporary that is already gone, so the reads from here on rely on the sparse
  // conversion having copied everything.
  ASSERT_TRUE(hyIsSparse(d.get()));
  EXPECT_EQ(hyGetClassID(d.get()), hyDOUBLE_CLASS);
  EXPECT_TRUE(hyIsComplex(d.get()));
  // The capacity equals the number of values sent, with no spare room.
  EXPECT_EQ(hyGetNzmax(d.get()), 2u);
  EXPECT_EQ(hyGetIr(d.get())[0], 2u);
  EXPECT_EQ(hyGetIr(d.get())[1], 0u);
  // The last column start is the total number of entries.
  EXPECT_EQ(hyGetJc(d.get())[2], 2u);
  EXPECT_EQ(static_cast<const double*>(hyGetData(d.get()))[1], 5.0);
  EXPECT_EQ(static_cast<const double*>(hyGetImagData(d.get()))[1], -1.0);

  VELTRA_Array logical;
  logical.set_type(VELTRA_Array::SPARSE);
  set_dims(logical, {2, 2});
  auto* s = logical.MutableExtension(VELTRA_Array::sparse);
  s->set_type(VELTRA_Array_Sparse::LOGICAL);
  s->MutableExtension(VELTRA_Array_Sparse::logical)->add_elements(true);
  s->add_ir(1);
  // Starts 0, 0, 1 leave column 0 empty and give column 1 the single entry, which is in row 1.
  for (auto j : {0, 0, 1}) s->add_jc(j);
  Owned l(VELTRA_Array_to_hyArray(logical));
  EXPECT_EQ(hyGetClassID(l.get()), hyLOGICAL_CLASS);
  EXPECT_TRUE(hyIsSparse(l.get()));
  EXPECT_TRUE(static_cast<const hyLogical*>(hyGetData(l.get()))[0]);
  EXPECT_EQ(hyGetIr(l.get())[0], 1u);
}

// ----------------------------------------------------------------- refusals

struct RefusalCase {
  std::string name;
  std::function<VELTRA_Array()> make;
  // Compared with the whole of what(), so rewording a message in the converter breaks these cases.
  std::string text;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};
class RefusalTest : public testing::TestWithParam<RefusalCase> {};

// Any exception type other than std::invalid_argument leaves the try block uncaught and fails the
// test as well.
TEST_P(RefusalTest, ThrowsInvalidArgument) {
  const RefusalCase& c = GetParam();
  const VELTRA_Array message = c.make();
  try {
    Owned a(VELTRA_Array_to_hyArray(message));
    ADD_FAILURE() << "converted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), c.text);
  }
}

// Expected wherever a count disagrees with the dimensions, and also when the product of the
// dimensions does not fit.
const std::string kMismatch = "src and dst size mismatch";
// Expected when the counts agree but the indices do not describe a matrix: a row past the last
// one, rows out of order or repeated within a column, or column starts that do not begin at 0,
// that fall, or that do not end at the number of values. Starts 0, 2, 1, 2 fall from 2 to 1.
const std::string kSparseIndex = "sparse index out of range";
// The product of two such dimensions is 2^64, which wraps to 0 in 64 bits.
constexpr std::uint64_t k2to32 = std::uint64_t{1} << 32;

// Copies the elements in without comparing their number to the dimensions.
VELTRA_Array cell_of(std::vector<std::uint64_t> dims, std::vector<VELTRA_Array> elements) {
  VELTRA_Array a;
  a.set_type(VELTRA_Array::CELL);
  set_dims(a, dims);
  auto* p = a.MutableExtension(VELTRA_Array::cell);
  for (auto& e : elements) *p->add_elements() = e;
  return a;
}

// `elements` is the total number of slots, not the number per field: dimensions {1, 2} with two
// names need 4. Each slot is filled with an empty 0x0 double.
VELTRA_Array struct_of(std::vector<std::uint64_t> dims, std::vector<std::string> names,
                       std::size_t elements) {
  VELTRA_Array a;
  a.set_type(VELTRA_Array::STRUCT);
  set_dims(a, dims);
  auto* p = a.MutableExtension(VELTRA_Array::struct_);
  for (auto& n : names) p->add_field_names(n);
  for (std::size_t i = 0; i < elements; ++i) *p->add_elements() = doubles({0, 0}, {});
  return a;
}

// The overflow cases carry no values on purpose. With dimensions 2^32 by 2^32 a wrapped product of
// 0 would match the empty payload and be accepted, so the multiplication itself has to be checked.
// The same holds for struct slots: 2^62 elements with four fields also wrap to 0. A zero dimension
// does not excuse the others, so 0 by 2^32 by 2^32 is refused too.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    testing::Values(
        RefusalCase{"TooFewValues", [] { return doubles({2, 2}, {1, 2, 3}); }, kMismatch},
        RefusalCase{"TooManyValues", [] { return doubles({1, 1}, {1, 2}); }, kMismatch},
        RefusalCase{"TooFewImaginaryValues",
                    [] { return doubles({2, 2}, {1, 2, 3, 4}, {1, 2, 3}); }, kMismatch},
        RefusalCase{"NoDimensionsNoValue", [] { return doubles({}, {}); }, kMismatch},
        RefusalCase{"EmptyImagBytesForOneElement",
                    [] {
                      VELTRA_Array a;
                      a.set_type(VELTRA_Array::UINT8);
                      set_dims(a, {1, 1});
                      // One byte satisfies the 1x1 shape, so the mismatch can only come from the
                      // imaginary part.
                      a.MutableExtension(VELTRA_Array::uint8)->set_elements("x");
                      // Present but empty, so the array counts as complex and its imaginary part
                      // is one byte short.
                      a.MutableExtension(VELTRA_Array::uint8)->set_imag_elements("");
                      return a;
                    },
                    kMismatch},
        RefusalCase{"DimensionProductOverflows",
                    [] { return doubles({k2to32, k2to32}, {}); }, kMismatch},
        RefusalCase{"NonzeroProductOverflowsBesideAZero",
                    [] { return doubles({0, k2to32, k2to32}, {}); }, kMismatch},
        RefusalCase{"HugeCellClaimWithoutElements",
                    [] { return cell_of({k2to32 >> 1, k2to32 >> 1}, {}); }, kMismatch},
        RefusalCase{"CellCountDiffers",
                    [] { return cell_of({1, 2}, {doubles({1, 1}, {1})}); }, kMismatch},
        RefusalCase{"MismatchInsideACell",
                    [] { return cell_of({1, 1}, {doubles({2, 1}, {1})}); }, kMismatch},
        RefusalCase{"StructCountDiffers", [] { return struct_of({1, 2}, {"a", "b"}, 3); },
                    kMismatch},
        RefusalCase{"StructSlotsOverflow",
                    [] { return struct_of({std::uint64_t{1} << 62}, {"a", "b", "c", "d"}, 0); },
                    kMismatch},
        RefusalCase{"DuplicateFieldName", [] { return struct_of({1, 1}, {"a", "a"}, 2); },
                    "duplicate field name"},
        RefusalCase{"CharCountDiffers",
                    [] {
                      VELTRA_Array a;
                      a.set_type(VELTRA_Array::CHAR);
                      set_dims(a, {1, 2});
                      // One code unit where the 1x2 shape needs two.
                      a.MutableExtension(VELTRA_Array::kychar)->add_elements(65);
                      return a;
                    },
                    kMismatch},
        // Dimensions claiming 2^40 elements over one value: refused before
        // the host is asked for an array of that size.
        RefusalCase{"Uint16ClaimsFarMoreThanItHolds",
                    [] {
                      VELTRA_Array a;
                      a.set_type(VELTRA_Array::UINT16);
                      set_dims(a, {std::uint64_t{1} << 20, std::uint64_t{1} << 20});
                      a.MutableExtension(VELTRA_Array::uint16)->add_elements(1);
                      return a;
                    },
                    kMismatch},
        RefusalCase{"CharClaimsFarMoreThanItHolds",
                    [] {
                      VELTRA_Array a;
                      a.set_type(VELTRA_Array::CHAR);
                      set_dims(a, {std::uint64_t{1} << 20, std::uint64_t{1} << 20});
                      a.MutableExtension(VELTRA_Array::kychar)->add_elements(65);
                      return a;
                    },
                    kMismatch},
        RefusalCase{"StructClaimsFarMoreThanItHolds",
                    [] {
                      // The single field makes the slot count equal the element count, 2^40,
                      // against one element in the message.
                      return struct_of({std::uint64_t{1} << 20, std::uint64_t{1} << 20}, {"a"},
                                       1);
                    },
                    kMismatch},
        RefusalCase{"SparseClaimsFarMoreColumnsThanItHolds",
                    [] { return sparse_double({1, std::uint64_t{1} << 40}, {}, {}, {0, 0}); },
                    kMismatch},
        RefusalCase{"Uint16ImaginaryCountDiffers",
                    [] {
                      VELTRA_Array a;
                      a.set_type(VELTRA_Array::UINT16);
                      set_dims(a, {1, 2});
                      // Two real values fit the shape, and only the imaginary part, with one
                      // value, is short.
                      auto* p = a.MutableExtension(VELTRA_Array::uint16);
                      p->add_elements(1);
                      p->add_elements(2);
                      p->add_imag_elements(1);
                      return a;
                    },
                    kMismatch},
        RefusalCase{"SparseRankThree",
                    [] { return sparse_double({1, 1, 1}, {}, {}, {0, 0}); },
                    "sparse rank must be 2"},
        RefusalCase{"SparseRankOne", [] { return sparse_double({1}, {}, {}, {0, 0}); },
                    "sparse rank must be 2"},
        RefusalCase{"SparseRowsUnsortedInAColumn",
                    [] { return sparse_double({3, 3}, {1, 2, 3}, {2, 1, 0}, {0, 3, 3, 3}); }, kSparseIndex},
        RefusalCase{"SparseRowRepeatedInAColumn",
                    [] { return sparse_double({3, 3}, {1, 2, 3}, {2, 2, 0}, {0, 3, 3, 3}); }, kSparseIndex},
        RefusalCase{"SparseRowIndexCountDiffers",
                    [] { return sparse_double({2, 1}, {1, 2}, {0}, {0, 2}); }, kMismatch},
        RefusalCase{"SparseColumnStartCountDiffers",
                    [] { return sparse_double({2, 2}, {1}, {0}, {0, 1}); }, kMismatch},
        RefusalCase{"SparseHugeColumnCount",
                    [] { return sparse_double({1, std::uint64_t{1} << 62}, {}, {}, {0}); },
                    kMismatch},
        RefusalCase{"SparseRowsTimesColumnsOverflow",
                    [] { return sparse_double({k2to32, k2to32}, {}, {}, {0}); }, kMismatch},
        RefusalCase{"SparseImaginaryCountDiffers",
                    [] { return sparse_double({2, 1}, {1, 2}, {0, 1}, {0, 2}, {1}); },
                    kMismatch},
        RefusalCase{"SparseRowIndexPastRows",
                    [] { return sparse_double({2, 1}, {1}, {2}, {0, 1}); }, kSparseIndex},
        RefusalCase{"SparseFirstColumnStartNotZero",
                    [] { return sparse_double({2, 2}, {1}, {0}, {1, 1, 1}); }, kSparseIndex},
        RefusalCase{"SparseColumnStartsDecrease",
                    [] { return sparse_double({2, 3}, {1, 2}, {0, 1}, {0, 2, 1, 2}); },
                    kSparseIndex},
        RefusalCase{"SparseLastColumnStartBelowValueCount",
                    [] { return sparse_double({2, 1}, {1, 2}, {0, 1}, {0, 1}); }, kSparseIndex},
        RefusalCase{"SparseLastColumnStartPastValueCount",
                    [] { return sparse_double({2, 1}, {1}, {0}, {0, 5}); }, kSparseIndex}),
    [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------- input budget

using orv::util::memory::InputBudget;

struct BudgetCase {
  std::string name;
  std::function<VELTRA_Array()> make;
  // What the host allocates at least beside the arrays' overheads: copied
  // element data, slots, field names, sparse indices (borrowed data costs
  // nothing).
  std::size_t data_bytes;
  // Counts the container and each nested value: a cell with two doubles is 3, and a 1x2 struct
  // with two fields is 5.
  std::size_t arrays;  // how many arrays the result is made of
  friend void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }
};
class ProtobufBudgetTest : public testing::TestWithParam<BudgetCase> {};

// A budget of exactly what a conversion charges converts; one byte less
// refuses it with std::invalid_argument and a note that names the budget.
TEST_P(ProtobufBudgetTest, ChargesTheArraysAndRefusesOneByteLess) {
  const VELTRA_Array message = GetParam().make();
  std::size_t needed = 0;
  {
    InputBudget unlimited(SIZE_MAX);
    Owned a(VELTRA_Array_to_hyArray(message));
    needed = unlimited.charged();
  }
  EXPECT_GE(needed, GetParam().data_bytes + GetParam().arrays * InputBudget::array_overhead);
  {
    InputBudget exact(needed);
    EXPECT_NO_THROW(Owned(VELTRA_Array_to_hyArray(message)));
  }
  InputBudget short_by_one(needed - 1, "the test's rule");
  orv::util::text::FailurePath where;
  try {
    Owned a(VELTRA_Array_to_hyArray(message));
    ADD_FAILURE() << "converted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), InputBudget::refusal_text);
  }
  EXPECT_THAT(where.note(), testing::MatchesRegex(".* array of .* needs [0-9]+ bytes; the request's input "
                                                  "budget is [0-9]+ bytes \\(the test's rule\\), of which [0-9]+ are left"));
}

// The logical counterpart of sparse_double. The logical payload is created with the first value,
// so an empty list leaves it absent.
VELTRA_Array sparse_logical(std::vector<std::uint64_t> dims, std::vector<bool> values,
                            std::vector<std::uint64_t> ir, std::vector<std::uint64_t> jc) {
  VELTRA_Array a;
  a.set_type(VELTRA_Array::SPARSE);
  set_dims(a, dims);
  auto* s = a.MutableExtension(VELTRA_Array::sparse);
  s->set_type(VELTRA_Array_Sparse::LOGICAL);
  for (bool v : values) s->MutableExtension(VELTRA_Array_Sparse::logical)->add_elements(v);
  for (auto i : ir) s->add_ir(i);
  for (auto j : jc) s->add_jc(j);
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Classes, ProtobufBudgetTest,
    testing::Values(
        BudgetCase{"BorrowedDouble", [] { return doubles({2, 2}, {1, 2, 3, 4}); }, 0, 1},
        BudgetCase{"BorrowedComplexDouble", [] { return doubles({1, 2}, {1, 2}, {3, 4}); }, 0, 1},
        BudgetCase{"EmptyDouble", [] { return doubles({0, 0}, {}); }, 0, 1},
        BudgetCase{"ThreeDimensions", [] { return doubles({1, 1, 2}, {1, 2}); }, 3 * 8, 1},
        BudgetCase{"CopiedUint16",
                   [] {
                     VELTRA_Array a;
                     a.set_type(VELTRA_Array::UINT16);
                     set_dims(a, {1, 3});
                     for (int i = 0; i < 3; ++i) a.MutableExtension(VELTRA_Array::uint16)->add_elements(i);
                     return a;
                   },
                   6, 1},
        BudgetCase{"CopiedComplexInt16",
                   [] {
                     VELTRA_Array a;
                     a.set_type(VELTRA_Array::INT16);
                     set_dims(a, {1, 1});
                     a.MutableExtension(VELTRA_Array::int16)->add_elements(1);
                     a.MutableExtension(VELTRA_Array::int16)->add_imag_elements(2);
                     return a;
                   },
                   4, 1},
        BudgetCase{"Char",
                   [] {
                     VELTRA_Array a;
                     a.set_type(VELTRA_Array::CHAR);
                     set_dims(a, {1, 4});
                     for (char c : std::string("abcd")) a.MutableExtension(VELTRA_Array::kychar)->add_elements(c);
                     return a;
                   },
                   8, 1},
        BudgetCase{"CellCopiesBorrowedElements",
                   [] { return cell_of({1, 2}, {doubles({1, 3}, {1, 2, 3}), doubles({1, 1}, {4}, {5})}); },
                   2 * 8 + 24 + 16, 3},
        BudgetCase{"Struct", [] { return struct_of({1, 2}, {"a", "bb"}, 4); }, 4 * 8 + 2 + 3, 5},
        BudgetCase{"SparseDouble", [] { return sparse_double({3, 2}, {1, 2}, {0, 2}, {0, 1, 2}); },
                   2 * 8 + 2 * 8 + 3 * 8, 1},
        BudgetCase{"SparseComplexDouble",
                   [] { return sparse_double({3, 1}, {1}, {2}, {0, 1}, {7}); }, 16 + 8 + 2 * 8, 1},
        BudgetCase{"SparseLogical", [] { return sparse_logical({2, 2}, {true}, {1}, {0, 0, 1}); },
                   1 + 8 + 3 * 8, 1}),
    [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------- out of memory

// Every creation of a nested value fails in turn; each failure is
// std::bad_alloc, and whatever was built before it is freed (the leak
// checker of the sanitizer build watches).
TEST(VELTRA_Array_to_hyArrayTest, OutOfMemoryAtEveryCreationFreesWhatWasBuilt) {
  // Starts without elements; the two added below fill the two slots that one element with two
  // fields needs.
  VELTRA_Array record = struct_of({1, 1}, {"a", "b"}, 0);
  auto* fields = record.MutableExtension(VELTRA_Array::struct_);
  *fields->add_elements() = cell_of({1, 2}, {doubles({1, 1}, {1}), doubles({0, 0}, {})});
  *fields->add_elements() = sparse_double({2, 1}, {3}, {1}, {0, 1});
  const VELTRA_Array message = cell_of({1, 1}, {record});

  std::size_t successes = 0;
  // The loop has no limit of its own. It ends with the first conversion that succeeds, so
  // `successes` then equals the number of rounds that failed.
  for (;; ++successes) {
    // Round 0 makes the first creation fail, round 1 the second, and so on. The object lives for
    // one round, so each round starts counting afresh.
    hyarray::testing::ScopedCreationFailure failure(successes);
    try {
      Owned a(VELTRA_Array_to_hyArray(message));
      break;
    } catch (const std::bad_alloc&) {
    }
  }
  // A lower bound, so additional creations inside the converter do not break the test. It also
  // shows that the failures really took effect, since otherwise the loop would end in round 0.
  EXPECT_GE(successes, 6u);  // cell, struct, cell, double + its copy, empty, sparse
}

// Where a failure is inside the array, as the calling thread's FailurePath
// records it: the fields of the message down to the value, and what the
// dimensions needed there.
TEST(VELTRA_Array_to_hyArrayTest, RecordsWhereInsideTheArrayItFailed) {
  VELTRA_Array inner;
  inner.set_type(VELTRA_Array::STRUCT);
  set_dims(inner, {1, 2});
  auto* fields = inner.MutableExtension(VELTRA_Array::struct_);
  fields->add_field_names("a");
  fields->add_field_names("b");
  // Fills slots 0 to 2 of the four that two elements with two fields need. The faulty value added
  // next is slot 3, that is 1 * 2 + 1.
  for (int i = 0; i < 3; ++i) *fields->add_elements() = doubles({1, 1}, {1});
  *fields->add_elements() = doubles({2, 2}, {1, 2, 3});  // field b of element 1
  VELTRA_Array outer;
  outer.set_type(VELTRA_Array::CELL);
  // Element 0 is valid and element 1 is the struct, so the path has to show an index other than 0
  // at both levels.
  set_dims(outer, {1, 2});
  *outer.MutableExtension(VELTRA_Array::cell)->add_elements() = doubles({1, 1}, {1});
  *outer.MutableExtension(VELTRA_Array::cell)->add_elements() = inner;

  orv::util::text::FailurePath where;
  EXPECT_THROW(Owned(VELTRA_Array_to_hyArray(outer)), std::invalid_argument);
  // The struct index is the flat slot number, not a pair of element and field.
  EXPECT_EQ(where.path(), ".cell.elements[1].struct_.elements[3].kydouble.elements");
  // The shape 2x2 needs 4 values and the payload has 3.
  EXPECT_EQ(where.note(), "kydouble.elements holds 3 where 4 are needed");

  where.clear();
  *outer.MutableExtension(VELTRA_Array::cell)->add_elements() = doubles({1, 1}, {1});
  EXPECT_THROW(Owned(VELTRA_Array_to_hyArray(outer)), std::invalid_argument);
  // The faulty struct is still element 1, yet the path stops at the cell's own list. The number of
  // elements is therefore checked before any of them is converted.
  EXPECT_EQ(where.path(), ".cell.elements");
  EXPECT_EQ(where.note(), "cell.elements holds 3 where 2 are needed");
}

}  // namespace
