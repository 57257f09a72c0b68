// The built-in host function "zorExecuteInVeltra": runs one call of a
// server inside the host, described by a settings struct, and returns the
// call's outputs as one 1xN cell.
#include <cmath>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "fl/i18n/codecvt.hpp"
#include "matrix/get_string.hpp"
#include "veltra/host/HostRuntime.hpp"

namespace veltra::host {

namespace {

constexpr const char* settings_identifier = "VELTRA:zorExecuteInVeltra:InvalidSettings";
// The order matters: read_settings compares the names position by position and then fetches the
// values by the numbers 0 to 3.
constexpr const char* field_names[] = {"functionName", "numberOfOutputs", "workingDirectory",
                                       "veltraPath"};
// Largest output count that a double holds exactly.
constexpr double max_number_of_outputs = 9007199254740992.0;

[[noreturn]] void invalid_settings(const std::string& reason) {
  host_error(settings_identifier, "Invalid call settings for zorExecuteInVeltra: " + reason + ".");
}

// A null array is simply no match, so an unset field or cell slot can be passed in directly and
// ends in the caller's own error message.
bool is_matrix(const hyArray* a, hyClassID class_id) {
  return a != nullptr && hyGetClassID(a) == class_id && !hyIsSparse(a) &&
         hyGetNumberOfDimensions(a) == 2;
}

// A 1xN char array, N >= 1 unless `allow_empty`, which also admits 0x0.
bool is_text(const hyArray* a, bool allow_empty) {
  if (!is_matrix(a, hyCHAR_CLASS)) return false;
  const std::size_t* dims = hyGetDimensions(a);
  if (dims[0] == 1) return dims[1] >= 1 || allow_empty;
  return allow_empty && dims[0] == 0 && dims[1] == 0;
}

// The 0x0 double that stands for "none".
bool is_none(const hyArray* a) {
  if (!is_matrix(a, hyDOUBLE_CLASS) || hyIsComplex(a)) return false;
  const std::size_t* dims = hyGetDimensions(a);
  return dims[0] == 0 && dims[1] == 0;
}

std::string text_of(const hyArray* a) {
  const fl::i18n::codecvt_ustring_to_string converter("UTF-8");
  return matrix::get_string(a, converter);
}

// An unset optional leaves the host's folder or search path as it is. An empty path vector is
// something else: it swaps in a search path without entries.
struct Settings {
  std::string function_name;
  std::size_t nargout = 0;
  std::optional<std::string> working_directory;
  std::optional<std::vector<std::string>> path;
};

Settings read_settings(const hyArray* s) {
  if (!is_matrix(s, hySTRUCT_CLASS) || hyGetNumberOfElements(s) != 1 ||
      hyGetM(s) != 1) {
    invalid_settings("the first argument must be a 1x1 struct");
  }
  bool fields_match = hyGetNumberOfFields(s) == std::size(field_names);
  // Having fields_match in the condition skips the loop when the field count differs and ends it
  // at the first wrong name.
  for (std::size_t k = 0; fields_match && k < std::size(field_names); ++k) {
    fields_match = std::string_view(hyGetFieldNameByNumber(s, k)) == field_names[k];
  }
  if (!fields_match) {
    invalid_settings(
        "the struct must have exactly the fields functionName, numberOfOutputs, "
        "workingDirectory and veltraPath, in that order");
  }
  Settings settings;

  const hyArray* name = hyGetFieldByNumber(s, 0, 0);
  if (!is_text(name, false)) invalid_settings("functionName must be a nonempty 1xN char array");
  settings.function_name = text_of(name);

  const hyArray* count = hyGetFieldByNumber(s, 0, 1);
  if (!is_matrix(count, hyDOUBLE_CLASS) || hyIsComplex(count) ||
      hyGetNumberOfElements(count) != 1) {
    invalid_settings("numberOfOutputs must be a 1x1 double");
  }
  const double value = *static_cast<const double*>(hyGetData(count));
  // The negated range also refuses NaN, for which both comparisons are false. It has to come
  // before the cast below, because converting an out-of-range double to size_t is undefined. 2.0
  // passes; 2.5 is refused, as its floor is 2.
  if (!(value >= 0 && value <= max_number_of_outputs) || std::floor(value) != value) {
    invalid_settings("numberOfOutputs must hold a nonnegative integer");
  }
  settings.nargout = static_cast<std::size_t>(value);

  const hyArray* directory = hyGetFieldByNumber(s, 0, 2);
  if (is_text(directory, false)) {
    settings.working_directory = text_of(directory);
  } else if (!is_none(directory)) {
    invalid_settings("workingDirectory must be a nonempty 1xN char array or a 0x0 double");
  }

  const hyArray* path = hyGetFieldByNumber(s, 0, 3);
  // A 1x0 cell is accepted and gives an empty path, while the 0x0 double handled below leaves the
  // path unset.
  if (is_matrix(path, hyCELL_CLASS) && hyGetM(path) == 1) {
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < hyGetNumberOfElements(path); ++i) {
      const hyArray* entry = hyGetCell(path, i);
      if (!is_text(entry, true)) invalid_settings("every veltraPath entry must be a 1xN char array");
      entries.push_back(text_of(entry));
    }
    settings.path = std::move(entries);
  } else if (!is_none(path)) {
    invalid_settings("veltraPath must be a 1xN cell array or a 0x0 double");
  }
  return settings;
}

// Changes the process's working directory for one call and changes back
// when the call ends, however it ends. Going back is best effort: a folder
// that vanished meanwhile leaves the host where the call left it.
class DirectoryScope {
 public:
  // The old folder is recorded before the change. When either step fails, the constructor does not
  // complete, so the destructor does not run, and there is no change to undo.
  explicit DirectoryScope(const std::string& directory) {
    std::error_code ec;
    previous_ = std::filesystem::current_path(ec);
    if (ec) host_error("VELTRA:cd:Unknown", "Cannot read the current folder: " + ec.message() + ".");
    std::filesystem::current_path(directory, ec);
    if (ec) {
      host_error("VELTRA:cd:NonExistentFolder",
                 "Cannot change the current folder to '" + directory + "': " + ec.message() + ".");
    }
  }
  ~DirectoryScope() {
    std::error_code ec;
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the process.
    std::filesystem::current_path(previous_, ec);
  }
  DirectoryScope(const DirectoryScope&) = delete;
  DirectoryScope& operator=(const DirectoryScope&) = delete;

 private:
  std::filesystem::path previous_;
};

// Swaps a search path in for one call and back out when it ends.
class PathScope {
 public:
  // Both vectors are held by reference, and the caller's replacement stores the original path
  // meanwhile, so both must outlive the scope. Swapping cannot fail, which lets the destructor
  // restore the path even while an exception unwinds.
  PathScope(std::vector<std::string>& path, std::vector<std::string>& replacement) noexcept
      : path_(path), saved_(replacement) {
    path_.swap(saved_);
  }
  ~PathScope() { path_.swap(saved_); }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

 private:
  std::vector<std::string>& path_;
  std::vector<std::string>& saved_;
};

}  // namespace

HostCall::Outputs HostRuntime::execute_in_veltra(HostCall& call) {
  if (call.nargin() < 1) host_error("VELTRA:minrhs", "Not enough input arguments.");
  if (call.nargout() > 1) host_error("VELTRA:TooManyOutputs", "Too many output arguments.");
  // Declared before the two scopes so that it is destroyed after them: PathScope parks the host's
  // real search path in settings.path until its destructor swaps it back.
  Settings settings = read_settings(call.input(0));

  // The folder changes first and the path second, and they are undone in reverse. If the folder
  // cannot be changed, the search path has not been touched.
  std::optional<DirectoryScope> directory;
  if (settings.working_directory) directory.emplace(*settings.working_directory);
  std::optional<PathScope> path;
  if (settings.path) path.emplace(search_path_, *settings.path);

  // Input 0 holds the settings, so the called function gets the inputs from 1 on. Its output count
  // comes from the settings, not from this call's own nargout, which is at most 1.
  HostCall::Outputs outputs =
      call.invoke(settings.function_name, settings.nargout, call.inputs().subspan(1));

  // Sized by the outputs that came back, so a call that returns none gives a 1x0 cell.
  matrix::array_ptr cell = matrix::from_veltra(hyCreateCellMatrix(1, outputs.size()));
  if (!cell) throw std::bad_alloc();
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // The cell takes each output over; an unset output stays an unset slot.
    if (hySetCell(cell.get(), i, outputs[i].get())) (void)outputs[i].release();
  }
  HostCall::Outputs result;
  result.push_back(std::move(cell));
  return result;
}

}  // namespace veltra::host
