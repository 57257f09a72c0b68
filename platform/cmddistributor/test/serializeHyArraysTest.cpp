/*
 * Writes host arrays to bytes with serializeHyArrays, reads them back with deserializeHyArrays and
 * checks that nothing is lost. A recursive comparison names the first place where two arrays
 * differ, so a failed test prints a path rather than a bare mismatch. Small builders supply dense
 * and sparse inputs with recognisable contents to the parameterized round trip. Two further tests
 * cover data that the array doesn't own and byte sequences that must be refused.
 */
#include "cmddistributor/detail/serializeHyArrays.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include "HostTestSupport.hpp"

namespace {

using cmddistributor::detail::deserializeHyArrays;
using cmddistributor::detail::serializeHyArrays;
using cmddistributor::detail::SerializedHyArrays;
using host_test::owned;

// Empty when `a` and `b` hold the same class, shape, data and elements;
// else where they differ.
std::string difference(const hyArray* a, const hyArray* b, const std::string& where = "array") {
  // Unset slots reach this function as null, so two nulls count as equal and one null is a
  // difference. Later lines may then read both arrays freely.
  if ((a == nullptr) != (b == nullptr)) return where + ": null vs set";
  if (a == nullptr) return "";
  if (hyGetClassID(a) != hyGetClassID(b)) return where + ": class";
  if (hyIsComplex(a) != hyIsComplex(b) || hyIsSparse(a) != hyIsSparse(b)) return where + ": flags";
  const std::vector<std::size_t> da(hyGetDimensions(a), hyGetDimensions(a) + hyGetNumberOfDimensions(a));
  const std::vector<std::size_t> db(hyGetDimensions(b), hyGetDimensions(b) + hyGetNumberOfDimensions(b));
  if (da != db) return where + ": dimensions";
  // For a function handle this compares the function name and for a class object its class name.
  // Those kinds have no element data, so the byte comparison at the end adds nothing for them.
  if (std::strcmp(hyGetClassName(a), hyGetClassName(b)) != 0) return where + ": class name";
  const std::size_t size = hyGetElementSize(a);
  const auto same_bytes = [](const void* x, const void* y, std::size_t n) {
    // The zero test comes first because memcmp must not be given null pointers, even for a length
    // of 0.
    return n == 0 || std::memcmp(x, y, n) == 0;
  };
  if (hyIsSparse(a)) {
    const std::size_t n = hyGetN(a);
    // The last column start is the number of stored values. Room beyond it is not compared, so
    // arrays that differ only in spare capacity count as equal.
    const std::size_t nnz = hyGetJc(a)[n];
    // The column starts must be compared first: nnz comes from a alone, and only equal starts show
    // that b stores as many values before its row indices and data are read.
    if (!same_bytes(hyGetJc(a), hyGetJc(b), (n + 1) * sizeof(hyIndex)) ||
        !same_bytes(hyGetIr(a), hyGetIr(b), nnz * sizeof(hyIndex)) ||
        !same_bytes(hyGetData(a), hyGetData(b), nnz * size) ||
        (hyIsComplex(a) && !same_bytes(hyGetImagData(a), hyGetImagData(b), nnz * size))) {
      return where + ": sparse data";
    }
    return "";
  }
  if (hyGetClassID(a) == hyCELL_CLASS || hyGetClassID(a) == hySTRUCT_CLASS) {
    // A cell counts as having one field, so the loop below serves both kinds. A 1x2 struct with
    // two fields has 2 * 2 = 4 slots.
    const std::size_t fields = hyGetClassID(a) == hySTRUCT_CLASS ? hyGetNumberOfFields(a) : 1;
    if (hyGetClassID(a) == hySTRUCT_CLASS) {
      if (fields != hyGetNumberOfFields(b)) return where + ": field count";
      for (std::size_t k = 0; k < fields; ++k) {
        if (std::string(hyGetFieldNameByNumber(a, k)) != hyGetFieldNameByNumber(b, k)) {
          return where + ": field name";
        }
      }
    }
    for (std::size_t i = 0; i < hyGetNumberOfElements(a) * fields; ++i) {
      // The path grows with each level: a difference in the text inside the nested cell in slot 3
      // is reported under "array{3}{0}".
      auto d = difference(hyGetCell(a, i), hyGetCell(b, i), where + "{" + std::to_string(i) + "}");
      if (!d.empty()) return d;
    }
    return "";
  }
  const std::size_t bytes = hyGetNumberOfElements(a) * size;
  if (!same_bytes(hyGetData(a), hyGetData(b), bytes) ||
      (hyIsComplex(a) && !same_bytes(hyGetImagData(a), hyGetImagData(b), bytes))) {
    return where + ": data";
  }
  return "";
}

// Fills the real (and imaginary) bytes of a dense array with a pattern.
hyArray* patterned(hyArray* a) {
  const std::size_t bytes = hyGetNumberOfElements(a) * hyGetElementSize(a);
  auto* re = static_cast<unsigned char*>(hyGetData(a));
  // Values wrap modulo 256. The real bytes run 1, 8, 15 and the imaginary ones 2, 5, 8, so swapped
  // or shifted buffers show up.
  for (std::size_t i = 0; i < bytes; ++i) re[i] = static_cast<unsigned char>(i * 7 + 1);
  if (auto* im = static_cast<unsigned char*>(hyGetImagData(a))) {
    for (std::size_t i = 0; i < bytes; ++i) im[i] = static_cast<unsigned char>(i * 3 + 2);
  }
  return a;
}

hyArray* sparse_example(bool logical) {
  // 3x4 with values at (0,0), (2,1), (1,3); room for 6.
  hyArray* a = logical ? hyCreateSparseLogicalMatrix(3, 4, 6) : hyCreateSparse(3, 4, 6, hyCOMPLEX);
  hyIndex* jc = hyGetJc(a);
  hyIndex* ir = hyGetIr(a);
  // Column k owns the entries from starts[k] up to starts[k + 1]. Column 2 runs from 2 to 2 and is
  // therefore empty, while column 3 holds entry 2, in row 1.
  const hyIndex starts[] = {0, 1, 2, 2, 3};
  const hyIndex rows[] = {0, 2, 1};
  std::memcpy(jc, starts, sizeof starts);
  std::memcpy(ir, rows, sizeof rows);
  if (logical) {
    auto* v = static_cast<hyLogical*>(hyGetData(a));
    v[0] = v[1] = v[2] = true;
  } else {
    auto* re = static_cast<double*>(hyGetData(a));
    auto* im = static_cast<double*>(hyGetImagData(a));
    for (int k = 0; k < 3; ++k) {
      re[k] = k + 0.5;
      im[k] = -k;
    }
  }
  return a;
}

// Holds a factory instead of an array, so the array is built when the test runs and that test owns
// it.
struct RoundTripCase {
  std::string name;
  std::function<hyArray*()> make;  // may return null: a null entry
  friend void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }
};
class RoundTripTest : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripTest, ReadsBackEqualArrays) {
  // The helper owned() would throw on null, which is a valid input here, so the result is wrapped
  // directly.
  matrix::array_ptr original = matrix::from_veltra(GetParam().make());
  // A second array after the one under test shows that reading the first stops exactly at its end.
  matrix::array_ptr other = host_test::scalar(5);
  const hyArray* list[] = {original.get(), other.get()};
  const SerializedHyArrays s = serializeHyArrays(list);
  const auto back = deserializeHyArrays(s);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(difference(original.get(), back[0].get()), "");
  EXPECT_EQ(difference(other.get(), back[1].get()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoundTripTest,
    testing::Values(
        RoundTripCase{"Null", [] { return nullptr; }},
        RoundTripCase{"DoubleMatrix", [] { return patterned(hyCreateDoubleMatrix(2, 3, hyREAL)); }},
        RoundTripCase{"EmptyDouble", [] { return hyCreateDoubleMatrix(0, 0, hyREAL); }},
        RoundTripCase{"ComplexSingle",
                      [] { return patterned(hyCreateNumericMatrix(3, 1, hySINGLE_CLASS, hyCOMPLEX)); }},
        RoundTripCase{"Int16ThreeDimensions",
                      [] {
                        const std::size_t dims[] = {2, 3, 4};
                        return patterned(hyCreateNumericArray(3, dims, hyINT16_CLASS, hyREAL));
                      }},
        RoundTripCase{"Logical", [] { return hyCreateLogicalScalar(true); }},
        RoundTripCase{"Text", [] { return hyCreateString("h\xC3\xA9llo"); }},
        RoundTripCase{"SparseComplexDouble", [] { return sparse_example(false); }},
        RoundTripCase{"SparseLogical", [] { return sparse_example(true); }},
        RoundTripCase{"CellWithUnsetAndNestedCell",
                      [] {
                        hyArray* inner = hyCreateCellMatrix(1, 1);
                        hySetCell(inner, 0, hyCreateString("deep"));
                        hyArray* cell = hyCreateCellMatrix(2, 2);
                        hySetCell(cell, 0, hyCreateDoubleScalar(1));
                        // Slots 1 and 2 stay unset and must come back as null. The cell now owns
                        // inner.
                        hySetCell(cell, 3, inner);
                        return cell;
                      }},
        RoundTripCase{"StructOneByTwo",
                      [] {
                        const char* names[] = {"a", "bee"};
                        hyArray* s = hyCreateStructMatrix(1, 2, 2, names);
                        hySetFieldByNumber(s, 0, 0, hyCreateDoubleScalar(1));
                        // Element 1, field 1 is slot 1 * 2 + 1 = 3; slots 1 and 2 remain unset.
                        hySetFieldByNumber(s, 1, 1, hyCreateString("x"));
                        return s;
                      }},
        RoundTripCase{"FunctionHandle", [] { return hyCreateFunctionHandle("sin"); }},
        RoundTripCase{"ClassObject", [] { return hyCreateClassObject("containers.Map"); }},
        RoundTripCase{"Opaque", [] { return hyCreateOpaque(); }}),
    [](const auto& info) { return info.param.name; });

TEST(SerializeHyArraysTest, CopiesBorrowedData) {
  double data[] = {1, 2, 3, 4};
  matrix::array_ptr borrowing = owned(hyCreateDoubleMatrix(0, 0, hyREAL));
  // Borrowing is accepted only while the array has no elements, so the 2x2 shape is set
  // afterwards. That shape is still pending when the array is serialized.
  ASSERT_TRUE(hySetBorrowedData(borrowing.get(), data));
  const std::size_t dims[] = {2, 2};
  ASSERT_TRUE(borrowing->set_dimensions(dims, 2));
  const hyArray* list[] = {borrowing.get()};
  const auto back = deserializeHyArrays(serializeHyArrays(list));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_FALSE(hyIsDataBorrowed(back[0].get()));
  EXPECT_EQ(difference(borrowing.get(), back[0].get()), "");
}

TEST(SerializeHyArraysTest, RefusesEveryTruncationAndAlteredHeaderOrTail) {
  matrix::array_ptr cell = matrix::from_veltra(hyCreateCellMatrix(1, 3));
  hySetCell(cell.get(), 0, sparse_example(false));
  const char* names[] = {"f"};
  // The cell mixes sparse, struct and function handle entries, so the cuts below fall inside
  // several kinds of content.
  hyArray* s = hyCreateStructMatrix(1, 1, 1, names);
  hySetFieldByNumber(s, 0, 0, patterned(hyCreateNumericMatrix(2, 2, hyUINT8_CLASS, hyREAL)));
  hySetCell(cell.get(), 1, s);
  hySetCell(cell.get(), 2, hyCreateFunctionHandle("f"));
  const hyArray* list[] = {cell.get()};
  const SerializedHyArrays whole = serializeHyArrays(list);
  // Starts at 0, so the empty sequence is tried too, and stops one byte short of the whole.
  for (std::size_t cut = 0; cut < whole.bytes.size(); ++cut) {
    SerializedHyArrays part{std::vector<std::byte>(whole.bytes.begin(), whole.bytes.begin() + cut)};
    EXPECT_THROW(deserializeHyArrays(part), std::invalid_argument) << "cut at " << cut;
  }
  SerializedHyArrays longer = whole;
  // A surplus byte must be refused even though a complete list precedes it.
  longer.bytes.push_back(std::byte{0});
  EXPECT_THROW(deserializeHyArrays(longer), std::invalid_argument);
  SerializedHyArrays wrong_header = whole;
  wrong_header.bytes[0] = std::byte{'X'};
  EXPECT_THROW(deserializeHyArrays(wrong_header), std::invalid_argument);
}

}  // namespace
