/*
 * Loads a library of host functions from a private copy and returns it once its table has passed
 * the checks. load copies the file, opens the copy, calls its entry point, compares the header
 * version and then turns each table entry into a record with its own strings. Until the version
 * object exists, two guards undo the copy and the open on a throw; from then on its destructor
 * does. The name helpers decide which function and component names are accepted.
 */
#include "demo_host/LibraryVersion.hpp"

#include <dlfcn.h>

#include <set>
#include <stdexcept>
#include <system_error>

namespace kyzor::demo {
namespace {

// More entries than any library has: a table that claims them is garbage.
constexpr std::size_t kMaxFunctions = 100000;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // An empty `from` matches at every position, so the loop below would not end.
  if (from.empty()) return text;
  // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
  // again: "a" to "aa" in "a" gives "aa" and stops.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// What dlopen said, naming the library's own file rather than its copy.
std::string open_failure(const std::filesystem::path& path, const std::filesystem::path& copy) {
  const char* error = dlerror();
  std::string text = replaced(error ? error : "cannot be opened", copy.string(), path.string());
  if (text.find("failed to map segment") != std::string::npos) {
    text += " (a private copy of it is loaded from " + copy.parent_path().string() +
            "; if that file system is mounted noexec, set TMPDIR to another directory)";
  }
  return text;
}

// Closes a handle that load has not handed over yet.
struct HandleGuard {
  void* handle;
  ~HandleGuard() {
    if (handle != nullptr) dlclose(handle);
  }
};

}  // namespace

bool is_function_name(std::string_view name) {
  if (name.empty() || !is_letter(name[0])) return false;
  for (char c : name) {
    if (!is_letter(c) && !is_digit(c) && c != '_') return false;
  }
  return true;
}

bool is_component_name(std::string_view name) {
  // Refusing a leading dot rules out "." and "..", and since '/' is not in the set below, an
  // accepted name is a single path element.
  if (name.empty() || name[0] == '.') return false;
  for (char c : name) {
    if (!is_letter(c) && !is_digit(c) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string component_name_for(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  // Cuts at the first ".so", so "libgeometry.so.2" also gives "geometry". A bare "lib.so" stays
  // "lib", because the prefix goes only when something is left behind it.
  if (const std::size_t so = name.find(".so"); so != std::string::npos) name.resize(so);
  if (name.size() > 3 && name.rfind("lib", 0) == 0) name.erase(0, 3);
  return name;
}

std::shared_ptr<const LibraryVersion> LibraryVersion::load(const std::filesystem::path& path,
                                                           const std::filesystem::path& copy) {
  const std::string where = path.string();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw std::runtime_error(where + (ec ? ": " + ec.message() : std::string(" is not a file")));
  }
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    std::filesystem::remove(copy, ec);
    throw std::runtime_error("cannot copy " + where + " to " + copy.string() + ": " + ec.message());
  }
  // Removes the copy unless the version takes it over.
  struct CopyGuard {
    // Declared before the handle guard, so it is destroyed after it: on a throw the library is
    // closed first and its file removed then.
    const std::filesystem::path* copy;
    ~CopyGuard() {
      std::error_code ignored;
      if (copy != nullptr) std::filesystem::remove(*copy, ignored);
    }
  } copy_guard{&copy};

  // Clears an older error, so that open_failure reports this dlopen. RTLD_NOW resolves the symbols
  // here, so a missing function fails the load and not a later call.
  dlerror();
  HandleGuard handle{dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL)};
  if (handle.handle == nullptr) throw std::runtime_error(open_failure(path, copy));
  // Called as a function that may throw: one written by hand might.
  const auto entry_point = reinterpret_cast<const function_library::Table* (*)()>(
      dlsym(handle.handle, function_library::entry_point_name));
  if (entry_point == nullptr) {
    throw std::runtime_error(where + " has no entry point " + function_library::entry_point_name +
                             " (a library of host functions defines it with KYZOR_FUNCTION_LIBRARY)");
  }
  const function_library::Table* table = nullptr;
  try {
    table = entry_point();
  } catch (...) {
    throw std::runtime_error(std::string(function_library::entry_point_name) + " of " + where + " threw");
  }
  if (table == nullptr) throw std::runtime_error(std::string(function_library::entry_point_name) + " of " + where +
                                                 " returned no table");
  // Compared before count and entries are read, because another header version may lay those out
  // differently.
  if (table->version != function_library::version) {
    throw std::runtime_error(where + " was built against version " + std::to_string(table->version) +
                             " of kyzor/FunctionLibrary.hpp; this host takes version " +
                             std::to_string(function_library::version) +
                             ": build it again against this host's installed tree");
  }
  if (table->count > kMaxFunctions || (table->count > 0 && table->entries == nullptr)) {
    throw std::runtime_error(where + ": its table claims " + std::to_string(table->count) + " functions" +
                             (table->entries == nullptr ? " and has none" : ", more than a host takes"));
  }

  std::shared_ptr<LibraryVersion> version(new LibraryVersion(handle.handle, copy));
  // The version now owns the handle and the copy. Both guards let go, or they would close and
  // remove a second time; a throw in the loop below destroys the version, which cleans up.
  handle.handle = nullptr;
  copy_guard.copy = nullptr;
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < table->count; ++i) {
    const function_library::Entry& entry = table->entries[i];
    if (entry.name == nullptr) {
      throw std::runtime_error(where + ": entry " + std::to_string(i) + " of its table has no name");
    }
    const std::string name = entry.name;
    if (!is_function_name(name)) {
      throw std::runtime_error(where + ": \"" + name +
                               "\" is not a function name clients can call (a letter, then letters, digits "
                               "and underscores)");
    }
    if (entry.function == nullptr) throw std::runtime_error(where + ": the function " + name + " is null");
    if (!seen.insert(name).second) throw std::runtime_error(where + " lists the function " + name + " twice");
    // The strings are copied, but the function pointer leads into the loaded copy and is good only
    // while this version lives. A null file falls back to the library's path.
    version->functions_.push_back({name, entry.function, entry.file != nullptr ? entry.file : where, entry.line});
  }
  return version;
}

LibraryVersion::~LibraryVersion() {
  dlclose(handle_);
  std::error_code ignored;
  std::filesystem::remove(copy_, ignored);
}

std::vector<std::string> LibraryVersion::names() const {
  std::vector<std::string> names;
  names.reserve(functions_.size());
  for (const auto& f : functions_) names.push_back(f.name);
  return names;
}

}  // namespace kyzor::demo
