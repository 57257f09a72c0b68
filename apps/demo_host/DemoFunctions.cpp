#include "demo_host/DemoFunctions.hpp"

#include "hyarray/hyArray.hpp"
#include "matrix/from_veltra.hpp"
#include "matrix/get_string.hpp"
#include "matrix/typed_array.hpp"

#include "fl/i18n/codecvt.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kyzor::demo {
namespace {

using veltra::host::host_error;
using veltra::host::HostCall;
using veltra::host::HostRuntime;
using Outputs = HostCall::Outputs;

// Takes ownership of `array`, so a pointer given here must not be destroyed or adopted again
// elsewhere.
matrix::array_ptr adopt(hyArray* array) {
  if (array == nullptr) throw std::bad_alloc();
  return matrix::from_veltra(array);
}

// Hands `value` to slot `index` of a cell; the cell owns it only once the
// setter says yes, so it is released from its pointer only then.
void set_cell(hyArray* cell, std::size_t index, matrix::array_ptr value) {
  if (!hySetCell(cell, index, value.get())) throw std::bad_alloc();
  value.release();
}

// The same for field `name` of struct element `element`.
void set_field(hyArray* s, std::size_t element, const char* name, matrix::array_ptr value) {
  if (!hySetField(s, element, name, value.get())) throw std::bad_alloc();
  value.release();
}

Outputs one(matrix::array_ptr array) {
  Outputs outputs;
  outputs.push_back(std::move(array));
  return outputs;
}

// The real double scalar `call.input(index)`; a host error otherwise.
double scalar_input(const HostCall& call, std::size_t index, const char* function) {
  const hyArray* a = call.input(index);
  // These tests come before the read below, which takes element 0 as a double: another class would
  // be misread, and an empty array has no element 0.
  if (hyGetClassID(a) != hyDOUBLE_CLASS || hyIsComplex(a) || hyIsSparse(a) ||
      hyGetNumberOfElements(a) != 1) {
    host_error(std::string("demo:") + function + ":input",
               std::string(function) + " expects a real double scalar.");
  }
  return matrix::typed_array<const double>(a)[0];
}

// Reads input 0 as a size. The test is written as !(n >= 0) because every comparison with NaN is
// false, so NaN is refused as well; after it the cast to size_t is exact. The upper limit also
// bounds what a caller can make magic allocate: at most 10000 by 10000 doubles.
std::size_t size_input(const HostCall& call, const char* function) {
  const double n = scalar_input(call, 0, function);
  if (!(n >= 0) || n != std::floor(n) || n > 10000) {
    host_error(std::string("demo:") + function + ":input",
               std::string(function) + " expects a whole number from 0 to 10000.");
  }
  return static_cast<std::size_t>(n);
}

Outputs echo(HostCall& call) {
  // Without this check the loop below would ask for inputs past the last one. Asking for fewer
  // outputs than there are inputs is fine; the extra inputs are ignored.
  if (call.nargout() > call.nargin()) {
    host_error("demo:echo:nargout", "echo has " + std::to_string(call.nargin()) +
                                        " inputs and cannot return " +
                                        std::to_string(call.nargout()) + " outputs.");
  }
  Outputs outputs;
  for (std::size_t i = 0; i < call.nargout(); ++i) {
    // Shares the input's data: nothing is copied, and the input's holder
    // and the output may go in either order.
    outputs.push_back(adopt(hyCreateSharedDataCopy(call.input(i))));
  }
  return outputs;
}

Outputs add(HostCall& call) {
  const hyArray* a = call.input(0);
  const hyArray* b = call.input(1);
  for (const hyArray* x : {a, b}) {
    if (hyGetClassID(x) != hyDOUBLE_CLASS || hyIsComplex(x) || hyIsSparse(x)) {
      host_error("demo:add:type", "add expects two real double arrays.");
    }
  }
  const std::size_t na = hyGetNumberOfElements(a);
  const std::size_t nb = hyGetNumberOfElements(b);
  // The result takes the shape of the operand that is not a scalar: 1-by-1 plus 2-by-3 gives
  // 2-by-3. With two scalars it takes b's shape.
  const hyArray* shape = na == 1 ? b : a;
  if (na != 1 && nb != 1) {
    // The dimension counts are compared first because std::equal reads as many entries of b as a
    // has; with fewer in b it would run past their end.
    const bool same = hyGetNumberOfDimensions(a) == hyGetNumberOfDimensions(b) &&
                      std::equal(hyGetDimensions(a), hyGetDimensions(a) + hyGetNumberOfDimensions(a),
                                 hyGetDimensions(b));
    if (!same) host_error("demo:add:size", "Array sizes must match, or one must be a scalar.");
  }
  matrix::array_ptr sum = adopt(hyCreateNumericArray(
      hyGetNumberOfDimensions(shape), hyGetDimensions(shape), hyDOUBLE_CLASS, hyREAL));
  matrix::typed_array<const double> x(a), y(b);
  matrix::typed_array<double> s(sum.get());
  // A scalar operand stays at index 0 while the other one advances. The loop runs over the
  // result's size, so adding a scalar to an empty array reads nothing.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = x[na == 1 ? 0 : i] + y[nb == 1 ? 0 : i];
  return one(std::move(sum));
}

// The n-by-n magic square in the classic construction: the Siamese method
// for odd n, the complement pattern for n divisible by 4, and the LUX-style
// quadrant swaps for the other even n.
void fill_magic(matrix::typed_array<double>& m, std::size_t n) {
  // Takes a 1-based row and column and maps them to column-major storage: for n = 3, at(1, 2) is
  // element 3.
  auto at = [&](std::size_t i, std::size_t j) -> double& { return m[(i - 1) + (j - 1) * n]; };
  if (n % 2 == 1) {
    const long long half = (static_cast<long long>(n) + 3) / 2;
    const long long nn = static_cast<long long>(n);
    for (std::size_t i = 1; i <= n; ++i) {
      for (std::size_t j = 1; j <= n; ++j) {
        // Signed arithmetic, because i + j - half can be negative; adding nn before the second
        // remainder brings it into 0 to n-1. For n = 3, half is 3, so at (1, 1) the difference -1
        // becomes a = 2, b is 1, and the cell gets 3 * 2 + 1 + 1 = 8.
        const long long a = ((static_cast<long long>(i + j) - half) % nn + nn) % nn;
        const long long b = (static_cast<long long>(i + 2 * j) - 2) % nn;
        at(i, j) = static_cast<double>(nn * a + b + 1);
      }
    }
  } else if (n % 4 == 0) {
    for (std::size_t i = 1; i <= n; ++i) {
      for (std::size_t j = 1; j <= n; ++j) {
        const double value = static_cast<double>((i - 1) * n + j);
        // True where row and column fall into the same half of their group of four. For n = 4,
        // cell (1, 1) counts as 1 and becomes 17 - 1 = 16, while cell (1, 2) keeps its 2.
        const bool swap = (i % 4) / 2 == (j % 4) / 2;
        at(i, j) = swap ? static_cast<double>(n * n + 1) - value : value;
      }
    }
  } else {
    // Here n is even but not divisible by 4, so p is odd and the recursive call below ends in the
    // odd branch after one level.
    const std::size_t p = n / 2;
    hyArray* q = hyCreateDoubleMatrix(p, p, hyREAL);
    if (q == nullptr) throw std::bad_alloc();
    matrix::array_ptr quarter(q);
    matrix::typed_array<double> qm(q);
    fill_magic(qm, p);
    // Each quadrant gets its own run of p * p values. For n = 6 the offsets are 0 top left, 18 top
    // right, 27 bottom left and 9 bottom right, so 1 to 36 each appear once.
    const double pp = static_cast<double>(p * p);
    for (std::size_t i = 1; i <= p; ++i) {
      for (std::size_t j = 1; j <= p; ++j) {
        const double v = qm[(i - 1) + (j - 1) * p];
        at(i, j) = v;
        at(i, j + p) = v + 2 * pp;
        at(i + p, j) = v + 3 * pp;
        at(i + p, j + p) = v + pp;
      }
    }
    // For n = 2 the quadrants are single cells, and the result stays at rows 1 3 and 4 2.
    if (n == 2) return;
    const std::size_t k = (n - 2) / 4;
    std::vector<std::size_t> columns;
    for (std::size_t j = 1; j <= k; ++j) columns.push_back(j);
    // The columns whose upper and lower halves are exchanged: the first k and the last k - 1. For
    // n = 6, k is 1 and only column 1 qualifies; for n = 10, k is 2 and they are columns 1, 2 and
    // 10.
    for (std::size_t j = n - k + 2; j <= n; ++j) columns.push_back(j);
    for (std::size_t j : columns) {
      for (std::size_t i = 1; i <= p; ++i) std::swap(at(i, j), at(i + p, j));
    }
    // In the middle row of the quadrants, column 1 is swapped back and column k + 1 is swapped
    // instead. For n = 6 that is row 2 against row 5, in columns 1 and 2.
    for (std::size_t j : {std::size_t{1}, k + 1}) std::swap(at(k + 1, j), at(k + 1 + p, j));
  }
}

Outputs magic(HostCall& call) {
  const std::size_t n = size_input(call, "magic");
  matrix::array_ptr m = adopt(hyCreateDoubleMatrix(n, n, hyREAL));
  matrix::typed_array<double> view(m.get());
  if (n > 0) fill_magic(view, n);
  return one(std::move(m));
}

// A first input that is not text is ignored and the default message stands.
Outputs fail(HostCall& call) {
  std::string message = "Demo failure.";
  if (call.nargin() > 0 && hyGetClassID(call.input(0)) == hyCHAR_CLASS) {
    message = matrix::get_string(call.input(0), fl::i18n::codecvt_ustring_to_string("UTF-8"));
  }
  // `text` keeps ownership while invoke runs, since the argument list carries only its raw
  // pointer; it is freed as the error unwinds through here.
  matrix::array_ptr text = adopt(hyCreateString(message.c_str()));
  // The helper raises the error, so its stack shows both functions.
  return call.invoke("fail_inner", 0, {text.get()});
}

Outputs fail_inner(HostCall& call) {
  host_error("demo:failure",
             matrix::get_string(call.input(0), fl::i18n::codecvt_ustring_to_string("UTF-8")));
}

// slow(seconds) waits, ending early with a host error when cancelled;
// slow(seconds, true) waits it out whatever happens, as a host function
// that never asks whether it was cancelled does.
Outputs slow(HostCall& call) {
  const double seconds = scalar_input(call, 0, "slow");
  // Written so that NaN is refused too; a deadline computed from NaN would have no meaning.
  if (!(seconds >= 0) || seconds > 3600) host_error("demo:slow:input", "slow waits 0 to 3600 seconds.");
  bool ignore_cancel = false;
  if (call.nargin() > 1) {
    const hyArray* flag = call.input(1);
    if (hyGetClassID(flag) != hyLOGICAL_CLASS || hyGetNumberOfElements(flag) != 1) {
      host_error("demo:slow:input", "slow's second input is true or false.");
    }
    ignore_cancel = matrix::typed_array<const hyLogical>(flag)[0];
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // The flag is tested first, so with ignore_cancel set the call is never asked. Otherwise a
    // cancel is noticed within about one 5 ms sleep.
    if (!ignore_cancel && call.cancelled()) host_error("demo:slow:cancelled", "slow was cancelled.");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Returns the requested time, not the time measured.
  return one(adopt(hyCreateDoubleScalar(seconds)));
}

// Makes a 1-by-n array whose class follows from T, so the element type and the array's class
// cannot disagree.
template <class T>
matrix::array_ptr row_of(std::initializer_list<T> values) {
  matrix::array_ptr a = adopt(hyCreateNumericMatrix(1, values.size(), matrix::class_id_of_v<T>, hyREAL));
  matrix::typed_array<T> view(a.get());
  std::size_t i = 0;
  for (T v : values) view[i++] = v;
  return a;
}

// For int8 this is -128, 0, 127; for an unsigned type the first two elements are both 0.
template <class T>
matrix::array_ptr extremes() {
  return row_of<T>({std::numeric_limits<T>::lowest(), T(0), std::numeric_limits<T>::max()});
}

// Fills compressed column storage directly: ir holds the row of each nonzero and jc the index
// where each column's nonzeros start. For n = 3, ir is 0 1 2 and jc is 0 1 2 3. Only double and
// logical are handled; any class other than logical is created and filled as double.
matrix::array_ptr sparse_identity(std::size_t n, hyClassID class_id) {
  matrix::array_ptr s = adopt(class_id == hyLOGICAL_CLASS ? hyCreateSparseLogicalMatrix(n, n, n)
                                                          : hyCreateSparse(n, n, n, hyREAL));
  hyIndex* ir = hyGetIr(s.get());
  hyIndex* jc = hyGetJc(s.get());
  for (std::size_t k = 0; k < n; ++k) {
    ir[k] = k;
    jc[k] = k;
    if (class_id == hyLOGICAL_CLASS) {
      static_cast<hyLogical*>(hyGetData(s.get()))[k] = true;
    } else {
      static_cast<double*>(hyGetData(s.get()))[k] = 1.0;
    }
  }
  // jc has n + 1 entries, and the last is the total number of nonzeros. For n = 0 it is the only
  // one written.
  jc[n] = n;
  return s;
}

matrix::array_ptr make_type(std::size_t which) {
  switch (which) {
    case 0: return extremes<std::int8_t>();
    case 1: return extremes<std::uint8_t>();
    case 2: return extremes<std::int16_t>();
    case 3: return extremes<std::uint16_t>();
    case 4: return extremes<std::int32_t>();
    case 5: return extremes<std::uint32_t>();
    case 6: return extremes<std::int64_t>();
    case 7: return extremes<std::uint64_t>();
    case 8: return row_of<float>({1.5f, -0.25f, std::numeric_limits<float>::infinity()});
    case 9: return row_of<double>({1.0, std::nan(""), -std::numeric_limits<double>::infinity()});
    case 10: {
      matrix::array_ptr z = adopt(hyCreateDoubleMatrix(1, 2, hyCOMPLEX));
      matrix::typed_array<double> view(z.get());
      view.real()[0] = 1, view.imag()[0] = 2, view.real()[1] = -3, view.imag()[1] = 0.5;
      return z;
    }
    case 11: return row_of<hyLogical>({true, false, true});
    case 12: return adopt(hyCreateString("h\xC3\xA9llo"));
    case 13: {
      matrix::array_ptr c = adopt(hyCreateCellMatrix(1, 2));
      set_cell(c.get(), 0, adopt(hyCreateDoubleScalar(7)));
      set_cell(c.get(), 1, adopt(hyCreateString("seven")));
      return c;
    }
    case 14: {
      const char* names[] = {"name", "value"};
      matrix::array_ptr s = adopt(hyCreateStructMatrix(1, 1, 2, names));
      set_field(s.get(), 0, "name", adopt(hyCreateString("answer")));
      set_field(s.get(), 0, "value", adopt(hyCreateDoubleScalar(42)));
      return s;
    }
    case 15: return sparse_identity(3, hyDOUBLE_CLASS);
    default: return sparse_identity(3, hyLOGICAL_CLASS);
  }
}

// Cases 0 to 15 of make_type plus its default. It must grow with a new case, or types refuses to
// return the new array.
constexpr std::size_t kTypeCount = 17;

Outputs types(HostCall& call) {
  if (call.nargout() > kTypeCount) {
    host_error("demo:types:nargout", "types returns at most " + std::to_string(kTypeCount) + " outputs.");
  }
  Outputs outputs;
  for (std::size_t i = 0; i < call.nargout(); ++i) outputs.push_back(make_type(i));
  return outputs;
}

Outputs sparse_eye(HostCall& call) { return one(sparse_identity(size_input(call, "sparse_eye"), hyDOUBLE_CLASS)); }

Outputs handle(HostCall&) { return one(adopt(hyCreateFunctionHandle("sin"))); }

Outputs nothing(HostCall&) { return {}; }

// Not derived from std::exception, so a handler for that type does not catch it.
struct NotAStandardException {};

Outputs fault(HostCall& call) {
  const std::string mode =
      call.nargin() > 0 ? matrix::get_string(call.input(0), fl::i18n::codecvt_ustring_to_string("UTF-8"))
                        : std::string();
  if (mode == "bad_alloc") throw std::bad_alloc();
  if (mode == "runtime_error") throw std::runtime_error("demo fault");
  if (mode == "not_std") throw NotAStandardException{};
  if (mode == "fewer") return {};
  // Yields nargout default-constructed entries that hold no array. With nargout 0 the list is
  // empty, just as for "fewer".
  if (mode == "null") return Outputs(call.nargout());
  host_error("demo:fault:mode", "fault expects bad_alloc, runtime_error, not_std, fewer or null.");
}

Outputs cwd(HostCall& call) { return one(adopt(hyCreateString(call.current_directory().c_str()))); }

Outputs search_path(HostCall& call) {
  const auto& path = call.search_path();
  matrix::array_ptr cell = adopt(hyCreateCellMatrix(1, path.size()));
  for (std::size_t i = 0; i < path.size(); ++i) {
    set_cell(cell.get(), i, adopt(hyCreateString(path[i].c_str())));
  }
  return one(std::move(cell));
}

}  // namespace

void register_demo_functions(HostRuntime& runtime) {
// The macro takes the registered name from the C++ function's own name, so the two cannot drift
// apart. __FILE__ and __LINE__ expand where the macro is used, so the position given to the
// runtime is the registration line, not the function's definition.
#define KYZOR_DEMO_REGISTER(name) runtime.register_function(#name, __FILE__, __LINE__, name)
  KYZOR_DEMO_REGISTER(echo);
  KYZOR_DEMO_REGISTER(add);
  KYZOR_DEMO_REGISTER(magic);
  KYZOR_DEMO_REGISTER(fail);
  KYZOR_DEMO_REGISTER(fail_inner);
  KYZOR_DEMO_REGISTER(slow);
  KYZOR_DEMO_REGISTER(types);
  KYZOR_DEMO_REGISTER(handle);
  KYZOR_DEMO_REGISTER(sparse_eye);
  KYZOR_DEMO_REGISTER(nothing);
  KYZOR_DEMO_REGISTER(fault);
  KYZOR_DEMO_REGISTER(cwd);
  KYZOR_DEMO_REGISTER(search_path);
#undef KYZOR_DEMO_REGISTER
}

// Names listed here must also be registered above. fail_inner is registered but left out, since it
// is there for fail to invoke.
std::vector<std::string> demo_function_names() {
  return {"echo", "add", "magic", "fail", "slow", "types", "handle", "sparse_eye", "nothing", "fault"};
}

std::vector<std::string> demo_paths_function_names() { return {"cwd", "search_path", "echo"}; }

}  // namespace kyzor::demo
