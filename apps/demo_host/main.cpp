// The demo host: stands in for a running VELTRA session that serves two
// components through libkyzor_in_veltra, printing one line per request.
// When standard input is a terminal (or with --console) it reads console
// commands that drive the server while it serves (Console.hpp). Stops
// cleanly on Ctrl-C, SIGTERM or "quit"; a second Ctrl-C or SIGTERM during
// the stop exits at once. "kyzor_demo_host --help" lists the flags.
//
// Once the server listens it prints "listening on port N" (scripts and
// tests read the port from it), then the URL and the components. The stop
// waits for the host function under way (up to the server's stop timeout,
// then for the host queue to end it). A second signal meanwhile prints how
// many requests are abandoned and exits with status 128 + the signal's
// number.
#include "demo_host/CommandLine.hpp"
#include "demo_host/Console.hpp"
#include "demo_host/DemoFunctions.hpp"
#include "demo_host/EventPrinter.hpp"
#include "demo_host/FunctionLibraries.hpp"
#include "demo_host/HostSession.hpp"
#include "demo_host/Terminal.hpp"

#include "cmddistributor/CmdDistributor.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using kyzor::demo::write_all;

constexpr const char* kProgram = "kyzor_demo_host";

const char* signal_name(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

// Whether to read console commands: on a terminal whose foreground this
// process is (a host started with "&" leaves the terminal alone).
bool console_wanted(kyzor::demo::ConsoleMode mode) {
  if (mode != kyzor::demo::ConsoleMode::automatic) return mode == kyzor::demo::ConsoleMode::on;
  return ::isatty(STDIN_FILENO) && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

void add_demo_components(kyzor::demo::HostSession& session) {
  orv::in_veltra::ComponentDefinition demo;
  demo.functions = kyzor::demo::demo_function_names();
  session.add_component("demo", demo);
  const std::filesystem::path work = std::filesystem::temp_directory_path();
  orv::in_veltra::ComponentDefinition demo_paths;
  demo_paths.functions = kyzor::demo::demo_paths_function_names();
  demo_paths.working_directory = work.string();
  demo_paths.path =
      std::vector<std::string>{(work / "kyzor-demo" / "lib").string(), (work / "kyzor-demo" / "tools").string()};
  session.add_component("demo_paths", demo_paths);
}

}  // namespace

int main(int argc, char** argv) {
  const kyzor::demo::CommandLine command_line =
      kyzor::demo::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (!command_line.options) {
    write_all(command_line.exit_status == 0 ? STDOUT_FILENO : STDERR_FILENO, command_line.text);
    return command_line.exit_status;
  }
  const kyzor::demo::Options& options = *command_line.options;

  // Block the stop signals, the one that tells the end of a stop and the
  // console's "quit" before any thread starts, so that only the waits below
  // receive them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigset_t stop_or_quit = stop_signals;
  sigaddset(&stop_or_quit, SIGUSR2);
  sigset_t stop_or_stopped = stop_signals;
  sigaddset(&stop_or_stopped, SIGUSR1);
  sigset_t blocked = stop_or_quit;
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  const pthread_t main_thread = pthread_self();

  const bool console = console_wanted(options.console);
  // On a person's terminal every request's line already says why it was
  // refused; the library's own standard-error lines would say it again,
  // without a time, on the prompt's line.
  if (console && ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO) &&
      options.detail != kyzor::demo::Detail::quiet) {
    ::setenv("KYZOR_DIAGNOSTICS", "off", 0);
  }
  std::unique_ptr<kyzor::demo::Terminal> terminal;
  std::unique_ptr<kyzor::demo::Console> commands;
  if (console) {
    const bool interactive = ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO);
    terminal = std::make_unique<kyzor::demo::Terminal>(
        interactive, [&](const std::string& line) { commands->execute(line); },
        [main_thread] { pthread_kill(main_thread, SIGUSR2); });
  }
  kyzor::demo::EventPrinter printer(
      [&terminal](std::string_view text) {
        if (terminal) {
          terminal->write(text);
        } else {
          write_all(STDOUT_FILENO, text);
        }
      },
      // The values of requests are kept for the console's "show".
      options.detail, console);

  auto& queue = cmddistributor::CmdDistributor::instance();
  int status = 0;
  try {
    kyzor::demo::register_demo_functions(queue.runtime());
    queue.start();

    kyzor::demo::HostSession session(
        printer, {options.port, options.cors, options.limits, options.detail != kyzor::demo::Detail::quiet,
                  options.inspector, options.count_records});
    // The libraries' tasks run on the host thread: it ends before they go,
    // also when something throws.
    kyzor::demo::FunctionLibraries libraries(session, printer, queue);
    struct ShutDownQueue {
      cmddistributor::CmdDistributor& queue;
      ~ShutDownQueue() { queue.shutdown(); }
    } shut_down_queue{queue};
    // The console's commands use the session and the libraries: its thread
    // ends first, also when something throws.
    struct CloseConsole {
      std::unique_ptr<kyzor::demo::Terminal>& terminal;
      ~CloseConsole() {
        if (terminal) terminal->close();
      }
    } close_console{terminal};
    add_demo_components(session);
    for (const auto& library : options.libraries) {
      const auto outcome = libraries.load(library.path, library.component).get();
      if (!outcome.ok) {
        printer.flush();
        write_all(STDERR_FILENO, std::string(kProgram) + ": " + outcome.text + "\n");
        return 1;
      }
    }
    try {
      session.start_and_wait();
    } catch (...) {
      const boost::exception_ptr error = boost::current_exception();
      std::string line = std::string(kProgram) + ": ";
      if (kyzor::demo::HostSession::port_in_use(error)) {
        line += "port " + std::to_string(options.port) +
                " is in use; choose another with --port N, or --port 0 for a free one\n";
      } else {
        line += "cannot start the server: " + kyzor::demo::HostSession::describe_failure(error) + "\n";
      }
      printer.flush();
      write_all(STDERR_FILENO, line);
      queue.shutdown();
      return 1;
    }
    for (const std::string& line : kyzor::demo::start_banner(session)) printer.print_line(line);

    if (console) {
      commands = std::make_unique<kyzor::demo::Console>(session, libraries, printer, queue.runtime(), options.detail,
                                                        [main_thread] { pthread_kill(main_thread, SIGUSR2); });
      printer.print_line("console: type \"help\" for the commands, \"quit\" to stop");
      terminal->start();
    }

    int received = 0;
    sigwait(&stop_or_quit, &received);
    printer.print_line(received == SIGUSR2 ? std::string("stopping on quit")
                                           : std::string("stopping on ") + signal_name(received));

    // The stop runs on a thread of its own, so that this one can take a
    // second signal; the thread tells its end with SIGUSR1.
    boost::exception_ptr stop_error;
    std::thread stopper([&] {
      try {
        if (terminal) terminal->close();
        session.stop_and_wait();
        const std::size_t left = session.queue_status().calls;
        if (left > 0) {
          printer.print_line("the server stopped; the host still runs " + std::to_string(left) +
                             " of its calls (Ctrl-C again to exit at once)");
        }
        queue.shutdown();
      } catch (...) {
        stop_error = boost::current_exception();
      }
      pthread_kill(main_thread, SIGUSR1);
    });
    sigwait(&stop_or_stopped, &received);
    if (received != SIGUSR1) {
      if (terminal) terminal->restore_settings();
      const std::size_t abandoned = session.queue_status().calls;
      printer.print_line(std::string("exiting at once on ") + signal_name(received) + ": " +
                         std::to_string(abandoned) + (abandoned == 1 ? " request" : " requests") + " abandoned");
      printer.flush();
      std::_Exit(128 + received);
    }
    stopper.join();
    if (stop_error) {
      printer.print_line("stop failed: " + kyzor::demo::HostSession::describe_failure(stop_error));
      status = 1;
    }
  } catch (...) {
    printer.print_line("error: " + kyzor::demo::HostSession::describe_failure(boost::current_exception()));
    queue.shutdown();
    status = 1;
  }
  // Every record has been queued once the host queue has shut down.
  if (status == 0) printer.print_line("stopped");
  printer.flush();
  return status;
}
