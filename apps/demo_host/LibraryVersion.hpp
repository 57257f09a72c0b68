// One loaded version of a function library (kyzor/FunctionLibrary.hpp): a
// private copy of the library's file, opened with dlopen, and the functions
// its table lists.
//
// The copy is what keeps a loaded version whole while the build rewrites
// the file: a file that the loader has mapped must not change under it, and
// a build may rewrite the library in place. Each version has a copy of its
// own, so two versions never share a mapping. The library is opened with
// RTLD_LOCAL: its symbols stay its own, and a later version, or another
// library, never binds to them.
//
// Threads: load and the destructor run on the host thread (the library's
// static constructors and destructors run there); the functions are read
// from any thread.
#pragma once

#include "kyzor/FunctionLibrary.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kyzor::demo {

class LibraryVersion {
 public:
  struct Function {
    std::string name;
    function_library::Function function;
    std::string file;
    std::uint32_t line;
  };

  // Copies the library at `path` to `copy`, opens the copy and reads its
  // table. Throws std::runtime_error with the reason, in one line, when the
  // file cannot be read, is not a library, lacks the entry point, was built
  // against another version of the header, or lists functions a client
  // could not call; the copy is removed then.
  static std::shared_ptr<const LibraryVersion> load(const std::filesystem::path& path,
                                                    const std::filesystem::path& copy);

  LibraryVersion(const LibraryVersion&) = delete;
  LibraryVersion& operator=(const LibraryVersion&) = delete;
  // Closes the library and removes its copy.
  ~LibraryVersion();

  const std::vector<Function>& functions() const noexcept { return functions_; }
  std::vector<std::string> names() const;
  const std::filesystem::path& copy() const noexcept { return copy_; }

 private:
  LibraryVersion(void* handle, std::filesystem::path copy) : handle_(handle), copy_(std::move(copy)) {}

  void* handle_;
  std::filesystem::path copy_;
  std::vector<Function> functions_;
};

// Whether `name` is one a client can call: a letter, then letters, digits
// and underscores, as host function names are.
bool is_function_name(std::string_view name);

// Whether `name` may name a library's component: letters, digits, '_', '-'
// and '.', not beginning with '.'.
bool is_component_name(std::string_view name);

// The name a library's component gets unless one is given: the file's name
// without a leading "lib" and without ".so" and what follows it
// ("build/libgeometry.so" serves "geometry").
std::string component_name_for(const std::filesystem::path& path);

}  // namespace kyzor::demo
