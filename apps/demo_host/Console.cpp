#include "demo_host/Console.hpp"

#include "cmddistributor/CmdDistributor.hpp"

#include <charconv>
#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

namespace kyzor::demo {
namespace {

using orv::in_veltra::ComponentDefinition;
using orv::in_veltra::Server;

// Both handed to the queue as the cancellation's message and quoted in the console's answer, so
// that the two agree.
constexpr const char* kCancelMessage = "Call cancelled from the host's console.";

// Splits at white space and knows no quoting, so a name or path given to a command cannot contain
// a space.
std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The whole text must be digits: from_chars skips no spaces and takes no sign for an unsigned
// type, and the pointer test refuses a rest such as the x in "12x". Empty text and numbers over 64
// bits come back as an error code.
std::optional<std::uint64_t> number_of(const std::string& text, std::uint64_t max) {
  std::uint64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::vector<std::string> split_path(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = text.find(':', begin);
    // The last part has no ':' after it; end is then npos, which is greater than begin, and substr
    // runs to the end of the text. Two colons in a row add no part: "/a::/b" gives /a and /b.
    if (end > begin) parts.push_back(text.substr(begin, end - begin));
    if (end == std::string::npos) return parts;
    begin = end + 1;
  }
}

const char* status_name(Server::Status status) {
  switch (status) {
    case Server::not_running: return "stopped";
    case Server::starting: return "starting";
    case Server::running: return "running";
    case Server::stopping: return "stopping";
  }
  // Reached only by a value outside the four above. With no default label, compilers can warn when
  // a new status is not handled.
  return "?";
}

std::string seconds_since(std::chrono::steady_clock::time_point since) {
  // Cuts to tenths instead of rounding: 1290 ms gives 12 tenths, printed as "1.2 s". The steady
  // clock keeps the time right when the system clock is set.
  const auto tenths =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count() / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// One line for the component list and for the answer to add and update. The working directory and
// path appear only when they are set.
std::string describe(const ComponentDefinition& definition) {
  std::string text;
  for (const auto& f : definition.functions) text += (text.empty() ? "" : ", ") + f;
  if (text.empty()) text = "(no functions)";
  if (definition.working_directory) text += "; working directory " + *definition.working_directory;
  if (definition.path) {
    std::string path;
    for (const auto& p : *definition.path) path += (path.empty() ? "" : ":") + p;
    text += "; path " + path;
  }
  return text;
}

}  // namespace

// The constructor records detail for status() but does not pass it on to the printer or the
// session, so it should be the level already in effect there.
Console::Console(HostSession& session, FunctionLibraries& libraries, EventPrinter& printer,
                 const veltra::host::HostRuntime& runtime, Detail detail, std::function<void()> quit)
    : session_(session),
      libraries_(libraries),
      printer_(printer),
      runtime_(runtime),
      quit_(std::move(quit)),
      detail_(detail) {}

std::string Console::help() {
  return "commands:\n"
         "  status                 the server's state, port, address, CORS, queue and request log\n"
         "  stop | start | restart stop, start, or stop and start the server (on the same port)\n"
         "  port N                 restart on port N; 0 takes a free port\n"
         "  cors on|off            send CORS headers or not (restarts a running server)\n"
         "  components             the components and their functions\n"
         "  add NAME FUNC... [--cwd DIR] [--path DIR:DIR...]\n"
         "                         register a component offering the host functions FUNC...\n"
         "  update NAME FUNC... [--cwd DIR | --no-cwd] [--path DIR:DIR... | --no-path]\n"
         "                         replace its functions (and its working directory or path)\n"
         "  remove NAME            withdraw a component; its calls are answered 404\n"
         "  load PATH [NAME]       serve the function library PATH as component NAME (named after\n"
         "                         the file by default), loading it again whenever it is rebuilt\n"
         "  unload NAME            withdraw a library's component and unload the library\n"
         "  reload NAME            load a library's file again now\n"
         "  wait-reload NAME [S]   wait (up to S seconds, 10) until the library's file as it is now\n"
         "                         serves, e.g. after a rebuild; says the version and functions\n"
         "  requests [N]           the last N requests (10), each new server run marked\n"
         "  show N | show RUN:N    request N of the newest run (or of run RUN): its run, inputs,\n"
         "                         outputs or error, with values\n"
         "  queue                  the host calls running and waiting\n"
         "  cancel N               cancel request N's host call, waiting or running\n"
         "  verbose | normal | quiet   how much the request log prints\n"
         "  help                   this text\n"
         "  quit                   stop the server and exit (also Ctrl-D)";
}

void Console::say(const std::string& text) { printer_.print_line(text); }

void Console::execute(const std::string& line) {
  const std::vector<std::string> words = words_of(line);
  if (words.empty()) return;
  const std::string& command = words[0];
  const std::size_t args = words.size() - 1;
  const auto usage = [&](const char* form) { say(std::string("usage: ") + form); };
  try {
    if (command == "help" || command == "?") {
      say(help());
    } else if (command == "status" && args == 0) {
      status();
    } else if (command == "stop" && args == 0) {
      session_.stop();
    } else if (command == "start" && args == 0) {
      session_.start();
    } else if (command == "restart" && args == 0) {
      session_.restart(std::nullopt);
    } else if (command == "port") {
      const auto port = args == 1 ? number_of(words[1], 65535) : std::nullopt;
      if (!port) return usage("port N, with N from 0 to 65535 (0 takes a free port)");
      session_.restart(static_cast<unsigned>(*port));
    } else if (command == "cors") {
      if (args != 1 || (words[1] != "on" && words[1] != "off")) return usage("cors on|off");
      session_.set_cors(words[1] == "on");
    } else if (command == "components" && args == 0) {
      components();
    } else if (command == "add" || command == "update") {
      if (args == 0) {
        return usage(command == "add" ? "add NAME FUNC... [--cwd DIR] [--path DIR:DIR...]"
                                      : "update NAME FUNC... [--cwd DIR | --no-cwd] [--path DIR:DIR... | --no-path]");
      }
      define(words, command == "update");
    } else if (command == "load") {
      if (args < 1 || args > 2) return usage("load PATH [NAME]");
      await("load", libraries_.load(words[1], args == 2 ? std::optional<std::string>(words[2]) : std::nullopt));
    } else if (command == "unload" || command == "reload") {
      if (args != 1) return usage(command == "unload" ? "unload NAME" : "reload NAME");
      await(command, command == "unload" ? libraries_.unload(words[1]) : libraries_.reload(words[1]));
    } else if (command == "wait-reload") {
      const auto seconds = args == 2 ? number_of(words[2], 3600) : std::optional<std::uint64_t>(10);
      if ((args != 1 && args != 2) || !seconds) return usage("wait-reload NAME [SECONDS], with at most 3600 seconds");
      wait_reload(words[1], std::chrono::seconds(*seconds));
    } else if (command == "remove") {
      if (args != 1) return usage("remove NAME");
      if (libraries_.serves(words[1])) {
        return say("remove failed: " + words[1] + " is served from a library; \"unload " + words[1] +
                   "\" withdraws it");
      }
      session_.remove_component(words[1]);
      say("removed " + words[1] + ": its calls are answered 404 from now on");
    } else if (command == "requests") {
      const auto count = args == 0 ? std::optional<std::uint64_t>(10) : number_of(words[1], 1000000);
      if (args > 1 || !count) return usage("requests [N]");
      printer_.report([n = *count](RequestJournal& journal) { return journal.recent(n); });
    } else if (command == "show") {
      // "show N": the newest run's request N; "show RUN:N" an older run's.
      const std::string& which = args == 1 ? words[1] : std::string();
      const std::size_t colon = which.find(':');
      if (colon != std::string::npos) {
        const auto run = number_of(which.substr(0, colon), UINT64_MAX - 1);
        const auto number = number_of(which.substr(colon + 1), UINT64_MAX - 1);
        if (!run || !number) return usage("show N or show RUN:N, with N a request number");
        printer_.report([r = *run, n = *number](RequestJournal& journal) { return journal.show(r, n); });
        return;
      }
      const auto number = args == 1 ? number_of(which, UINT64_MAX - 1) : std::nullopt;
      if (!number) return usage("show N or show RUN:N, with N a request number");
      printer_.report([n = *number](RequestJournal& journal) { return journal.show(n); });
    } else if (command == "queue" && args == 0) {
      queue();
    } else if (command == "cancel") {
      if (args != 1) return usage("cancel N, with N a request number");
      cancel(words[1]);
    } else if (command == "verbose" && args == 0) {
      set_detail(Detail::verbose, "verbose: each request's start, inputs and outputs are printed too");
    } else if (command == "normal" && args == 0) {
      set_detail(Detail::lines, "normal: one line per request");
    } else if (command == "quiet" && args == 0) {
      set_detail(Detail::quiet, "quiet: no line per request (\"requests\" still lists them)");
    } else if ((command == "quit" || command == "exit") && args == 0) {
      quit_();
    } else {
      say("unknown command \"" + line + "\"; type \"help\" for the commands");
    }
  } catch (const std::exception& e) {
    say(command + " failed: " + e.what());
  }
}

void Console::status() {
  // Read once, so that the printed name and the decision to show the port come from the same
  // moment even if the server changes state meanwhile.
  const Server::Status status = session_.status();
  std::string text = std::string("server: ") + status_name(status);
  if (status == Server::running) text += " on port " + std::to_string(session_.port()) + ", " + session_.url();
  text += "\ncors: ";
  text += session_.cors() ? "on" : "off";
  text += "\nrequest log: ";
  text += detail_ == Detail::verbose ? "verbose" : detail_ == Detail::quiet ? "quiet" : "normal";
  // Mentioned only when events were lost, since the request log is then incomplete.
  if (const std::uint64_t dropped = printer_.dropped(); dropped > 0) {
    text += " (" + std::to_string(dropped) + " events dropped)";
  }
  const auto held = session_.queue_status();
  const auto limits = session_.queue_limits();
  text += "\ncalls held: " + std::to_string(held.calls) + " of at most " + std::to_string(limits.calls) + ", " +
          std::to_string(held.body_bytes) + " B of bodies of at most " + std::to_string(limits.body_bytes) + " B";
  text += "\ncomponents: " + std::to_string(session_.components().size());
  say(text);
}

void Console::components() {
  const auto all = session_.components();
  if (all.empty()) return say("no components");
  std::string text;
  for (const auto& [name, definition] : all) {
    text += (text.empty() ? "" : "\n") + name + ": " + describe(definition);
    // The description is empty for a component that comes from no library, and nothing is added
    // then.
    if (const std::string library = libraries_.describe(name); !library.empty()) text += "; " + library;
  }
  say(text);
}

void Console::define(const std::vector<std::string>& words, bool update) {
  const std::string& name = words[1];
  if (!update && name.find('/') != std::string::npos) {
    // Calls name the component as the first segment of their path.
    return say("add failed: a component name cannot hold \"/\": calls are POST /<component>/<function>, "
               "so \"" + name + "\" could be called only as a percent-encoded path");
  }
  ComponentDefinition definition;
  if (update) {
    const auto all = session_.components();
    const auto it = all.find(name);
    if (it == all.end()) return say("update failed: no component \"" + name + "\" is registered");
    definition.working_directory = it->second.working_directory;
    definition.path = it->second.path;
  }
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string& word = words[i];
    if ((word == "--cwd" || word == "--path") && i + 1 < words.size()) {
      const std::string& value = words[++i];
      if (word == "--cwd") {
        definition.working_directory = value;
      } else {
        definition.path = split_path(value);
      }
    } else if (update && word == "--no-cwd") {
      definition.working_directory = boost::none;
    } else if (update && word == "--no-path") {
      definition.path = boost::none;
    } else if (word.rfind("--", 0) == 0) {
      return say((update ? "update" : "add") + std::string(" failed: unknown option \"") + word + "\"");
    } else {
      definition.functions.push_back(word);
    }
  }
  if (update) {
    session_.update_component(name, definition);
  } else {
    session_.add_component(name, definition);
  }
  std::string text = (update ? "updated " : "added ") + name + ": " + describe(definition);
  if (update && libraries_.serves(name)) {
    text += "\nnote: " + name + " is served from a library: its functions follow the library's when it is reloaded";
  }
  for (const auto& function : definition.functions) {
    if (!runtime_.has_function(function)) text += "\nnote: the host has no function \"" + function + "\"; its calls fail";
  }
  say(text);
}

void Console::queue() {
  // The queue belongs to the whole process, so the list may hold calls that carry no request
  // number; the label's text or the function's name stands for them below.
  const auto calls = cmddistributor::CmdDistributor::instance().calls();
  std::size_t running = 0;
  for (const auto& call : calls) running += call.running ? 1 : 0;
  std::string text = "host calls: " + std::to_string(running) + " running, " + std::to_string(calls.size() - running) +
                     " waiting";
  for (const auto& call : calls) {
    text += call.running ? "\n  running " : "\n  waiting ";
    if (call.label.number) {
      // This is the number that "cancel N" and "show N" take.
      text += "#" + std::to_string(*call.label.number) + ' ' + call.label.text;
    } else if (!call.label.text.empty()) {
      text += call.label.text;
    } else {
      text += call.function_name;
    }
    // Counted from the moment the call was queued, for running calls too, so their time includes
    // the wait.
    text += " for " + seconds_since(call.queued_at);
  }
  say(text);
}

void Console::cancel(const std::string& text) {
  const auto number = number_of(text, UINT64_MAX);
  if (!number) return say("usage: cancel N, with N a request number");
  auto& queue = cmddistributor::CmdDistributor::instance();
  for (const auto& call : queue.calls()) {
    // A call without a number differs from every number, so calls that belong to no request are
    // passed over.
    if (call.label.number != *number) continue;
    const std::string who = "request " + text + " (" + call.label.text + ")";
    // The list is a snapshot and the call may end before this line; a false result is therefore
    // reported as an ended call, not as an error.
    if (!queue.cancel_for(call.id, true, kCancelMessage)) return say("cancel: " + who + " has just ended");
    // running is the state in the snapshot, taken before the cancellation. It decides the wording
    // only: a running call has been asked to stop and may go on for a while.
    return say(call.running ? "cancel: " + who + " runs; it is asked to stop"
                            : "cancel: " + who + " was waiting; it is answered with the host error \"" +
                                  kCancelMessage + "\"");
  }
  say("cancel: no host call of request " + text + " is waiting or running");
}

// Waits at most one second, so a quick load is finished before the next command is read. The
// result is not fetched: a ready task may have failed, and nothing is said about that here.
void Console::await(const std::string& what, const FunctionLibraries::Pending& pending) {
  // The task's record tells its outcome; a host busy with a call runs it
  // once that call ends, and the console goes on meanwhile.
  if (pending.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    say(what + ": waits for the host's running call; its outcome follows once the host has run it");
  }
}

void Console::wait_reload(const std::string& name, std::chrono::seconds limit) {
  // Polled: the library's state changes on the host thread and the
  // watcher's, and a script waits here a fraction of a second at most.
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const FunctionLibraries::ReloadState state = libraries_.reload_state(name);
    if (!state.served) return say("wait-reload failed: no library is served as " + name);
    if (state.up_to_date) {
      std::string functions;
      for (const auto& f : state.functions) functions += (functions.empty() ? "" : ", ") + f;
      return say("wait-reload: " + name + " version " + std::to_string(state.version) + " serves (functions " +
                 functions + ")");
    }
    if (state.failed) return say("wait-reload: " + state.failure);
    if (std::chrono::steady_clock::now() >= give_up) {
      return say("wait-reload: " + name + " is still version " + std::to_string(state.version) + " after " +
                 std::to_string(limit.count()) + " s; its file changed and waits to be loaded between host calls");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Console::set_detail(Detail detail, const char* text) {
  detail_ = detail;
  // Listening and value keeping are switched on before the printer's level changes, so that the
  // new level has its events and values to print. Neither is switched off here: going back to
  // normal or quiet changes only what is printed, and "requests" still finds its entries.
  if (detail != Detail::quiet) session_.set_listening(true);
  if (detail == Detail::verbose) printer_.keep_values(true);
  printer_.set_detail(detail);
  say(text);
}

}  // namespace kyzor::demo
