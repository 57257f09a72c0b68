// Entry points whose tables a host must refuse, one per KYZOR_TABLE_<case>.
#include "kyzor/FunctionLibrary.hpp"

namespace {

using kyzor::function_library::Entry;
using kyzor::function_library::Table;

// Serves as a valid function to point to. The cases with a null function or a null table do not
// use it, hence maybe_unused.
[[maybe_unused]] veltra::host::HostCall::Outputs nothing(veltra::host::HostCall&) { return {}; }

#if defined(KYZOR_TABLE_wrong_version)
constexpr Entry entries[] = {KYZOR_FUNCTION(nothing)};
// Only the version is wrong; the entry itself is valid.
constexpr Table table{kyzor::function_library::version + 1, 1, entries};
#elif defined(KYZOR_TABLE_bad_name)
// Written out by hand, because KYZOR_FUNCTION takes the name from the function, which cannot
// contain a space.
constexpr Entry entries[] = {{"no thing", nothing, __FILE__, __LINE__}};
constexpr Table table{kyzor::function_library::version, 1, entries};
#elif defined(KYZOR_TABLE_null_function)
constexpr Entry entries[] = {{"nothing", nullptr, __FILE__, __LINE__}};
constexpr Table table{kyzor::function_library::version, 1, entries};
#elif defined(KYZOR_TABLE_duplicate)
constexpr Entry entries[] = {KYZOR_FUNCTION(nothing), KYZOR_FUNCTION(nothing)};
constexpr Table table{kyzor::function_library::version, 2, entries};
#endif

}  // namespace

// C linkage keeps the name unmangled, so that it can be looked up.
extern "C" const Table* kyzor_function_library() noexcept {
#if defined(KYZOR_TABLE_null_table)
  return nullptr;
#else
  return &table;
#endif
}
