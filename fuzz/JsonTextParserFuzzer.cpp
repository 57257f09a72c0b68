// Fuzz target of the JSON text parser: any bytes are parsed as one value
// and the white-space skippers run over them. Checks, beyond the sanitizers:
// the position reported lies in the input; a parsed value serializes to text
// that parses again, in full, to a value with the same text.
#include "json/serialize.hpp"
#include "jsontext/TextParser.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition) {
  if (!condition) std::abort();  // a finding: the fuzzer records the input
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* begin = reinterpret_cast<const char*>(data);
  const char* end = begin + size;

  const char* skipped = jsontext::skip_white_space(begin, end);
  check(skipped >= begin && skipped <= end);
  const char* commented = jsontext::skip_white_space_and_comments(begin, end);
  check(commented >= skipped && commented <= end);

  const jsontext::ParseOutcome outcome = jsontext::parse(begin, end);
  check(outcome.position >= begin && outcome.position <= end);
  if (outcome.result != json::ParseResult::success) {
    check(outcome.value.is<json::Undefined>());
    return 0;
  }
  check(!outcome.value.is<json::Undefined>());

  const std::string text = json::serialize(outcome.value);
  const jsontext::ParseOutcome again = jsontext::parse(text);
  check(again.result == json::ParseResult::success);
  check(again.position == text.data() + text.size());
  check(json::serialize(again.value) == text);
  return 0;
}
