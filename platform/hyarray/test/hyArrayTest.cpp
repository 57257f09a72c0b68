/*
 * Tests the hyArray C functions and the few member functions beside them: creation, copying,
 * containers, borrowed buffers, reshaping and sparse storage. Arrays are mostly held in an Owned
 * pointer, and a raw pointer is passed on where a container takes ownership. Wide input ranges are
 * written as parameter tables with one shared test body. Many checks on ownership have no
 * assertion of their own: a leak, a double free or a read of freed memory appears only when the
 * tests run under the sanitizers.
 */
#include "hyarray/hyArray.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "hyarray/hyArrayTesting.hpp"

// Huge requests must come back as null from the sanitizers' allocators too,
// as they do from the system's.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  // The sanitizer runtime finds this function by its unmangled name, which is why it needs C
  // linkage and default visibility.
  return "allocator_may_return_null=1";
}
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

// Lets unique_ptr free arrays through hyDestroyArray, which is the counterpart of the hyCreate
// functions; a plain delete would bypass it.
struct Destroy {
  void operator()(hyArray* a) const noexcept { hyDestroyArray(a); }
};
using Owned = std::unique_ptr<hyArray, Destroy>;

// The two pointers select the iterator range constructor of the vector, so this copies the
// dimensions out and the result stays valid after the array changes or dies.
std::vector<std::size_t> dims_of(const hyArray* a) {
  return {hyGetDimensions(a), hyGetDimensions(a) + hyGetNumberOfDimensions(a)};
}

// With zero bytes the loop does not run and the answer is true, so arrays without elements pass.
bool all_zero(const void* p, std::size_t bytes) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < bytes; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// ------------------------------------------------------------------ creation

struct CreateCase {
  std::string name;
  std::vector<std::size_t> dims;
  hyClassID class_id;
  hyComplexity complexity;
  // Kept apart from dims because creation adjusts short lists: no dimensions become 1x1 and {4}
  // becomes 4x1, while a trailing 1 as in {2, 3, 1} stays.
  std::vector<std::size_t> expected_dims;
  std::size_t elements;
  // Size of one element in one part: a complex single counts 4 bytes, not 8, because the real and
  // imaginary values lie in separate buffers.
  std::size_t element_size;
  friend void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }
};
class CreateNumericTest : public testing::TestWithParam<CreateCase> {};

TEST_P(CreateNumericTest, GivesZeroedBuffersOfTheShape) {
  const CreateCase& c = GetParam();
  Owned a(hyCreateNumericArray(c.dims.size(), c.dims.data(), c.class_id, c.complexity));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(hyGetClassID(a.get()), c.class_id);
  EXPECT_EQ(dims_of(a.get()), c.expected_dims);
  EXPECT_EQ(hyGetNumberOfElements(a.get()), c.elements);
  EXPECT_EQ(a->get_number_of_contained_elements(), c.elements);
  EXPECT_EQ(hyGetElementSize(a.get()), c.element_size);
  EXPECT_EQ(hyGetM(a.get()), c.expected_dims[0]);
  EXPECT_FALSE(hyIsSparse(a.get()));
  EXPECT_FALSE(hyIsDataBorrowed(a.get()));
  EXPECT_FALSE(a->has_opaque_dimensions());
  EXPECT_EQ(hyGetArrayScope(a.get()), 0);
  // This holds for zero elements as well: the 0x0 and 3x0x5 cases still expect a non-null data
  // pointer, and a complex 0x0 array has both buffers.
  ASSERT_NE(hyGetData(a.get()), nullptr);
  EXPECT_TRUE(all_zero(hyGetData(a.get()), c.elements * c.element_size));
  EXPECT_EQ(hyIsComplex(a.get()), c.complexity == hyCOMPLEX);
  if (c.complexity == hyCOMPLEX) {
    ASSERT_NE(hyGetImagData(a.get()), nullptr);
    EXPECT_TRUE(all_zero(hyGetImagData(a.get()), c.elements * c.element_size));
  } else {
    EXPECT_EQ(hyGetImagData(a.get()), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateNumericTest,
    testing::Values(
        CreateCase{"Double2x3", {2, 3}, hyDOUBLE_CLASS, hyREAL, {2, 3}, 6, 8},
        CreateCase{"ComplexSingle", {4, 1}, hySINGLE_CLASS, hyCOMPLEX, {4, 1}, 4, 4},
        CreateCase{"EmptyComplexKeepsBothBuffers", {0, 0}, hyDOUBLE_CLASS, hyCOMPLEX, {0, 0}, 0, 8},
        CreateCase{"Int8", {3, 3}, hyINT8_CLASS, hyREAL, {3, 3}, 9, 1},
        CreateCase{"Uint16", {1, 2}, hyUINT16_CLASS, hyREAL, {1, 2}, 2, 2},
        CreateCase{"Int64ThreeDims", {2, 2, 2}, hyINT64_CLASS, hyREAL, {2, 2, 2}, 8, 8},
        CreateCase{"Logical", {2, 2}, hyLOGICAL_CLASS, hyREAL, {2, 2}, 4, 1},
        CreateCase{"Char", {1, 5}, hyCHAR_CLASS, hyREAL, {1, 5}, 5, 2},
        CreateCase{"NoDimsIsScalar", {}, hyDOUBLE_CLASS, hyREAL, {1, 1}, 1, 8},
        CreateCase{"OneDimIsColumn", {4}, hyUINT32_CLASS, hyREAL, {4, 1}, 4, 4},
        CreateCase{"TrailingOnesKept", {2, 3, 1}, hyDOUBLE_CLASS, hyREAL, {2, 3, 1}, 6, 8},
        CreateCase{"ZeroDimInMiddle", {3, 0, 5}, hyUINT64_CLASS, hyREAL, {3, 0, 5}, 0, 8}),
    [](const auto& info) { return info.param.name; });

struct RefusedCase {
  std::string name;
  std::vector<std::size_t> dims;
  hyClassID class_id;
  hyComplexity complexity;
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};
class RefusedCreateTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedCreateTest, ReturnsNull) {
  const RefusedCase& c = GetParam();
  EXPECT_EQ(hyCreateNumericArray(c.dims.size(), c.dims.data(), c.class_id, c.complexity), nullptr);
}

constexpr std::size_t kMax = SIZE_MAX;
// The sizes assume a 64-bit size_t. 2^32 * 2^32 wraps to exactly 0, so a check that only looks at
// the product would miss it. With {0, 2^40, 2^40} the count is 0, yet the other two dimensions
// alone overflow and the request is refused. 2^61 doubles need 2^64 bytes, as do 2^62 int32 values
// for one part. 2^59 doubles need 2^62 bytes, which fits the type, so there the allocation itself
// has to fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCreateTest,
    testing::Values(
        RefusedCase{"ElementCountOverflows", {kMax / 2, 3}, hyDOUBLE_CLASS, hyREAL},
        RefusedCase{"ElementCountOverflowsExactly", {std::size_t{1} << 32, std::size_t{1} << 32},
                    hyUINT8_CLASS, hyREAL},
        RefusedCase{"PartialProductOverflowsBesideZero",
                    {0, std::size_t{1} << 40, std::size_t{1} << 40}, hyDOUBLE_CLASS, hyREAL},
        RefusedCase{"ByteCountOverflows", {std::size_t{1} << 61, 1}, hyDOUBLE_CLASS, hyREAL},
        RefusedCase{"ImaginaryByteCountOverflows", {std::size_t{1} << 62, 1}, hyINT32_CLASS,
                    hyCOMPLEX},
        RefusedCase{"OutOfMemory", {std::size_t{1} << 59, 1}, hyDOUBLE_CLASS, hyREAL},
        RefusedCase{"ComplexLogical", {1, 1}, hyLOGICAL_CLASS, hyCOMPLEX},
        RefusedCase{"ComplexChar", {1, 1}, hyCHAR_CLASS, hyCOMPLEX},
        RefusedCase{"CellClass", {1, 1}, hyCELL_CLASS, hyREAL},
        RefusedCase{"FunctionClass", {1, 1}, hyFUNCTION_CLASS, hyREAL},
        RefusedCase{"UnknownClass", {1, 1}, static_cast<hyClassID>(42), hyREAL}),
    [](const auto& info) { return info.param.name; });

TEST(CreateTest, RefusesOverflowForEveryShape) {
  const std::size_t big[2] = {kMax, 2};
  EXPECT_EQ(hyCreateCellArray(2, big), nullptr);
  EXPECT_EQ(hyCreateCharArray(2, big), nullptr);
  const char* names[] = {"a", "b"};
  // kMax / 2 + 1 is 2^63 elements. The element count alone still fits, and only the multiplication
  // by the 2 fields reaches 2^64 slots.
  EXPECT_EQ(hyCreateStructMatrix(kMax / 2 + 1, 1, 2, names), nullptr);  // slots overflow
  EXPECT_EQ(hyCreateSparse(kMax, 2, 1, hyREAL), nullptr);                // m * n overflows
  EXPECT_EQ(hyCreateSparse(0, kMax, 1, hyREAL), nullptr);                // n + 1 overflows
  EXPECT_EQ(hyCreateSparse(2, 2, kMax / 4, hyREAL), nullptr);            // nzmax bytes
}

// Blocks of several MiB take another allocation path (huge pages).
TEST(CreateTest, LargeArraysAreZeroedAndCopiesKeepTheirData) {
  const std::size_t n = 3 * 1024 * 1024 + 5;  // 24 MiB of doubles, not a whole number of pages
  Owned a(hyCreateDoubleMatrix(n, 1, hyCOMPLEX));
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(all_zero(hyGetData(a.get()), n * sizeof(double)));
  EXPECT_TRUE(all_zero(hyGetImagData(a.get()), n * sizeof(double)));
  auto* re = static_cast<double*>(hyGetData(a.get()));
  for (std::size_t i = 0; i < n; ++i) re[i] = static_cast<double>(i);
  Owned copy(hyDuplicateArray(a.get()));
  ASSERT_NE(copy, nullptr);
  // Written after the copy was made, so copied[0] still being 0 proves that the two arrays do not
  // share their real data.
  re[0] = -1;
  const auto* copied = static_cast<const double*>(hyGetData(copy.get()));
  EXPECT_EQ(copied[0], 0.0);
  // The buffer is 24 MiB plus 40 bytes. The last element lies in that short tail, which a copy
  // made in whole pages would drop.
  EXPECT_EQ(copied[n - 1], static_cast<double>(n - 1));
  EXPECT_TRUE(all_zero(hyGetImagData(copy.get()), n * sizeof(double)));
}

TEST(CreateTest, ScalarsMatricesAndStrings) {
  Owned d(hyCreateDoubleScalar(2.5));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(*static_cast<double*>(hyGetData(d.get())), 2.5);
  EXPECT_EQ(dims_of(d.get()), (std::vector<std::size_t>{1, 1}));

  Owned t(hyCreateLogicalScalar(true));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(hyGetClassID(t.get()), hyLOGICAL_CLASS);
  EXPECT_TRUE(*static_cast<hyLogical*>(hyGetData(t.get())));

  Owned m(hyCreateDoubleMatrix(3, 4, hyCOMPLEX));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(hyGetN(m.get()), 4u);
  EXPECT_TRUE(hyIsComplex(m.get()));

  // "h", e-acute, "!", then U+1F600 as a surrogate pair.
  Owned s(hyCreateString("h\xC3\xA9!\xF0\x9F\x98\x80"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(hyGetClassID(s.get()), hyCHAR_CLASS);
  // Three characters take one unit each and the last one takes two, so the row has 3 + 2 = 5
  // columns.
  EXPECT_EQ(dims_of(s.get()), (std::vector<std::size_t>{1, 5}));
  const std::u16string units(static_cast<const hyChar*>(hyGetData(s.get())), 5);
  EXPECT_EQ(units, u"h\u00e9!\U0001F600");

  Owned empty(hyCreateString(""));
  ASSERT_NE(empty, nullptr);
  // Empty text is a row without columns, 1x0 and not 0x0, and is a real array; only a null pointer
  // gives null.
  EXPECT_EQ(dims_of(empty.get()), (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(hyCreateString(nullptr), nullptr);
}

TEST(CreateTest, HyGetNMultipliesTrailingDimensions) {
  const std::size_t dims[] = {2, 3, 4};
  Owned a(hyCreateNumericArray(3, dims, hyDOUBLE_CLASS, hyREAL));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(hyGetM(a.get()), 2u);
  // hyGetN folds the dimensions after the first into one: 3 * 4 = 12 columns, which keeps M * N
  // equal to the 24 elements.
  EXPECT_EQ(hyGetN(a.get()), 12u);
  EXPECT_EQ(hyGetNumberOfElements(a.get()), 24u);
}

TEST(CreateTest, ValuelessClassesCarryTheirNames) {
  Owned f(hyCreateFunctionHandle("sin"));
  Owned o(hyCreateOpaque());
  Owned c(hyCreateClassObject("containers.Map"));
  ASSERT_TRUE(f && o && c);
  EXPECT_EQ(hyGetClassID(f.get()), hyFUNCTION_CLASS);
  EXPECT_EQ(hyGetClassID(o.get()), hyOPAQUE_CLASS);
  EXPECT_EQ(hyGetClassID(c.get()), hyOBJECT_CLASS);
  // For handles and class objects hyGetClassName returns the name given at creation. The class
  // itself is told by hyGetClassID.
  EXPECT_STREQ(hyGetClassName(f.get()), "sin");
  EXPECT_STREQ(hyGetClassName(o.get()), "opaque");
  EXPECT_STREQ(hyGetClassName(c.get()), "containers.Map");
  // These arrays are 1x1 but hold no values, so the data pointer is null and the element size is
  // 0. Code that assumes 1x1 means one readable element would go wrong here.
  EXPECT_EQ(hyGetData(f.get()), nullptr);
  EXPECT_EQ(hyGetElementSize(c.get()), 0u);
  EXPECT_EQ(dims_of(o.get()), (std::vector<std::size_t>{1, 1}));
  Owned copy(hyDuplicateArray(c.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(hyGetClassName(copy.get()), "containers.Map");
}

TEST(CreateTest, ClassNames) {
  EXPECT_STREQ(hyGetClassNameOf(hyDOUBLE_CLASS), "double");
  EXPECT_STREQ(hyGetClassNameOf(hyUINT64_CLASS), "uint64");
  EXPECT_STREQ(hyGetClassNameOf(hySTRUCT_CLASS), "struct");
  // Ids outside the enumeration, like a null array, get the text "unknown" and not a null pointer,
  // so the result can be used as a string directly.
  EXPECT_STREQ(hyGetClassNameOf(static_cast<hyClassID>(99)), "unknown");
  EXPECT_STREQ(hyGetClassName(nullptr), "unknown");
}

TEST(CreateTest, NullArrayReadsAsNothing) {
  EXPECT_EQ(hyGetClassID(nullptr), hyUNKNOWN_CLASS);
  EXPECT_EQ(hyGetNumberOfDimensions(nullptr), 0u);
  EXPECT_EQ(hyGetDimensions(nullptr), nullptr);
  EXPECT_EQ(hyGetNumberOfElements(nullptr), 0u);
  EXPECT_EQ(hyGetData(nullptr), nullptr);
  EXPECT_EQ(hyGetCell(nullptr, 0), nullptr);
  EXPECT_FALSE(hyIsComplex(nullptr));
  // Nothing to assert: the call only has to return without touching the null pointer.
  hyDestroyArray(nullptr);
}

// The switch makes exactly the creations after the allowed ones fail, also
// in the middle of a deep copy, which then frees what it had built.
TEST(CreationFailureTest, FailsAfterTheAllowedCreations) {
  Owned cell(hyCreateCellMatrix(1, 3));
  ASSERT_NE(cell, nullptr);
  // Each new scalar passes into the cell, so the cell alone has to free it.
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(hySetCell(cell.get(), i, hyCreateDoubleScalar(1)));
  {
    hyarray::testing::ScopedCreationFailure fail_after(2);
    EXPECT_EQ(hyDuplicateArray(cell.get()), nullptr);  // copy, element 1, then element 2 fails
    // The allowance is used up and stays so until the scope ends, so even a single scalar fails
    // here.
    EXPECT_EQ(hyCreateDoubleScalar(1), nullptr);
  }
  // Leaving the scope lifts the failure, and the same copy now succeeds. It also shows that the
  // failed attempt left the source cell usable.
  Owned copy(hyDuplicateArray(cell.get()));
  EXPECT_NE(copy, nullptr);
  {
    hyarray::testing::ScopedCreationFailure fail_after(1);
    Owned first(hyCreateOpaque());
    EXPECT_NE(first, nullptr);
    // A shared-data copy counts as a creation too, although it allocates no new element buffer.
    // The opaque array has already taken the one that was allowed.
    EXPECT_EQ(hyCreateSharedDataCopy(first.get()), nullptr);
  }
}

// ------------------------------------------------------- shared-data copies

class SharedCopyTest : public testing::TestWithParam<bool> {};

TEST_P(SharedCopyTest, DataLivesUntilTheLastHolderGoes) {
  // Selects which holder is destroyed first, because the data must not depend on the origin
  // outliving its copies, nor the other way round.
  const bool origin_first = GetParam();
  Owned origin(hyCreateDoubleMatrix(2, 2, hyCOMPLEX));
  ASSERT_NE(origin, nullptr);
  auto* re = static_cast<double*>(hyGetData(origin.get()));
  auto* im = static_cast<double*>(hyGetImagData(origin.get()));
  for (int i = 0; i < 4; ++i) {
    re[i] = i;
    im[i] = -i;
  }
  Owned copy(hyCreateSharedDataCopy(origin.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(hyGetData(copy.get()), re);
  EXPECT_EQ(hyGetImagData(copy.get()), im);
  EXPECT_TRUE(hyIsComplex(copy.get()));
  EXPECT_EQ(dims_of(copy.get()), dims_of(origin.get()));

  // References only pick the order; the arrays stay owned by origin and copy, so the survivor is
  // freed at the end of the test.
  Owned& first = origin_first ? origin : copy;
  Owned& survivor = origin_first ? copy : origin;
  first.reset();
  // Read again through the survivor after the other holder is gone. If the first destruction had
  // freed the buffers, AddressSanitizer would report these reads.
  const auto* data = static_cast<const double*>(hyGetData(survivor.get()));
  const auto* imag = static_cast<const double*>(hyGetImagData(survivor.get()));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(data[i], i);
    EXPECT_EQ(imag[i], -i);
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, SharedCopyTest, testing::Bool(), [](const auto& info) {
  return info.param ? "OriginFirst" : "CopyFirst";
});

TEST(SharedCopyTest, CellCopyHasItsOwnSlotsOverSharedData) {
  Owned cell(hyCreateCellMatrix(1, 2));
  ASSERT_NE(cell, nullptr);
  ASSERT_TRUE(hySetCell(cell.get(), 0, hyCreateDoubleScalar(7)));
  Owned copy(hyCreateSharedDataCopy(cell.get()));
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(hyGetCell(copy.get(), 0), nullptr);
  // The copied cell has an element array of its own in the slot, but both element arrays point to
  // the same numbers.
  EXPECT_NE(hyGetCell(copy.get(), 0), hyGetCell(cell.get(), 0));
  EXPECT_EQ(hyGetData(hyGetCell(copy.get(), 0)), hyGetData(hyGetCell(cell.get(), 0)));
  EXPECT_EQ(hyGetCell(copy.get(), 1), nullptr);
  // Replacing a slot of one leaves the other alone.
  ASSERT_TRUE(hySetCell(cell.get(), 0, hyCreateDoubleScalar(8)));
  // By now the original slot holds 8 and the whole original cell is gone, so the 7 can only be
  // alive through the copy's hold on it.
  cell.reset();
  EXPECT_EQ(*static_cast<double*>(hyGetData(hyGetCell(copy.get(), 0))), 7);
}

TEST(SharedCopyTest, HoldersOnManyThreads) {
  Owned origin(hyCreateDoubleMatrix(100, 1, hyREAL));
  ASSERT_NE(origin, nullptr);
  static_cast<double*>(hyGetData(origin.get()))[99] = 42;
  std::vector<hyArray*> copies;
  for (int i = 0; i < 8; ++i) copies.push_back(hyCreateSharedDataCopy(origin.get()));
  // Once the origin is gone the eight copies are the only holders, and whichever thread destroys
  // its copy last releases the data.
  origin.reset();
  std::vector<std::thread> threads;
  std::vector<double> seen(copies.size());
  for (std::size_t i = 0; i < copies.size(); ++i) {
    threads.emplace_back([&, i] {
      // Each thread writes only its own element of seen, and the values are compared after the
      // joins, so the test itself needs no lock.
      seen[i] = static_cast<const double*>(hyGetData(copies[i]))[99];
      hyDestroyArray(copies[i]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (double v : seen) EXPECT_EQ(v, 42);
}

// ------------------------------------------------------------ cells, structs

TEST(ContainerTest, DestroyedWithNestedElements) {
  const char* names[] = {"x", "inner"};
  Owned outer(hyCreateCellMatrix(2, 1));
  hyArray* s = hyCreateStructMatrix(1, 2, 2, names);
  hyArray* inner = hyCreateCellMatrix(1, 1);
  ASSERT_TRUE(outer && s && inner);
  // Ownership moves outward step by step: the string into inner, inner into the struct, the struct
  // into outer. After that a single destruction of outer has to free the whole tree.
  ASSERT_TRUE(hySetCell(inner, 0, hyCreateString("deep")));
  // Element 1, field 1, which is "inner". The slots that are not set stay null, so copying and
  // destroying must cope with gaps.
  ASSERT_TRUE(hySetFieldByNumber(s, 1, 1, inner));
  ASSERT_TRUE(hySetField(s, 0, "x", hyCreateDoubleMatrix(3, 3, hyCOMPLEX)));
  ASSERT_TRUE(hySetCell(outer.get(), 1, s));
  Owned copy(hyDuplicateArray(outer.get()));
  ASSERT_NE(copy, nullptr);
  outer.reset();  // LSan reports anything left behind
  // Follows the copy down to the nested cell after the original tree was destroyed, which only
  // works if each level was copied.
  const hyArray* copied_inner = hyGetField(hyGetCell(copy.get(), 1), 1, "inner");
  ASSERT_NE(copied_inner, nullptr);
  EXPECT_EQ(hyGetClassID(hyGetCell(copied_inner, 0)), hyCHAR_CLASS);
}

TEST(ContainerTest, StructSlotIsElementTimesFieldsPlusField) {
  const char* names[] = {"a", "b", "c"};
  Owned s(hyCreateStructMatrix(1, 2, 3, names));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->get_number_of_contained_elements(), 6u);
  EXPECT_EQ(hyGetNumberOfFields(s.get()), 3u);
  EXPECT_STREQ(hyGetFieldNameByNumber(s.get(), 2), "c");
  // The lookups fail in different ways: a field number past the end gives null, and an unknown
  // name gives -1.
  EXPECT_EQ(hyGetFieldNameByNumber(s.get(), 3), nullptr);
  EXPECT_EQ(hyGetFieldNumber(s.get(), "b"), 1);
  EXPECT_EQ(hyGetFieldNumber(s.get(), "z"), -1);
  hyArray* v = hyCreateDoubleScalar(5);
  // A struct can be addressed as a flat row of slots. Element 1, field 2 of three fields is slot 1
  // * 3 + 2 = 5, the last of the 2 * 3 = 6. Both field getters must find the same pointer there.
  ASSERT_TRUE(hySetCell(s.get(), 1 * 3 + 2, v));
  EXPECT_EQ(hyGetFieldByNumber(s.get(), 1, 2), v);
  EXPECT_EQ(hyGetField(s.get(), 1, "c"), v);
  EXPECT_EQ(hyGetFieldByNumber(s.get(), 0, 2), nullptr);
}

TEST(ContainerTest, StructCreationRefusesBadNames) {
  const char* duplicate[] = {"a", "b", "a"};
  const char* with_null[] = {"a", nullptr};
  EXPECT_EQ(hyCreateStructMatrix(1, 1, 3, duplicate), nullptr);
  EXPECT_EQ(hyCreateStructMatrix(1, 1, 2, with_null), nullptr);
  EXPECT_EQ(hyCreateStructMatrix(1, 1, 1, nullptr), nullptr);
  // A null list of names is accepted only together with a count of 0. The result is a struct with
  // one element but no slots.
  Owned none(hyCreateStructMatrix(1, 1, 0, nullptr));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(hyGetNumberOfFields(none.get()), 0u);
  EXPECT_EQ(none->get_number_of_contained_elements(), 0u);

  // Many fields: the first and the last name the same field.
  std::vector<std::string> many;
  for (int f = 0; f < 40; ++f) many.push_back("f" + std::to_string(f));
  std::vector<const char*> many_names;
  // The pointers refer into the strings of many, so that vector must be complete first: growing it
  // later could move the strings and leave the pointers dangling.
  for (const auto& name : many) many_names.push_back(name.c_str());
  Owned distinct(hyCreateStructMatrix(1, 1, many_names.size(), many_names.data()));
  ASSERT_NE(distinct, nullptr);
  EXPECT_EQ(hyGetNumberOfFields(distinct.get()), 40);
  // The two equal names are 39 positions apart, so a check of neighbouring names alone would not
  // find them.
  many_names.back() = many_names.front();
  EXPECT_EQ(hyCreateStructMatrix(1, 1, many_names.size(), many_names.data()), nullptr);
}

// A refused setter leaves the value with the caller; an accepted one frees
// the value it replaces. LSan and ASan check both halves.
struct SlotCase {
  std::string name;
  // The container dies when the function returns. An accepted value is destroyed with it, so the
  // caller must not touch the value afterwards.
  bool (*set)(hyArray* value);  // sets `value` into a fresh container
  bool accepted;
  friend void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }
};
class SlotRuleTest : public testing::TestWithParam<SlotCase> {};

TEST_P(SlotRuleTest, OwnershipFollowsTheAnswer) {
  const SlotCase& c = GetParam();
  hyArray* value = hyCreateDoubleScalar(1);
  ASSERT_NE(value, nullptr);
  const bool accepted = c.set(value);
  EXPECT_EQ(accepted, c.accepted);
  // Freeing only after a refusal follows the ownership rule: doing it after an accepted call would
  // free the value twice, and leaving it out here would leak.
  if (!accepted) hyDestroyArray(value);
}

const char* const kFields[] = {"a", "b"};

// The refused indices lie directly behind the last valid one. A 2x2 cell has the slots 0 to 3, so
// 3 is accepted and 4 is not. A 1x2 struct with two fields also has 2 * 2 = 4 slots, so slot 4,
// element 2 and field 2 are each one too far.
INSTANTIATE_TEST_SUITE_P(
    Cases, SlotRuleTest,
    testing::Values(
        SlotCase{"CellInRange",
                 [](hyArray* v) {
                   Owned cell(hyCreateCellMatrix(2, 2));
                   // Fills the slot first, so that the second call has an old value to free. If it
                   // forgot to, the leak checker would report this scalar.
                   hySetCell(cell.get(), 3, hyCreateDoubleScalar(0));  // replaced below
                   return hySetCell(cell.get(), 3, v);
                 },
                 true},
        SlotCase{"CellPastEnd",
                 [](hyArray* v) {
                   Owned cell(hyCreateCellMatrix(2, 2));
                   return hySetCell(cell.get(), 4, v);
                 },
                 false},
        SlotCase{"StructSlotPastEnd",
                 [](hyArray* v) {
                   Owned s(hyCreateStructMatrix(1, 2, 2, kFields));
                   return hySetCell(s.get(), 4, v);
                 },
                 false},
        SlotCase{"StructElementPastEnd",
                 [](hyArray* v) {
                   // Element 2 with field 0 would be slot 2 * 2 + 0 = 4, just past the storage.
                   Owned s(hyCreateStructMatrix(1, 2, 2, kFields));
                   return hySetFieldByNumber(s.get(), 2, 0, v);
                 },
                 false},
        SlotCase{"StructFieldPastEnd",
                 [](hyArray* v) {
                   Owned s(hyCreateStructMatrix(1, 2, 2, kFields));
                   // Element 0 with field 2 would compute slot 0 * 2 + 2 = 2, which exists but
                   // belongs to element 1. The field number therefore needs a check of its own,
                   // not only the slot.
                   return hySetFieldByNumber(s.get(), 0, 2, v);
                 },
                 false},
        SlotCase{"UnknownFieldName",
                 [](hyArray* v) {
                   Owned s(hyCreateStructMatrix(1, 1, 2, kFields));
                   return hySetField(s.get(), 0, "zz", v);
                 },
                 false},
        SlotCase{"FieldByName",
                 [](hyArray* v) {
                   Owned s(hyCreateStructMatrix(1, 1, 2, kFields));
                   return hySetField(s.get(), 0, "b", v);
                 },
                 true},
        SlotCase{"NotAContainer",
                 [](hyArray* v) {
                   Owned d(hyCreateDoubleMatrix(2, 2, hyREAL));
                   return hySetCell(d.get(), 0, v);
                 },
                 false},
        SlotCase{"FieldOfACell",
                 [](hyArray* v) {
                   // Slot 0 exists in this cell, but a cell has no fields, so the setter must look
                   // at the class and not just at the range.
                   Owned cell(hyCreateCellMatrix(1, 1));
                   return hySetFieldByNumber(cell.get(), 0, 0, v);
                 },
                 false},
        SlotCase{"NullContainer", [](hyArray* v) { return hySetCell(nullptr, 0, v); },
                 false}),
    [](const auto& info) { return info.param.name; });

TEST(ContainerTest, SettingTheSameValueOrItselfIsSafe) {
  Owned cell(hyCreateCellMatrix(1, 2));
  hyArray* v = hyCreateDoubleScalar(3);
  ASSERT_TRUE(cell && v);
  ASSERT_TRUE(hySetCell(cell.get(), 0, v));
  EXPECT_TRUE(hySetCell(cell.get(), 0, v));  // no free of the value in place
  EXPECT_EQ(*static_cast<double*>(hyGetData(hyGetCell(cell.get(), 0))), 3);
  // A cell inside its own slot would own itself, and destroying it would never come to a proper
  // end. The refusal leaves ownership with the caller as usual.
  EXPECT_FALSE(hySetCell(cell.get(), 1, cell.get()));
  EXPECT_TRUE(hySetCell(cell.get(), 0, nullptr));  // unsets and frees
  EXPECT_EQ(hyGetCell(cell.get(), 0), nullptr);
}

TEST(ContainerTest, ResizingACellFreesDroppedSlots) {
  Owned cell(hyCreateCellMatrix(1, 3));
  ASSERT_NE(cell, nullptr);
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(hySetCell(cell.get(), i, hyCreateDoubleScalar(i)));
  const std::size_t smaller[] = {1, 1};
  // Going from 1x3 to 1x1 drops the slots 1 and 2, and the scalars in them have to be freed at
  // that moment because nothing else points to them.
  ASSERT_TRUE(cell->set_dimensions(smaller, 2));
  EXPECT_EQ(cell->get_number_of_contained_elements(), 1u);
  EXPECT_EQ(hyGetCell(cell.get(), 1), nullptr);
  const std::size_t larger[] = {2, 2};
  // Unlike numeric arrays that own their data, a cell may grow. Slot 0 keeps its value and the
  // added slots start as null.
  ASSERT_TRUE(cell->set_dimensions(larger, 2));
  EXPECT_NE(hyGetCell(cell.get(), 0), nullptr);
  EXPECT_EQ(hyGetCell(cell.get(), 3), nullptr);
}

// ---------------------------------------------------------------- borrowing

TEST(BorrowTest, DestroyingLeavesTheLendersBuffers) {
  auto real = std::make_unique<double[]>(6);
  auto imag = std::make_unique<double[]>(6);
  for (int i = 0; i < 6; ++i) {
    real[i] = i;
    imag[i] = 10 + i;
  }
  // Borrowing starts from an empty 0x0 array, since an array with elements of its own refuses it.
  // The dimensions come after the data pointer: on owned storage without elements, 2x3 would not
  // fit.
  hyArray* a = hyCreateNumericMatrix(0, 0, hyDOUBLE_CLASS, hyREAL);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(hySetBorrowedData(a, real.get()));
  const std::size_t dims[] = {2, 3};
  ASSERT_TRUE(a->set_dimensions(dims, 2));
  ASSERT_TRUE(hySetImagData(a, imag.get()));
  EXPECT_TRUE(hyIsDataBorrowed(a));
  EXPECT_TRUE(hyIsComplex(a));
  EXPECT_EQ(hyGetData(a), real.get());
  EXPECT_EQ(hyGetImagData(a), imag.get());
  // The shared copy points to the lender's memory as well and is marked as borrowed, so destroying
  // the last holder must not free the buffers either.
  Owned shared(hyCreateSharedDataCopy(a));
  ASSERT_NE(shared, nullptr);
  EXPECT_TRUE(hyIsDataBorrowed(shared.get()));
  hyDestroyArray(a);  // ASan reports a free of memory it did not allocate
  shared.reset();
  EXPECT_EQ(real[5], 5);  // the lender's buffers are still usable
  EXPECT_EQ(imag[5], 15);
}

TEST(BorrowTest, DimensionsArePendingUntilCompleted) {
  std::vector<std::int32_t> elements(24, 7);
  Owned a(hyCreateNumericMatrix(0, 0, hyINT32_CLASS, hyREAL));
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(hySetBorrowedData(a.get(), elements.data()));
  const std::size_t dims[] = {2, 3, 4};
  ASSERT_TRUE(a->set_dimensions(dims, 3));
  const std::vector<std::size_t> expected{2, 3, 4};
  // The first pass sees pending dimensions, and the call at the end of the loop body completes
  // them for the second pass. Shape and element count must read the same in both: 2 * 3 * 4 = 24
  // elements and 3 * 4 = 12 columns.
  for (bool completed : {false, true}) {
    SCOPED_TRACE(completed ? "completed" : "pending");
    EXPECT_EQ(a->has_opaque_dimensions(), !completed);
    EXPECT_EQ(dims_of(a.get()), expected);
    EXPECT_EQ(hyGetNumberOfElements(a.get()), 24u);
    EXPECT_EQ(hyGetM(a.get()), 2u);
    EXPECT_EQ(hyGetN(a.get()), 12u);
    Owned shared(hyCreateSharedDataCopy(a.get()));
    ASSERT_NE(shared, nullptr);
    // A shared copy takes over the pending state of its source, while the deep copy below has
    // settled dimensions at once.
    EXPECT_EQ(shared->has_opaque_dimensions(), !completed);
    EXPECT_EQ(dims_of(shared.get()), expected);
    Owned copy(hyDuplicateArray(a.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_FALSE(copy->has_opaque_dimensions());
    EXPECT_EQ(dims_of(copy.get()), expected);
    a->_complete_opaque_dimensions();
  }
}

TEST(BorrowTest, DeepCopyOwnsItsData) {
  Owned copy;
  {
    // The lender vectors are declared before the array, so at the end of the block the array is
    // destroyed first, while its buffers still exist.
    std::vector<double> real{1, 2, 3, 4};
    std::vector<double> imag{5, 6, 7, 8};
    Owned a(hyCreateNumericMatrix(0, 0, hyDOUBLE_CLASS, hyREAL));
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(hySetBorrowedData(a.get(), real.data()));
    const std::size_t dims[] = {2, 2};
    ASSERT_TRUE(a->set_dimensions(dims, 2));
    ASSERT_TRUE(hySetImagData(a.get(), imag.data()));
    copy.reset(hyDuplicateArray(a.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(hyGetData(copy.get()), real.data());
    EXPECT_NE(hyGetImagData(copy.get()), imag.data());
  }  // the lender's memory is gone; the copy must not point into it
  // A deep copy of a borrowed array has buffers of its own and so is not marked as borrowed, even
  // though its source was.
  EXPECT_FALSE(hyIsDataBorrowed(copy.get()));
  EXPECT_TRUE(hyIsComplex(copy.get()));
  const auto* re = static_cast<const double*>(hyGetData(copy.get()));
  const auto* im = static_cast<const double*>(hyGetImagData(copy.get()));
  EXPECT_EQ(std::vector<double>(re, re + 4), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(std::vector<double>(im, im + 4), (std::vector<double>{5, 6, 7, 8}));
}

TEST(BorrowTest, RefusedWhereItWouldLoseOrShareData) {
  double lender[4] = {};
  Owned filled(hyCreateDoubleMatrix(2, 2, hyREAL));
  Owned sparse(hyCreateSparse(0, 0, 0, hyREAL));
  Owned cell(hyCreateCellMatrix(0, 0));
  Owned shared_origin(hyCreateDoubleMatrix(0, 0, hyREAL));
  ASSERT_TRUE(filled && sparse && cell && shared_origin);
  // The origin is 0x0 and would otherwise qualify. It is refused only because this copy shares its
  // data, so the copy has to stay alive during the checks.
  Owned shared(hyCreateSharedDataCopy(shared_origin.get()));
  EXPECT_FALSE(hySetBorrowedData(filled.get(), lender));
  EXPECT_FALSE(hySetBorrowedData(sparse.get(), lender));
  EXPECT_FALSE(hySetBorrowedData(cell.get(), lender));
  EXPECT_FALSE(hySetBorrowedData(shared_origin.get(), lender));
  EXPECT_FALSE(hySetImagData(shared.get(), lender));
  Owned logical(hyCreateLogicalMatrix(0, 0));
  // The real part of an empty logical array may be borrowed, which shows that the next refusal
  // concerns the imaginary part alone.
  ASSERT_TRUE(hySetBorrowedData(logical.get(), lender));
  EXPECT_FALSE(hySetImagData(logical.get(), lender));  // logical has no imaginary part
  EXPECT_FALSE(hyIsDataBorrowed(filled.get()));
}

TEST(BorrowTest, ImagDataMakesComplexAndNullMakesReal) {
  double lender[4] = {1, 2, 3, 4};
  Owned a(hyCreateDoubleMatrix(2, 2, hyCOMPLEX));  // owned imaginary part, replaced
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(hySetImagData(a.get(), lender));
  EXPECT_TRUE(hyIsComplex(a.get()));
  EXPECT_EQ(hyGetImagData(a.get()), lender);
  // Null removes the imaginary part and turns the array real again. The lender's buffer is only
  // let go, not freed, as it lives on the stack.
  ASSERT_TRUE(hySetImagData(a.get(), nullptr));
  EXPECT_FALSE(hyIsComplex(a.get()));
  EXPECT_EQ(hyGetImagData(a.get()), nullptr);
}

TEST(BorrowTest, NullBorrowedDataHoldsNoElements) {
  Owned a(hyCreateNumericMatrix(0, 0, hyDOUBLE_CLASS, hyREAL));
  ASSERT_TRUE(hySetBorrowedData(a.get(), nullptr));
  const std::size_t empty[] = {0, 0};
  const std::size_t some[] = {2, 2};
  // Without a data pointer 0x0 is fine, but 2x2 would promise four elements that have no memory
  // behind them.
  EXPECT_TRUE(a->set_dimensions(empty, 2));
  EXPECT_FALSE(a->set_dimensions(some, 2));
  Owned copy(hyDuplicateArray(a.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(hyGetNumberOfElements(copy.get()), 0u);
}

// ------------------------------------------------------------ set_dimensions

struct ReshapeCase {
  std::string name;
  std::vector<std::size_t> dims;
  bool accepted;
  friend void PrintTo(const ReshapeCase& c, std::ostream* os) { *os << c.name; }
};
class OwnedReshapeTest : public testing::TestWithParam<ReshapeCase> {};

// Owned storage sets the limit: 2 * 3 = 6 elements were allocated. Shapes with 6, 4 or 0 elements
// fit, 3x3 needs 9 and is refused, and a product that overflows is refused too.
TEST_P(OwnedReshapeTest, StaysWithinStorage) {
  const ReshapeCase& c = GetParam();
  Owned a(hyCreateDoubleMatrix(2, 3, hyCOMPLEX));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->set_dimensions(c.dims.data(), c.dims.size()), c.accepted);
  // A refused call must leave the old 2x3 shape untouched, so the test checks the dimensions in
  // both outcomes.
  const std::vector<std::size_t> expected =
      c.accepted ? c.dims : std::vector<std::size_t>{2, 3};
  EXPECT_EQ(dims_of(a.get()), expected);
  EXPECT_FALSE(a->has_opaque_dimensions());
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnedReshapeTest,
                         testing::Values(ReshapeCase{"SameCount", {3, 2}, true},
                                         ReshapeCase{"ThreeDims", {1, 2, 3}, true},
                                         ReshapeCase{"Fewer", {1, 4}, true},
                                         ReshapeCase{"Empty", {0, 3}, true},
                                         ReshapeCase{"More", {3, 3}, false},
                                         ReshapeCase{"Overflow", {SIZE_MAX, 2}, false}),
                         [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------------- sparse

TEST(SparseTest, CreatedEmptyWithTheRequestedRoom) {
  Owned a(hyCreateSparse(3, 4, 2, hyCOMPLEX));
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(hyIsSparse(a.get()));
  EXPECT_TRUE(hyIsComplex(a.get()));
  EXPECT_EQ(hyGetClassID(a.get()), hyDOUBLE_CLASS);
  EXPECT_EQ(dims_of(a.get()), (std::vector<std::size_t>{3, 4}));
  EXPECT_EQ(hyGetNumberOfElements(a.get()), 12u);
  EXPECT_EQ(hyGetN(a.get()), 4u);
  EXPECT_EQ(hyGetNzmax(a.get()), 2u);
  ASSERT_NE(hyGetIr(a.get()), nullptr);
  ASSERT_NE(hyGetJc(a.get()), nullptr);
  // The column starts have one entry more than there are columns, 4 + 1 = 5, and zeros in each of
  // them describe a matrix without entries.
  EXPECT_TRUE(all_zero(hyGetJc(a.get()), 5 * sizeof(hyIndex)));
  EXPECT_EQ(a->get_number_of_contained_elements(), 0u);

  // Identity-like fill: (0,0)=1, (2,3)=2.
  hyIndex* ir = hyGetIr(a.get());
  hyIndex* jc = hyGetJc(a.get());
  auto* pr = static_cast<double*>(hyGetData(a.get()));
  ir[0] = 0;
  ir[1] = 2;
  pr[0] = 1;
  pr[1] = 2;
  // Entries of column c are those from starts[c] up to but not including starts[c + 1]. Column 0
  // has entry 0, columns 1 and 2 are empty, and column 3 has entry 1. The last start, 2, is the
  // total number of stored entries.
  const hyIndex starts[] = {0, 1, 1, 1, 2};
  std::memcpy(jc, starts, sizeof starts);
  EXPECT_EQ(a->get_number_of_contained_elements(), 2u);

  Owned copy(hyDuplicateArray(a.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(hyIsSparse(copy.get()));
  EXPECT_EQ(hyGetNzmax(copy.get()), 2u);
  // The index arrays must be duplicated along with the values; sharing them would let a change to
  // one matrix alter the structure of the other.
  EXPECT_NE(hyGetIr(copy.get()), ir);
  EXPECT_EQ(hyGetIr(copy.get())[1], 2u);
  EXPECT_EQ(hyGetJc(copy.get())[4], 2u);
  EXPECT_EQ(static_cast<double*>(hyGetData(copy.get()))[1], 2);
  EXPECT_TRUE(hyIsComplex(copy.get()));
}

TEST(SparseTest, LogicalAndZeroRoom) {
  Owned l(hyCreateSparseLogicalMatrix(5, 5, 3));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(hyGetClassID(l.get()), hyLOGICAL_CLASS);
  EXPECT_TRUE(hyIsSparse(l.get()));
  EXPECT_FALSE(hyIsComplex(l.get()));
  EXPECT_EQ(hyGetElementSize(l.get()), 1u);
  Owned zero(hyCreateSparse(4, 2, 0, hyREAL));
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(hyGetNzmax(zero.get()), 0u);  // kept as asked, not raised to 1
  EXPECT_NE(hyGetJc(zero.get()), nullptr);
  // The copy must cope with index and value storage that has room for no entries, and must keep
  // the room at 0.
  Owned copy(hyDuplicateArray(zero.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(hyGetNzmax(copy.get()), 0u);
  Owned dense(hyCreateDoubleMatrix(2, 2, hyREAL));
  // On a dense array the sparse getters give null and 0, although it has four elements.
  EXPECT_EQ(hyGetIr(dense.get()), nullptr);
  EXPECT_EQ(hyGetNzmax(dense.get()), 0u);
}

TEST(SparseTest, ReshapeKeepsColumns) {
  Owned a(hyCreateSparse(3, 4, 2, hyREAL));
  ASSERT_NE(a, nullptr);
  const std::size_t more_rows[] = {6, 4};
  const std::size_t other_columns[] = {3, 5};
  const std::size_t three_dims[] = {3, 4, 1};
  // The number of rows can grow because the column starts depend only on the columns. Five columns
  // would need 6 starts where 5 exist, and a third dimension is refused even when it is 1.
  EXPECT_TRUE(a->set_dimensions(more_rows, 2));
  EXPECT_FALSE(a->set_dimensions(other_columns, 2));
  EXPECT_FALSE(a->set_dimensions(three_dims, 3));
  EXPECT_EQ(dims_of(a.get()), (std::vector<std::size_t>{6, 4}));
}

TEST(ScopeTest, IsRecordedNotActedOn) {
  Owned a(hyCreateDoubleScalar(1));
  // The scope is a plain number on the array, read back through the C function and the member
  // alike. The Owned pointer still destroys the array, whatever was recorded.
  hySetArrayScope(a.get(), 3);
  EXPECT_EQ(hyGetArrayScope(a.get()), 3);
  EXPECT_EQ(a->scope(), 3);
  hySetArrayScope(a.get(), 0);
  EXPECT_EQ(hyGetArrayScope(a.get()), 0);
  Owned copy(hyDuplicateArray(a.get()));
  EXPECT_EQ(hyGetArrayScope(copy.get()), 0);
}

}  // namespace
