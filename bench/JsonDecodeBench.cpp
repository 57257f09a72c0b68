// Decoding JSON texts into host arrays (our text parser, then
// json_value_to_veltra_visitor) against two references that parse the same
// text into their DOM and copy the numbers out into a std::vector<double>:
// RapidJSON with kParseFullPrecisionFlag and simdjson's DOM parser. The
// three decoders run one after the other on each text, in one process.
//
// Every decoded double is checked bit for bit against the value printed,
// once, outside the timed loop. Each benchmark also reports the peak of heap
// memory above what was in use before the decode (the text excluded), per
// number: this binary replaces malloc and its relatives to count live bytes.
//
// For the cell of small structs, whose cost is mostly that of creating
// forty thousand host arrays, HostArraysOnly builds the same arrays without
// any JSON, as the floor to compare with.
//
//   build-json-rel/bench/kyzor_json_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <simdjson.h>

#include "hyarray/hyArray.hpp"
#include "jsontext/TextParser.hpp"
#include "matrix/from_veltra.hpp"
#include "veltrajson/frontend/json_value_to_veltra_visitor.hpp"

// ------------------------------------------------------------ heap counting

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void count_in(void* p) {
  if (p == nullptr) return;
  const std::size_t now = live_bytes.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = peak_bytes.load(std::memory_order_relaxed);
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}
void count_out(void* p) {
  if (p != nullptr) live_bytes.fetch_sub(malloc_usable_size(p));
}
}  // namespace

extern "C" {
void* malloc(std::size_t size) {
  void* p = __libc_malloc(size);
  count_in(p);
  return p;
}
void* calloc(std::size_t n, std::size_t size) {
  void* p = __libc_calloc(n, size);
  count_in(p);
  return p;
}
void* realloc(void* old, std::size_t size) {
  count_out(old);
  void* p = __libc_realloc(old, size);
  if (p == nullptr && size != 0) count_in(old);  // the old block stays
  count_in(p);
  return p;
}
void free(void* p) {
  count_out(p);
  __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t size) {
  void* p = __libc_memalign(alignment, size);
  count_in(p);
  return p;
}
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* p = memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace {

// Peak heap bytes that `decode` needs above the bytes live before it.
template <class F>
std::size_t peak_of(F decode) {
  const std::size_t before = live_bytes.load();
  peak_bytes.store(before);
  decode();
  return peak_bytes.load() - before;
}

// ------------------------------------------------------------------- texts

std::string shortest(double d) {
  char buffer[32];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, d).ptr);
}

struct Text {
  std::string name;
  std::string json;
  std::vector<double> numbers;  // every number of the text, in text order
  bool large_form = false;      // its "kysize" numbers come last
};

std::vector<double> random_doubles(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<double> v(n);
  for (double& d : v) d = uniform(random);
  return v;
}

std::string join(const std::vector<double>& v, std::size_t begin, std::size_t end) {
  std::string s = "[";
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin) s += ',';
    s += shortest(v[i]);
  }
  return s + "]";
}

std::vector<Text> make_texts() {
  std::vector<Text> texts;
  const std::size_t million = 1000000;
  {
    Text t{"MillionDoubles", "", random_doubles(million, 1)};
    t.json = join(t.numbers, 0, million);
    texts.push_back(std::move(t));
  }
  {
    Text t{"Nested1000x1000", "[", random_doubles(million, 2)};
    for (std::size_t row = 0; row < 1000; ++row) {
      if (row) t.json += ',';
      t.json += join(t.numbers, row * 1000, row * 1000 + 1000);
    }
    t.json += "]";
    texts.push_back(std::move(t));
  }
  {
    Text t{"MillionSmallIntegers", "", {}};
    std::mt19937_64 random(3);
    for (std::size_t i = 0; i < million; ++i) t.numbers.push_back(static_cast<double>(random() % 1000));
    t.json = join(t.numbers, 0, million);
    texts.push_back(std::move(t));
  }
  {
    Text t{"LargeFormMillionDoubles", "", random_doubles(million, 4), true};
    t.json = "{\"kydata\":" + join(t.numbers, 0, million) + ",\"kysize\":[1000000,1],\"kytype\":\"double\"}";
    t.numbers.push_back(1000000);
    t.numbers.push_back(1);
    texts.push_back(std::move(t));
  }
  {
    Text t{"CellOf10000SmallStructs", "{\"kydata\":[", {}, true};
    const std::vector<double> xy = random_doubles(20000, 5);
    for (std::size_t i = 0; i < 10000; ++i) {
      if (i) t.json += ',';
      t.json += "{\"id\":" + std::to_string(i) + ",\"x\":" + shortest(xy[2 * i]) +
                ",\"y\":" + shortest(xy[2 * i + 1]) + "}";
      // Keys come out sorted: id, x, y.
      t.numbers.push_back(static_cast<double>(i));
      t.numbers.push_back(xy[2 * i]);
      t.numbers.push_back(xy[2 * i + 1]);
    }
    t.json += "],\"kysize\":[1,10000],\"kytype\":\"cell\"}";
    t.numbers.push_back(1);
    t.numbers.push_back(10000);
    texts.push_back(std::move(t));
  }
  return texts;
}

const std::vector<Text>& texts() {
  static const std::vector<Text> all = make_texts();
  return all;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------- decoders

using Visitor = veltra_json::json_value_to_veltra_visitor<veltra_json::detail::to_hyArray_visitor>;

matrix::array_ptr decode_ours(const std::string& text, const Visitor& visitor) {
  jsontext::ParseOutcome outcome = jsontext::parse(text);
  if (outcome.result != json::ParseResult::success) return nullptr;
  return matrix::array_ptr(visitor(outcome.value));
}

// The numbers of a host array in the text's order: the real data of double
// arrays (a 1000x1000 matrix transposed back to rows), the fields of the
// structs of a cell.
void numbers_of(const hyArray* a, std::vector<double>& out) {
  if (hyGetClassID(a) == hyDOUBLE_CLASS) {
    const double* d = static_cast<const double*>(hyGetData(a));
    const std::size_t m = hyGetM(a), n = hyGetN(a);
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t j = 0; j < n; ++j) out.push_back(d[i + j * m]);
    }
  } else if (hyGetClassID(a) == hyCELL_CLASS) {
    for (std::size_t i = 0; i < hyGetNumberOfElements(a); ++i) {
      const hyArray* s = hyGetCell(a, i);
      for (std::size_t f = 0; f < hyGetNumberOfFields(s); ++f) numbers_of(hyGetFieldByNumber(s, 0, f), out);
    }
  }
}

template <class V>
void rapidjson_numbers(const V& v, std::vector<double>& out) {
  if (v.IsNumber()) {
    out.push_back(v.GetDouble());
  } else if (v.IsArray()) {
    for (const auto& e : v.GetArray()) rapidjson_numbers(e, out);
  } else if (v.IsObject()) {
    for (const auto& m : v.GetObject()) rapidjson_numbers(m.value, out);
  }
}

void simdjson_numbers(simdjson::dom::element e, std::vector<double>& out) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY:
      for (simdjson::dom::element c : e.get_array()) simdjson_numbers(c, out);
      break;
    case simdjson::dom::element_type::OBJECT:
      for (simdjson::dom::key_value_pair kv : e.get_object()) simdjson_numbers(kv.value, out);
      break;
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE:
      out.push_back(double(e.get_double()));
      break;
    default:
      break;
  }
}

// The reference DOMs keep object members in text order; our values keep
// them in key order. The texts are written with sorted keys except for the
// large forms' "kydata" first, so the references read the sizes last as
// well.
std::vector<double> rapidjson_decode(const std::string& text, std::size_t expected) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  std::vector<double> out;
  out.reserve(expected);
  if (!document.HasParseError()) rapidjson_numbers(document, out);
  return out;
}

std::vector<double> simdjson_decode(simdjson::dom::parser& parser, const simdjson::padded_string& text,
                                    std::size_t expected) {
  std::vector<double> out;
  out.reserve(expected);
  simdjson::dom::element root;
  if (parser.parse(text).get(root) == simdjson::SUCCESS) simdjson_numbers(root, out);
  return out;
}

void report(benchmark::State& state, const Text& t, std::size_t peak) {
  const double numbers = static_cast<double>(t.numbers.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.json.size()));
  state.counters["time_per_number"] = benchmark::Counter(
      numbers, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["peak_bytes_per_number"] = static_cast<double>(peak) / numbers;
}

void BM_Ours(benchmark::State& state, std::size_t which) {
  const Text& t = texts()[which];
  const Visitor visitor;
  std::vector<double> decoded;
  std::size_t peak = 0;
  {
    matrix::array_ptr array;
    peak = peak_of([&] { array = decode_ours(t.json, visitor); });
    if (!array) return state.SkipWithError("parse failed");
    numbers_of(array.get(), decoded);
    if (t.large_form) {
      decoded.push_back(static_cast<double>(hyGetM(array.get())));
      decoded.push_back(static_cast<double>(hyGetN(array.get())));
    }
  }
  if (!same_bits(decoded, t.numbers)) return state.SkipWithError("numbers differ from the text");
  for (auto _ : state) {
    matrix::array_ptr array = decode_ours(t.json, visitor);
    benchmark::DoNotOptimize(array.get());
  }
  report(state, t, peak);
}

void BM_RapidJson(benchmark::State& state, std::size_t which) {
  const Text& t = texts()[which];
  std::vector<double> decoded;
  const std::size_t peak = peak_of([&] { decoded = rapidjson_decode(t.json, t.numbers.size()); });
  if (!same_bits(decoded, t.numbers)) return state.SkipWithError("numbers differ from the text");
  for (auto _ : state) {
    std::vector<double> out = rapidjson_decode(t.json, t.numbers.size());
    benchmark::DoNotOptimize(out.data());
  }
  report(state, t, peak);
}

void BM_Simdjson(benchmark::State& state, std::size_t which) {
  const Text& t = texts()[which];
  const simdjson::padded_string text(t.json);
  std::vector<double> decoded;
  std::size_t peak = 0;
  {
    simdjson::dom::parser parser;
    peak = peak_of([&] { decoded = simdjson_decode(parser, text, t.numbers.size()); });
  }
  if (!same_bits(decoded, t.numbers)) return state.SkipWithError("numbers differ from the text");
  simdjson::dom::parser parser;  // reused across iterations, as simdjson intends
  for (auto _ : state) {
    std::vector<double> out = simdjson_decode(parser, text, t.numbers.size());
    benchmark::DoNotOptimize(out.data());
  }
  report(state, t, peak);
}

// The floor for a text of many small values: building the same host arrays
// straight from the numbers, with no JSON at all (a cell of 1-by-1 structs
// with fields id, x, y, each a 1-by-1 double).
matrix::array_ptr build_cell_of_structs(const std::vector<double>& numbers, std::size_t count) {
  static const char* const names[] = {"id", "x", "y"};
  matrix::array_ptr cell(hyCreateCellMatrix(1, count));
  for (std::size_t i = 0; i < count; ++i) {
    hyArray* s = hyCreateStructMatrix(1, 1, 3, names);
    for (std::size_t f = 0; f < 3; ++f) hySetFieldByNumber(s, 0, f, hyCreateDoubleScalar(numbers[3 * i + f]));
    hySetCell(cell.get(), i, s);
  }
  return cell;
}

void BM_HostArraysOnly(benchmark::State& state) {
  const Text& t = texts()[4];
  const std::size_t count = (t.numbers.size() - 2) / 3;
  std::vector<double> built;
  std::size_t peak = 0;
  {
    matrix::array_ptr array;
    peak = peak_of([&] { array = build_cell_of_structs(t.numbers, count); });
    numbers_of(array.get(), built);
    built.push_back(static_cast<double>(hyGetM(array.get())));
    built.push_back(static_cast<double>(hyGetN(array.get())));
  }
  if (!same_bits(built, t.numbers)) return state.SkipWithError("numbers differ from the text");
  for (auto _ : state) {
    matrix::array_ptr array = build_cell_of_structs(t.numbers, count);
    benchmark::DoNotOptimize(array.get());
  }
  report(state, t, peak);
}

const bool registered = [] {
  const char* names[] = {"MillionDoubles", "Nested1000x1000", "MillionSmallIntegers",
                         "LargeFormMillionDoubles", "CellOf10000SmallStructs"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    benchmark::RegisterBenchmark((std::string("Ours/") + names[i]).c_str(), BM_Ours, i)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("RapidJsonFullPrecision/") + names[i]).c_str(),
                                 BM_RapidJson, i)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("SimdjsonDom/") + names[i]).c_str(), BM_Simdjson, i)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("HostArraysOnly/CellOf10000SmallStructs", BM_HostArraysOnly)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
