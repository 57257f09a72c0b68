// The demo host's command line: its flags, their help, and what a wrong one
// is told.
#pragma once

#include "demo_host/RequestJournal.hpp"

#include "orv/in_veltra/QueueLimits.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kyzor::demo {

enum class ConsoleMode {
  automatic,  // when standard input is a terminal
  on,
  off,
};

// A function library to serve from the start (--library PATH, with
// --component NAME after it).
struct LibraryOption {
  std::string path;
  std::optional<std::string> component;  // unset: named after the file
};

struct Options {
  unsigned port = 9910;
  bool cors = false;
  Detail detail = Detail::lines;
  ConsoleMode console = ConsoleMode::automatic;
  orv::in_veltra::QueueLimits limits;
  // --inspector or --no-inspector; unset: the library's default (on for a
  // loopback address).
  std::optional<bool> inspector;
  // --count-records.
  bool count_records = false;
  std::vector<LibraryOption> libraries;
};

// What the command line asks for: options to run with, or text to print
// and an exit status (0 for --help and --version on standard output, 2 for
// a wrong flag on standard error).
struct CommandLine {
  std::optional<Options> options;
  std::string text;
  int exit_status = 0;
};

CommandLine parse_command_line(const std::vector<std::string>& arguments);

// The --help text.
std::string help_text();

}  // namespace kyzor::demo
