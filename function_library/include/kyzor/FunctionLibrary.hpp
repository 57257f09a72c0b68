// Host functions in a shared library of the user's own, which a host loads
// while it runs and serves as a component, loading it again each time the
// file is rebuilt (the demo host: --library PATH, or "load PATH" on its
// console). The functions are written as any host function, with HostCall
// and the host array library, and listed once:
//
//   #include "kyzor/FunctionLibrary.hpp"
//
//   using veltra::host::HostCall;
//
//   HostCall::Outputs twice(HostCall& call) { ... }
//   HostCall::Outputs greet(HostCall& call) { ... }
//
//   KYZOR_FUNCTION_LIBRARY(KYZOR_FUNCTION(twice), KYZOR_FUNCTION(greet))
//
// built with kyzor_add_function_library(NAME SOURCES...) of the installed
// CMake package, which makes the module libNAME.so with only the entry point
// visible. A function is named as clients call it; KYZOR_FUNCTION names it
// after the C++ function, and an entry written out, {"name", function,
// __FILE__, __LINE__}, names it otherwise. A name is that of a host
// function (a letter, then letters, digits and underscores), once per
// library, and not one the host has already.
//
// The entry point: KYZOR_FUNCTION_LIBRARY defines the one function the host
// looks up, `extern "C" const kyzor::function_library::Table*
// kyzor_function_library() noexcept`, which returns the library's table. The
// host reads the table's `version` first and refuses a library whose
// version is not its own (one built against another version of this
// header), saying so, before it reads anything else; it copies the names
// and keeps the function pointers while that load of the library lives.
//
// What the library's code runs as: inside the host process, with the host's
// rights, as the host's own functions do; a crash in it ends the session. Its
// functions run on the host thread while the host holds its global lock,
// and a C++ exception one of them throws becomes a host error, as for any
// host function. Its static constructors and destructors run on the host
// thread too, when the host loads it and when it unloads it. The host
// unloads a version once no call of it runs, so nothing a function hands
// back may point into the library: outputs own their data (made by the host
// array library, not borrowing the library's own data), and host errors are
// raised with host_error.
#pragma once

#include "veltra/host/HostRuntime.hpp"

#include <cstddef>
#include <cstdint>

namespace kyzor::function_library {

// The version of the table below; a host takes libraries of its own version
// only. Raised whenever the table or the types it names change.
inline constexpr std::uint32_t version = 1;

// The name of the entry point, for the host's lookup.
inline constexpr const char* entry_point_name = "kyzor_function_library";

using Function = veltra::host::HostCall::Outputs (*)(veltra::host::HostCall&);

// One host function of the library.
struct Entry {
  const char* name;  // the name clients call it by
  Function function;
  // Where it is defined: the frame of host errors raised in it.
  const char* file;
  std::uint32_t line;
};

// What the entry point returns. `version` comes first in every version.
struct Table {
  std::uint32_t version;
  std::size_t count;
  const Entry* entries;
};

using EntryPoint = const Table* (*)() noexcept;

}  // namespace kyzor::function_library

extern "C" __attribute__((visibility("default"))) const kyzor::function_library::Table*
kyzor_function_library() noexcept;

// An entry for the function `f`, named as it is.
#define KYZOR_FUNCTION(f) (::kyzor::function_library::Entry{#f, &f, __FILE__, __LINE__})

// Defines the library's entry point, returning a table of the entries given.
#define KYZOR_FUNCTION_LIBRARY(...)                                                               \
  extern "C" __attribute__((visibility("default"))) const ::kyzor::function_library::Table*       \
  kyzor_function_library() noexcept {                                                             \
    static constexpr ::kyzor::function_library::Entry kyzor_entries[] = {__VA_ARGS__};            \
    static constexpr ::kyzor::function_library::Table kyzor_table{                                \
        ::kyzor::function_library::version, sizeof kyzor_entries / sizeof kyzor_entries[0],       \
        kyzor_entries};                                                                           \
    return &kyzor_table;                                                                          \
  }
