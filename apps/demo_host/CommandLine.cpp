#include "demo_host/CommandLine.hpp"

#include "demo_host/LibraryVersion.hpp"

#include "orv/in_veltra/Version.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace kyzor::demo {
namespace {

constexpr const char* kProgram = "kyzor_demo_host";

struct Flag {
  const char* name;
  const char* value;  // nullptr: the flag takes none
  const char* help;
};

constexpr Flag kFlags[] = {
    {"--port", "N", "Listen on port N of 127.0.0.1 (or of KYZOR_LISTEN_ADDRESS); 0 takes a free port. Default 9910."},
    {"--cors", nullptr, "Send CORS headers, so that web pages of any origin may call the server."},
    {"--inspector", nullptr,
     "Serve the inspector page and keep the request history whatever the listening address (on by default on "
     "loopback)."},
    {"--no-inspector", nullptr, "Serve no inspector page and keep no request history."},
    {"--verbose", nullptr, "Also print each request's start, and its inputs and outputs with their values."},
    {"--quiet", nullptr, "Print no line per request, nor the server's log records (as for load benchmarks)."},
    {"--count-records", nullptr,
     "Listen for the request records and only count them, printing nothing for them (with --quiet: what a "
     "record listener costs, for load benchmarks)."},
    {"--console", nullptr,
     "Read console commands from standard input even when it is not a terminal, one per line."},
    {"--no-console", nullptr, "Read no console commands, even when standard input is a terminal."},
    {"--queue-calls", "N", "Hold at most N calls at once; more are answered 503 at once. Default 1024."},
    {"--queue-bytes", "N", "Hold at most N bytes of request bodies at once; more are answered 503. Default 1 GiB."},
    {"--library", "PATH",
     "Serve the function library PATH as a component named after its file (libgeo.so: geo), reloaded when "
     "rebuilt. Repeatable."},
    {"--component", "NAME", "Name the component of the --library just before it NAME."},
    {"--version", nullptr, "Print the library's version and build date, and exit."},
    {"--help", nullptr, "Print this help (also -h), and exit."},
};

// Without options the caller has nothing to run, only the text to print and the status 2.
CommandLine failure(const std::string& text) { return {std::nullopt, std::string(kProgram) + ": " + text + "\n", 2}; }

// A decimal number from `min` to `max`.
std::optional<unsigned long long> number(const std::string& text, unsigned long long min, unsigned long long max) {
  // strtoull would skip leading spaces and accept a sign, turning "-1" into a huge value, so the
  // first character must be a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE would
  // otherwise reject a good number.
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // Text after the digits is refused as well: "80x" leaves end at the x.
  if (*end != '\0' || errno == ERANGE || value < min || value > max) return std::nullopt;
  return value;
}

}  // namespace

std::string help_text() {
  std::string text = std::string("usage: ") + kProgram +
                     " [flags]\n\n"
                     "A stand-in for a running VELTRA session: serves the components \"demo\" and \"demo_paths\"\n"
                     "over HTTP through libkyzor_in_veltra, and those of function libraries given with\n"
                     "--library, and prints one line per request. When standard input is a terminal it\n"
                     "also reads console commands (type \"help\" there).\n\n"
                     "flags:\n";
  for (const Flag& flag : kFlags) {
    std::string name = std::string("  ") + flag.name + (flag.value ? std::string(" ") + flag.value : "");
    // Pads the flag column to 20 characters, with at least two spaces before the help. The longest
    // entry, "  --component NAME", has 18 and just fits; a longer one would push its own help to
    // the right.
    name.resize(std::max<std::size_t>(name.size() + 2, 20), ' ');
    text += name + flag.help + "\n";
  }
  text +=
      "\nenvironment:\n"
      "  KYZOR_LISTEN_ADDRESS  the address to listen on instead of 127.0.0.1 (lets other machines in)\n"
      "  KYZOR_ALLOWED_HOSTS   with it, the host names clients may use (comma-separated)\n"
      "\nexit status: 0 after a stop, 1 when the server cannot start or a --library cannot be loaded,\n"
      "2 for a wrong flag, "
      "128 + the signal's number when a second Ctrl-C or SIGTERM ends the stop at once.\n";
  return text;
}

CommandLine parse_command_line(const std::vector<std::string>& arguments) {
  Options options;
  bool quiet = false;
  bool verbose = false;
  bool console = false;
  bool no_console = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string arg = arguments[i];
    std::optional<std::string> value;
    if (const std::size_t equals = arg.find('='); arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg.resize(equals);
    }
    const Flag* flag = nullptr;
    for (const Flag& f : kFlags) {
      if (arg == f.name) flag = &f;
    }
    if (arg == "-h") flag = &kFlags[std::size(kFlags) - 1];
    if (flag == nullptr) {
      if (arg.rfind("-", 0) != 0) return failure("unexpected argument \"" + arguments[i] + "\"; see --help");
      return failure("unknown flag \"" + arg + "\"; see --help");
    }
    if (flag->value == nullptr && value) return failure(arg + " takes no value; see --help");
    if (flag->value != nullptr && !value) {
      if (i + 1 >= arguments.size()) {
        return failure(arg + " needs a value (" + arg + " " + flag->value + "); see --help");
      }
      // "--library --no-console" forgot the path: the next flag is not it.
      if (arguments[i + 1].rfind("--", 0) == 0) {
        return failure(arg + " needs a value (" + arg + " " + flag->value + "), not the flag \"" + arguments[i + 1] +
                       "\"; see --help");
      }
      value = arguments[++i];
    }
    const std::string name = flag->name;
    if (name == "--help") return {std::nullopt, help_text(), 0};
    if (name == "--version") {
      return {std::nullopt,
              std::string(kProgram) + " with libkyzor_in_veltra " + libkyzor_in_veltra_version + ", built " +
                  libkyzor_in_veltra_build_date + "\n",
              0};
    }
    if (name == "--port") {
      const auto port = number(*value, 0, 65535);
      if (!port) return failure("--port takes a port number from 0 to 65535, not \"" + *value + "\"");
      options.port = static_cast<unsigned>(*port);
    } else if (name == "--queue-calls" || name == "--queue-bytes") {
      const auto bound = number(*value, 1, std::numeric_limits<std::size_t>::max());
      if (!bound) return failure(name + " takes a whole number of at least 1, not \"" + *value + "\"");
      (name == "--queue-calls" ? options.limits.calls : options.limits.body_bytes) = static_cast<std::size_t>(*bound);
    } else if (name == "--library") {
      if (value->empty()) return failure("--library takes the path of a function library");
      options.libraries.push_back({*value, std::nullopt});
    } else if (name == "--component") {
      if (options.libraries.empty()) return failure("--component names the --library before it, and none is");
      if (options.libraries.back().component) {
        return failure("--component is given twice for --library " + options.libraries.back().path);
      }
      if (!is_component_name(*value)) {
        return failure("--component takes a name of letters, digits, '_', '-' and '.', not \"" + *value + "\"");
      }
      options.libraries.back().component = *value;
    } else if (name == "--cors") {
      options.cors = true;
    } else if (name == "--inspector" || name == "--no-inspector") {
      if (options.inspector && *options.inspector != (name == "--inspector")) {
        return failure("--inspector and --no-inspector exclude each other");
      }
      options.inspector = name == "--inspector";
    } else if (name == "--quiet") {
      quiet = true;
    } else if (name == "--count-records") {
      options.count_records = true;
    } else if (name == "--verbose") {
      verbose = true;
    } else if (name == "--console") {
      console = true;
    } else if (name == "--no-console") {
      no_console = true;
    }
  }
  for (const LibraryOption& library : options.libraries) {
    if (!library.component && !is_component_name(component_name_for(library.path))) {
      return failure("--library " + library.path + ": its file's name gives no component name; add --component NAME");
    }
  }
  if (quiet && verbose) return failure("--quiet and --verbose exclude each other");
  if (console && no_console) return failure("--console and --no-console exclude each other");
  options.detail = quiet ? Detail::quiet : verbose ? Detail::verbose : Detail::lines;
  options.console = console ? ConsoleMode::on : no_console ? ConsoleMode::off : ConsoleMode::automatic;
  return {options, "", 0};
}

}  // namespace kyzor::demo
