/*
 * Serves functions out of shared libraries as session components and swaps in new code when a
 * library's file changes. Public calls and the watcher thread only wrap work in a numbered task
 * and queue it; the host thread finds the task by its number, runs do_load, do_reload or
 * do_unload, and settles a shared future with the outcome. mutex_ guards the library table,
 * tasks_mutex_ the waiting tasks, and where both are needed mutex_ is taken first. The table and
 * the registered functions share ownership of a version, so its code stays open until the last of
 * them lets go.
 */
#include "demo_host/FunctionLibraries.hpp"

#include "matrix/typed_array.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace kyzor::demo {
namespace {

// The host function through which the host thread runs a library task. Its
// one input is the task's number.
constexpr const char* kTaskFunction = "kyzorLibraryTask";

// What the host queue holds of a task: its number, and what the queue's
// listing says of it ("reload geometry").
struct LibraryTaskData {
  // Key into tasks_. Numbers count up from 1 and travel as a double, which is exact up to 2^53.
  std::uint64_t number;
  std::string label;
};

using TaskRequest = cmddistributor::FEvalCmdRequest<LibraryTaskData, cmddistributor::HyArrayResult>;

// The separator goes before a name once the text has something in it, so {"area", "volume"} gives
// "area, volume". An empty list still yields words, which keeps a record from ending in a bare
// colon.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "(no functions)" : text;
}

// "1.3 ms" since `began`.
std::string milliseconds_since(std::chrono::steady_clock::time_point began) {
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  char text[32];
  // to_chars writes no terminating null and returns the end of what it wrote, so the string is
  // built from that range. 1.26 becomes "1.3", whatever the locale.
  const auto result = std::to_chars(text, text + sizeof text, ms, std::chars_format::fixed, 1);
  return std::string(text, result.ptr) + " ms";
}

// The process's working directory; empty when the system cannot tell it.
std::filesystem::path working_directory() {
  // The error_code overload does not throw, so the constructor can call this while it initialises
  // its members. With an empty result, base_directory_ / path is simply path.
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace
}  // namespace kyzor::demo

namespace cmddistributor {

// Hands a task to the host function as its one argument. A specialisation has to be declared
// before a use that would instantiate the template, so this one and the next stand ahead of
// queue_task.
template <>
struct FEvalInputAdapter<kyzor::demo::LibraryTaskData> {
  static ArgumentList get_arguments(kyzor::demo::LibraryTaskData& data) {
    ArgumentList arguments;
    hyArray* number = hyCreateDoubleScalar(static_cast<double>(data.number));
    if (number == nullptr) throw std::bad_alloc();
    arguments.push_back(number);
    return arguments;
  }
};

template <>
struct FEvalCallLabel<kyzor::demo::LibraryTaskData> {
  // There is no call number, only text, so the session's notice about a running call shows the
  // bare label, such as "reload geometry".
  static CallLabel label(const kyzor::demo::LibraryTaskData& data) { return {std::nullopt, data.label}; }
};

}  // namespace cmddistributor

namespace kyzor::demo {

using orv::in_veltra::ComponentDefinition;
using veltra::host::HostCall;

// One piece of queued work and the promise behind the Pending its caller holds. The waiting table,
// run_task and the queue's callback share it by shared_ptr, so whichever finishes last frees it.
struct FunctionLibraries::Task {
  std::function<Outcome()> work;
  std::promise<Outcome> promise;
  std::atomic<bool> settled{false};

  // The first outcome stands: the work's, or the queue's when the task
  // never ran.
  void settle(Outcome outcome) {
    // exchange returns the earlier value, so one caller alone gets to set_value. A second
    // set_value on the same promise would throw std::future_error.
    if (!settled.exchange(true)) promise.set_value(std::move(outcome));
  }
};

// The working directory is taken once, here, and later relative paths are resolved against it. The
// registered host function captures this, so the destructor has to remove it before the object
// goes.
FunctionLibraries::FunctionLibraries(HostSession& session, EventPrinter& printer,
                                     cmddistributor::CmdDistributor& queue)
    : session_(session), printer_(printer), queue_(queue), base_directory_(working_directory()) {
  queue_.runtime().register_function(kTaskFunction, __FILE__, __LINE__, [this](HostCall& call) {
    const hyArray* number = call.input(0);
    // Element 0 is read as a plain double below, so an array of another class, a complex or sparse
    // one, or one without exactly one element is turned down first.
    if (hyGetClassID(number) != hyDOUBLE_CLASS || hyIsComplex(number) || hyIsSparse(number) ||
        hyGetNumberOfElements(number) != 1) {
      veltra::host::host_error("kyzor:library:task", std::string(kTaskFunction) + " takes a task's number.");
    }
    run_task(static_cast<std::uint64_t>(matrix::typed_array<const double>(number)[0]));
    return HostCall::Outputs();
  });
}

// The watcher goes first, because it queues reloads and reads both descriptors. Then the host
// functions go, then the table, then the private copies on disk.
FunctionLibraries::~FunctionLibraries() {
  if (watcher_.joinable()) {
    const std::uint64_t one = 1;
    // Makes the eventfd readable, which ends watch_files even when it sleeps without a timeout.
    // Only an interrupted write is tried again.
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    // Joined before mutex_ is taken: the watcher locks mutex_ in file_changed and queue_change, so
    // joining with it held could wait forever.
    watcher_.join();
  }
  if (inotify_ >= 0) ::close(inotify_);
  if (wake_ >= 0) ::close(wake_);
  auto& runtime = queue_.runtime();
  runtime.remove_function(kTaskFunction);
  std::lock_guard lock(mutex_);
  for (const auto& [name, library] : libraries_) {
    // Each registration holds a reference to its version. Dropping these first lets the clear
    // below release the last one where no call is running.
    for (const auto& function : library.functions) runtime.remove_function(function);
  }
  libraries_.clear();  // closes every version no call holds
  if (!private_directory_.empty()) {
    // A destructor must not throw, so a copy that cannot be deleted is left behind silently.
    std::error_code ignored;
    std::filesystem::remove_all(private_directory_, ignored);
  }
}

// ------------------------------------------------------------------ tasks

FunctionLibraries::Pending FunctionLibraries::queue_task(std::string label, std::function<Outcome()> work) {
  // The task waits in tasks_ under its number while the queued request carries only that number.
  // The host function passes it to run_task, which takes the entry out and settles the promise.
  // The callback and the catch below settle it when the task does not get to run.
  auto task = std::make_shared<Task>();
  task->work = std::move(work);
  Pending pending = task->promise.get_future().share();
  std::uint64_t number = 0;
  {
    std::lock_guard lock(tasks_mutex_);
    // Entered before the request is queued, since the host thread may run it at once and must find
    // it here.
    number = ++tasks_queued_;
    tasks_[number] = task;
  }
  // The label is moved into the request below, and both failure texts still need it.
  const std::string what = label;
  try {
    auto request = boost::make_shared<TaskRequest>(kTaskFunction, 0, cmddistributor::StreamID{0}, nullptr, nullptr,
                                                   cmddistributor::UndefinedContextIdentifiers,
                                                   LibraryTaskData{number, std::move(label)});
    queue_.enqueueWithFuture(
        request,
        [this, task, what](cmddistributor::CallFuture<cmddistributor::HyArrayResult>&) {
          // record() prints before settle() can turn down a second outcome, so the flag is tested
          // first. Without this, a task that ran could also be reported as not run.
          if (task->settled.load()) return;
          task->settle(record(false, what + " was not run: the host command queue stopped first"));
        },
        vtutil::cmddistributor::dequeue_when_available);
  } catch (const std::exception& e) {
    {
      // With no request queued, nobody would collect this entry. It is dropped, and the task is
      // settled with the reason so that a waiting caller gets an answer.
      std::lock_guard lock(tasks_mutex_);
      tasks_.erase(number);
    }
    task->settle(record(false, what + " was not run: " + e.what()));
  }
  return pending;
}

// Takes the task out under tasks_mutex_ but runs it with that lock released. The work locks
// mutex_, while queue_change locks mutex_ and then tasks_mutex_ through queue_task; holding the
// lock across the work would reverse that order and could deadlock.
void FunctionLibraries::run_task(std::uint64_t number) {
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(tasks_mutex_);
    const auto it = tasks_.find(number);
    if (it != tasks_.end()) {
      task = std::move(it->second);
      tasks_.erase(it);
    }
  }
  // A number can be used once. One that has run already, or was never given out, ends here.
  if (!task) veltra::host::host_error("kyzor:library:task", "No library task " + std::to_string(number) + " waits.");
  try {
    task->settle(task->work());
  } catch (const std::exception& e) {
    // do_load and do_reload turn their own failures into outcomes. This catches a standard
    // exception that still escapes the work, so that waiting callers get an answer.
    task->settle(record(false, std::string("a library task failed: ") + e.what()));
  }
}

// An error at either step gives the zero stamp, not a half-filled one. A reload that failed
// because the file was gone therefore still counts as tried for as long as the file stays gone.
FunctionLibraries::FileStamp FunctionLibraries::FileStamp::of(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  FileStamp stamp;
  stamp.time = std::filesystem::last_write_time(path, ec);
  if (ec) return {};
  stamp.size = std::filesystem::file_size(path, ec);
  if (ec) return {};
  return stamp;
}

FunctionLibraries::ReloadState FunctionLibraries::reload_state(const std::string& name) const {
  std::lock_guard lock(mutex_);
  ReloadState state;
  const auto it = libraries_.find(name);
  if (it == libraries_.end()) return state;
  const Library& library = it->second;
  // The file is looked at anew on each call, so the answer does not depend on the watcher having
  // noticed a change.
  const FileStamp now = FileStamp::of(library.path);
  state.served = true;
  state.version = library.version;
  state.functions = library.functions;
  // Neither flag is set while a reload is queued or a changed file has not been tried. Say the
  // version serving has stamp A and the file now has B: both are false. Once a reload of B fails,
  // failed is true; a further rewrite to C makes both false again.
  state.up_to_date = now == library.loaded && !library.reload_queued;
  state.failed = !state.up_to_date && now == library.failed && !library.reload_queued;
  if (state.failed) state.failure = library.failure;
  return state;
}

// Prints the text and returns the same text as the outcome, so the console and whoever waits on
// the Pending read the same words.
FunctionLibraries::Outcome FunctionLibraries::record(bool ok, const std::string& text) {
  printer_.print_record("library", text);
  return {ok, text};
}

FunctionLibraries::Pending FunctionLibraries::load(const std::string& path, const std::optional<std::string>& name) {
  // An absolute path replaces the base, a relative one is appended. With base /work,
  // "out/../geometry.so" becomes /work/geometry.so; this works on the text alone and does not
  // follow links.
  const std::filesystem::path absolute = (base_directory_ / path).lexically_normal();
  const std::string component = name ? *name : component_name_for(absolute);
  // Captured by value, because the task runs after this call has returned and its arguments may be
  // gone.
  return queue_task("load " + component, [this, absolute, component] { return do_load(absolute, component); });
}

FunctionLibraries::Pending FunctionLibraries::unload(const std::string& name) {
  return queue_task("unload " + name, [this, name] { return do_unload(name); });
}

FunctionLibraries::Pending FunctionLibraries::reload(const std::string& name) {
  // Queued each time it is asked for. The rule of one queued reload at a time applies to file
  // changes and is kept in queue_change.
  return queue_task("reload " + name, [this, name] { return do_reload(name); });
}

bool FunctionLibraries::serves(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return libraries_.count(name) > 0;
}

std::string FunctionLibraries::describe(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = libraries_.find(name);
  if (it == libraries_.end()) return {};
  return "library " + it->second.path.string() + ", version " + std::to_string(it->second.version);
}

// ------------------------------------------------------- on the host thread

std::shared_ptr<const LibraryVersion> FunctionLibraries::load_version(const std::filesystem::path& path,
                                                                      const std::string& name,
                                                                      std::uint64_t number) {
  if (private_directory_.empty()) {
    // mkdtemp overwrites the six X's in place, so it needs a writable string, which afterwards
    // holds the real name. It creates the directory for the owner alone.
    std::string pattern = (std::filesystem::temp_directory_path() / "kyzor-libraries-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a private directory like " + pattern + ": " + std::strerror(errno));
    }
    private_directory_ = pattern;
  }
  // The number is part of the file name, so a reload's geometry.2.so lies beside geometry.1.so and
  // the version still serving keeps its own file.
  return LibraryVersion::load(path, private_directory_ / (name + "." + std::to_string(number) + ".so"));
}

// Runs before anything is registered, so a clash leaves the runtime as it was. On a reload the
// owner's own names pass, since they are about to be replaced; on a first load owner is null and a
// taken name fails.
void FunctionLibraries::check_names(const LibraryVersion& version, const Library* owner) const {
  for (const auto& function : version.functions()) {
    if (owner != nullptr && contains(owner->functions, function.name)) continue;
    if (!queue_.runtime().has_function(function.name)) continue;
    std::string whose;
    for (const auto& [name, library] : libraries_) {
      // Only for the message: when no library has the function, it is the host's own and whose
      // stays empty.
      if (contains(library.functions, function.name)) whose = " (from the library served as " + name + ")";
    }
    throw std::runtime_error("the host has a function " + function.name + " already" + whose);
  }
}

// The lambda's copy of version keeps the library open for as long as the registration, or a call
// through it, lives. do_reload relies on a second registration under the same name taking the
// place of the first.
void FunctionLibraries::register_functions(const std::shared_ptr<const LibraryVersion>& version) {
  for (const auto& function : version->functions()) {
    queue_.runtime().register_function(function.name, function.file, function.line,
                                       [version, call = function.function](HostCall& host_call) {
                                         return call(host_call);
                                       });
  }
}

// What can be refused without touching the file is checked first. The functions are registered
// before the component that offers them, so that the server does not offer a name the host lacks.
// The table entry follows once the component is in.
FunctionLibraries::Outcome FunctionLibraries::do_load(const std::filesystem::path& path, const std::string& name) {
  const auto began = std::chrono::steady_clock::now();
  const std::string failed = "load of " + name + " failed: ";
  std::lock_guard lock(mutex_);
  if (!is_component_name(name)) {
    return record(false, failed + "\"" + name +
                             "\" cannot name a component (letters, digits, '_', '-' and '.'); give a name with "
                             "load PATH NAME");
  }
  if (const auto it = libraries_.find(name); it != libraries_.end()) {
    return record(false, failed + "the library " + it->second.path.string() + " is served as " + name +
                             " already; unload it first, or load this one under another name");
  }
  // Components added without a library are not in libraries_, so the session is asked as well.
  if (session_.components().count(name) > 0) {
    return record(false, failed + "a component " + name + " is registered already; load it under another name");
  }
  try {
    // Stamped before the file is copied. If the file is rewritten meanwhile, the stamp no longer
    // matches and reload_state reports the library as out of date; a stamp taken afterwards could
    // pass older code off as current.
    const FileStamp stamp = FileStamp::of(path);
    const auto version = load_version(path, name, 1);
    check_names(*version, nullptr);
    register_functions(version);
    const std::vector<std::string> names = version->names();
    try {
      ComponentDefinition definition;
      definition.functions = names;
      session_.add_component(name, definition);
    } catch (...) {
      // check_names has shown that none of these names existed before, so this takes away only
      // what was registered just above. The rethrow ends in the failure record below.
      for (const auto& function : names) queue_.runtime().remove_function(function);
      throw;
    }
    Library& library = libraries_[name];
    library.path = path;
    library.loaded = stamp;
    library.current = version;
    library.version = 1;
    library.functions = names;
    // A file that cannot be watched does not fail the load; the reason is added to the record.
    const std::string unwatched = start_watching(library, name);
    return record(true, "loaded " + name + " (version 1) from " + path.string() + " in " +
                            milliseconds_since(began) + ": " + joined(names) + unwatched);
  } catch (const std::exception& e) {
    return record(false, failed + e.what());
  }
}

// The old version gives way for good only after the session has accepted the new definition. A
// failure before that point leaves the version number and the table's functions as they were.
FunctionLibraries::Outcome FunctionLibraries::do_reload(const std::string& name) {
  const auto began = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  const auto it = libraries_.find(name);
  if (it == libraries_.end()) return record(false, "reload of " + name + " failed: no library is served as " + name);
  Library& library = it->second;
  library.reload_queued = false;  // a change from now on queues another
  auto& runtime = queue_.runtime();
  std::shared_ptr<const LibraryVersion> version;
  const FileStamp stamp = FileStamp::of(library.path);
  try {
    version = load_version(library.path, name, library.version + 1);
    check_names(*version, &library);
    auto components = session_.components();
    const auto component = components.find(name);
    // A component removed in the meantime makes the reload fail instead of being brought back by
    // it.
    if (component == components.end()) throw std::runtime_error("its component " + name + " is not registered");
    ComponentDefinition definition = component->second;  // its directory and path stay
    definition.functions = version->names();
    // Until the old names are dropped, the runtime holds both sets. From {area, volume} to {area,
    // mesh}: area and mesh now run new code and volume the old. Success then removes volume; a
    // refused update removes mesh and puts the old area back.
    register_functions(version);
    try {
      session_.update_component(name, definition);
    } catch (...) {
      // The previous version's functions again, and none of the new one's.
      for (const auto& function : definition.functions) {
        if (!contains(library.functions, function)) runtime.remove_function(function);
      }
      register_functions(library.current);
      throw;
    }
  } catch (const std::exception& e) {
    // Kept with the failure text, so reload_state can tell a file already tried from one changed
    // since.
    library.failed = stamp;
    library.failure = "reload of " + name + " failed: " + e.what() + "; version " +
                      std::to_string(library.version) + " goes on serving";
    return record(false, library.failure);
  }
  const std::vector<std::string> names = version->names();
  // Done after the component's update, so that a name is no longer offered by the time its
  // function goes.
  for (const auto& function : library.functions) {
    if (!contains(names, function)) runtime.remove_function(function);
  }
  const std::uint64_t previous = library.version;
  // Watches the old version without keeping it open. Its registrations are replaced or removed by
  // now, so once current moves on, only a running call can still hold it; expired() tells which of
  // the two endings the record gives.
  std::weak_ptr<const LibraryVersion> old = library.current;
  library.current = std::move(version);
  library.loaded = stamp;
  library.version = previous + 1;
  library.functions = names;
  const std::string closed = old.expired() ? "; version " + std::to_string(previous) + " unloaded"
                                           : "; version " + std::to_string(previous) +
                                                 " is unloaded when its last call ends";
  return record(true, "reloaded " + name + " (version " + std::to_string(library.version) + ") from " +
                          library.path.string() + " in " + milliseconds_since(began) + ": " + joined(names) + closed);
}

FunctionLibraries::Outcome FunctionLibraries::do_unload(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto it = libraries_.find(name);
  if (it == libraries_.end()) return record(false, "unload of " + name + " failed: no library is served as " + name);
  try {
    session_.remove_component(name);
  } catch (const std::exception&) {
    // Withdrawn already.
  }
  for (const auto& function : it->second.functions) queue_.runtime().remove_function(function);
  // Copied out because erase destroys the entry. The entry has to be gone before stop_watching
  // looks through the table, or it would count as a user of its own watch.
  const int watch = it->second.watch;
  const std::uint64_t number = it->second.version;
  std::weak_ptr<const LibraryVersion> old = it->second.current;
  libraries_.erase(it);
  stop_watching(watch);
  return record(true, "unloaded " + name + " (version " + std::to_string(number) +
                          "): its calls are answered 404 from now on" +
                          (old.expired() ? "" : "; the library is closed when its last call ends"));
}

// ----------------------------------------------------------------- watcher

std::string FunctionLibraries::start_watching(Library& library, const std::string& name) {
  const std::string reload_hint = "; \"reload " + name + "\" loads it again";
  // Set up once, at the first load. A failure is remembered in watch_failure_ and later loads
  // report it again without another try.
  if (inotify_ < 0 && watch_failure_.empty()) {
    // Non-blocking, so the watcher can read until nothing is left without getting stuck in the
    // last read.
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) watch_failure_ = std::string("inotify: ") + std::strerror(errno);
    if (inotify_ >= 0) {
      wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_ < 0) watch_failure_ = std::string("eventfd: ") + std::strerror(errno);
    }
    if (watch_failure_.empty()) {
      try {
        // Started last, when both descriptors are in place, since the thread reads them without
        // taking mutex_.
        watcher_ = std::thread([this] { watch_files(); });
      } catch (const std::system_error& e) {
        watch_failure_ = std::string("no thread for the watcher: ") + e.what();
      }
    }
    // All or nothing: a half-made setup is closed, and inotify_ at -1 tells the line below, later
    // loads and the destructor that there is no watcher.
    if (!watch_failure_.empty()) {
      if (inotify_ >= 0) ::close(inotify_);
      if (wake_ >= 0) ::close(wake_);
      inotify_ = wake_ = -1;
    }
  }
  if (inotify_ < 0) return "; its file is not watched (" + watch_failure_ + ")" + reload_hint;
  const std::filesystem::path directory = library.path.parent_path();
  // The directory is watched, not the file: a build that renames its output into place creates a
  // new inode, and a watch on the old file would not see it. Adding a directory twice returns the
  // same descriptor, so libraries can share one.
  library.watch = ::inotify_add_watch(inotify_, directory.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR);
  if (library.watch < 0) {
    return "; its file is not watched (" + directory.string() + ": " + std::strerror(errno) + ")" + reload_hint;
  }
  return {};
}

// Keeps the watch while another library in the table still uses the same descriptor.
void FunctionLibraries::stop_watching(int watch) {
  if (watch < 0) return;
  for (const auto& [name, library] : libraries_) {
    if (library.watch == watch) return;
  }
  ::inotify_rm_watch(inotify_, watch);
}

// Sleeps until an event arrives, the earliest deadline passes or the destructor writes to wake_.
// due belongs to this thread alone and needs no lock.
void FunctionLibraries::watch_files() noexcept {
  Due due;
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    int timeout = -1;
    if (!due.empty()) {
      auto next = due.begin()->second;
      for (const auto& [name, at] : due) next = std::min(next, at);
      // Rounded up, so 40.3 ms left waits 41 ms; rounding down would wake too early and spin
      // through the last fraction. A deadline already past gives 0, because poll takes a negative
      // timeout as forever.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
    }
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
    // The wake-up wins over anything else: reloads still in their quiet time are dropped.
    if (fds[1].revents != 0) return;
    try {
      if (fds[0].revents != 0) {
        for (;;) {
          const ssize_t length = ::read(inotify_, buffer, sizeof buffer);
          if (length <= 0) break;
          for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // The kernel's overflow event names no file, so every library is treated as changed.
            // Other events without a name concern the directory itself and are passed over.
            if (event->mask & IN_Q_OVERFLOW) {
              file_changed(-1, {}, due);
            } else if (event->len > 0) {
              file_changed(event->wd, event->name, due);
            }
            // len counts the name together with its padding nulls, so this lands on the next
            // event's header.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          }
        }
      }
      // Read after the new events are taken in, so an event that arrives just as a deadline passes
      // still pushes it back.
      const auto now = std::chrono::steady_clock::now();
      for (auto it = due.begin(); it != due.end();) {
        if (it->second > now) {
          ++it;
          continue;
        }
        queue_change(it->first);
        it = due.erase(it);
      }
    } catch (...) {
      // Memory ran out: that change is missed; "reload NAME" still loads it.
    }
  }
}

// Each event restarts the wait. Events at 0, 60 and 130 ms leave one entry, due at 230 ms.
void FunctionLibraries::file_changed(int watch, const std::string& file, Due& due) {
  const auto at = std::chrono::steady_clock::now() + kQuiet;
  std::lock_guard lock(mutex_);
  for (const auto& [name, library] : libraries_) {
    if (watch < 0 || (library.watch == watch && library.path.filename() == file)) due[name] = at;
  }
}

// The library may have been unloaded during the quiet time, and then nothing is queued. The flag
// is set under the same lock that do_reload needs to clear it, so the task cannot overtake this
// function.
void FunctionLibraries::queue_change(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto it = libraries_.find(name);
  if (it == libraries_.end() || it->second.reload_queued) return;
  it->second.reload_queued = true;
  record(true, name + ": " + it->second.path.string() + " changed; it is loaded again between host calls");
  // The result can be dropped: a future made from a promise does not block when destroyed, and the
  // task writes its own record.
  queue_task("reload " + name, [this, name] { return do_reload(name); });
}

}  // namespace kyzor::demo
