// The demo host's console: the commands a person types while the server
// serves, run one at a time on the console's thread. Each command writes
// its outcome through the printer; those that change the server write it
// as the server's completion callbacks report it, and wait for their own
// completion only, so that calls go on being served meanwhile.
//
// Threads: execute is called by one thread at a time (the console's).
#pragma once

#include "demo_host/EventPrinter.hpp"
#include "demo_host/FunctionLibraries.hpp"
#include "demo_host/HostSession.hpp"

#include "veltra/host/HostRuntime.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kyzor::demo {

class Console {
 public:
  // `detail` is what the printer shows at first; `quit` is called for the
  // "quit" command.
  Console(HostSession& session, FunctionLibraries& libraries, EventPrinter& printer,
          const veltra::host::HostRuntime& runtime, Detail detail, std::function<void()> quit);

  // Runs one command line; an empty line does nothing.
  void execute(const std::string& line);

  // The "help" text.
  static std::string help();

 private:
  void say(const std::string& text);
  void status();
  void components();
  void define(const std::vector<std::string>& words, bool update);
  void queue();
  void cancel(const std::string& number);
  // Waits a moment for a library task's record (which says how it went);
  // tells that it waits for the host when it takes longer.
  void await(const std::string& what, const FunctionLibraries::Pending& pending);
  // Waits up to `limit` until the library served as `name` serves its file
  // as it is on disk now, and says which version serves (or why not).
  void wait_reload(const std::string& name, std::chrono::seconds limit);
  void set_detail(Detail detail, const char* text);

  HostSession& session_;
  FunctionLibraries& libraries_;
  EventPrinter& printer_;
  const veltra::host::HostRuntime& runtime_;
  std::function<void()> quit_;
  Detail detail_ = Detail::lines;
};

}  // namespace kyzor::demo
