// The demo host's function libraries (kyzor/FunctionLibrary.hpp): each one
// is served as a component, and loaded again when its file is replaced on
// disk, while the host serves.
//
// Loads, reloads and unloads run on the host thread between host calls, as
// tasks queued on the host command queue behind the calls queued before
// them: a call already running finishes on the code it began with, and the
// calls after the task run the new code. A task copies and opens the new
// version (LibraryVersion), registers its functions in the host runtime,
// makes the component offer exactly them (a function the new version lacks
// is withdrawn: the server answers it as a function the component does not
// offer, and a call of it already queued gets the host's undefined-function
// error), and writes a "[library]" record with the library, its functions
// and how long it took. A version that fails to load or to register leaves
// the one before it serving, and the record says why.
//
// Each registered function holds its version, and the host runtime holds a
// function's registration while a call of it runs: a version is closed once
// it has been replaced and no call of it runs any more.
//
// Watching: one inotify instance, made at the first load, watches the
// directories of the loaded libraries. A library's file counts as replaced
// when a file of its name there is closed after writing (a rewrite in
// place, or a linker's new file) or is moved there (a build that renames
// its output into place), once no further such event has come for 100 ms,
// so that a file written in several steps is loaded once, complete. A
// reload that is queued already is not queued again: it reads the file as
// it is when it runs.
//
// Threads: load, unload and reload from any thread but the host thread
// (each queues its task and returns); the others from any thread. The
// watcher has a thread of its own.
#pragma once

#include "demo_host/EventPrinter.hpp"
#include "demo_host/HostSession.hpp"
#include "demo_host/LibraryVersion.hpp"

#include "cmddistributor/CmdDistributor.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kyzor::demo {

class FunctionLibraries {
 public:
  // What a task did: whether it succeeded, and the text of its record.
  struct Outcome {
    bool ok = false;
    std::string text;
  };
  using Pending = std::shared_future<Outcome>;

  // How long a library's file must stay quiet after a change before it is
  // loaded again.
  static constexpr std::chrono::milliseconds kQuiet{100};

  FunctionLibraries(HostSession& session, EventPrinter& printer, cmddistributor::CmdDistributor& queue);
  FunctionLibraries(const FunctionLibraries&) = delete;
  FunctionLibraries& operator=(const FunctionLibraries&) = delete;
  // Withdraws the libraries' functions and closes them. Requires: the host
  // command queue runs no task of this object (it has shut down, say).
  ~FunctionLibraries();

  // Queues the load of the library at `path` (relative to the working
  // directory the host had when this object was made: host calls change
  // it for their time) as the component `name`, component_name_for(path)
  // when none is given.
  Pending load(const std::string& path, const std::optional<std::string>& name);
  // Queues the unload of the library served as `name`: its component is
  // withdrawn, then its functions.
  Pending unload(const std::string& name);
  // Queues a load of the library's file again, as a change on disk does.
  Pending reload(const std::string& name);

  // Whether the component `name` is served from a library.
  bool serves(const std::string& name) const;

  // Where the library served as `name` stands against its file on disk.
  struct ReloadState {
    bool served = false;     // a library is served as `name`
    bool up_to_date = false;  // the version serving was loaded from the file as it is now
    bool failed = false;      // the file as it is now was tried and did not load
    std::uint64_t version = 0;
    std::vector<std::string> functions;
    std::string failure;  // the record of that failed try
  };
  ReloadState reload_state(const std::string& name) const;
  // "library PATH, version N" for a library's component, else empty.
  std::string describe(const std::string& name) const;

 private:
  // A file's modification time and size: what tells a rebuilt file from
  // the one loaded.
  struct FileStamp {
    std::filesystem::file_time_type time{};
    std::uintmax_t size = 0;
    bool operator==(const FileStamp&) const = default;
    static FileStamp of(const std::filesystem::path& path) noexcept;
  };
  struct Library {
    std::filesystem::path path;  // absolute: the file watched
    FileStamp loaded;            // of the file the current version came from
    FileStamp failed;            // of the file a reload last failed on
    std::string failure;         // that reload's record
    std::shared_ptr<const LibraryVersion> current;
    std::uint64_t version = 0;  // the current version's number, from 1
    std::vector<std::string> functions;  // registered in the host runtime
    int watch = -1;  // the inotify watch of its directory
    bool reload_queued = false;
  };
  struct Task;

  // Queues `work` on the host thread under `label` (the host queue's
  // listing shows it).
  Pending queue_task(std::string label, std::function<Outcome()> work);
  // Runs task `number`; the body of the host function that tasks call.
  void run_task(std::uint64_t number);

  // The tasks' work, on the host thread.
  Outcome do_load(const std::filesystem::path& path, const std::string& name);
  Outcome do_reload(const std::string& name);
  Outcome do_unload(const std::string& name);
  // Loads the next version of `name` from `path` into the private
  // directory. Throws std::runtime_error.
  std::shared_ptr<const LibraryVersion> load_version(const std::filesystem::path& path, const std::string& name,
                                                     std::uint64_t number);
  // Throws std::runtime_error when one of `version`'s functions is the
  // host's already and not `owner`'s.
  void check_names(const LibraryVersion& version, const Library* owner) const;
  // Registers `version`'s functions, each holding the version.
  void register_functions(const std::shared_ptr<const LibraryVersion>& version);
  Outcome record(bool ok, const std::string& text);

  // The watcher. start_watching returns what the load's record adds when
  // the library cannot be watched; stop_watching drops a watch no library
  // uses any more. Both with mutex_ held.
  std::string start_watching(Library& library, const std::string& name);
  void stop_watching(int watch);
  using Due = std::map<std::string, std::chrono::steady_clock::time_point>;
  void watch_files() noexcept;
  // Notes that `file` changed in the directory of `watch` (-1: any file
  // may have, events were lost).
  void file_changed(int watch, const std::string& file, Due& due);
  // Queues the reload of `name` for a change on disk, unless one is queued.
  void queue_change(const std::string& name);

  HostSession& session_;
  EventPrinter& printer_;
  cmddistributor::CmdDistributor& queue_;
  const std::filesystem::path base_directory_;

  mutable std::mutex mutex_;
  std::map<std::string, Library> libraries_;  // guarded by mutex_; by component name
  std::filesystem::path private_directory_;    // guarded by mutex_; made at the first load
  int inotify_ = -1;                           // guarded by mutex_ until the watcher starts
  int wake_ = -1;                              // an eventfd that ends the watcher
  std::string watch_failure_;                  // guarded by mutex_; why there is no watcher
  std::thread watcher_;

  std::mutex tasks_mutex_;
  std::uint64_t tasks_queued_ = 0;                         // guarded by tasks_mutex_
  std::map<std::uint64_t, std::shared_ptr<Task>> tasks_;  // guarded by tasks_mutex_; not yet run
};

}  // namespace kyzor::demo
