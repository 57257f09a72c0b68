// The demo host: stands in for a running VELTRA session that serves two
// components through libkyzor_in_veltra, printing every request and log
// event. Stops cleanly on Ctrl-C or SIGTERM; a second one during the stop
// exits at once.
//
//   kyzor_demo_host [--port N] [--cors] [--quiet] [--queue-calls N]
//                   [--queue-bytes N]
//
// The default port is 9910; 0 takes a free port. The port listened on is
// printed as "listening on port N" as soon as the server listens. --quiet
// subscribes no listeners, so request and log events are not printed (as
// for the load benchmarks). --queue-calls and --queue-bytes set the
// server's bounds on the calls it holds and on the bytes of their bodies
// (Server::set_queue_limits; by default 1024 and 1 GiB).
//
// The stop waits for the host function under way (up to the server's stop
// timeout, then for the host queue to end it). A second Ctrl-C or SIGTERM
// meanwhile prints how many requests are abandoned and exits at once with
// status 128 + the signal's number.
#include "demo_host/DemoFunctions.hpp"
#include "demo_host/EventPrinter.hpp"

#include "cmddistributor/CmdDistributor.hpp"
#include "orv/in_veltra/Server.hpp"

#include <boost/exception/diagnostic_information.hpp>

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr unsigned kDefaultPort = 9910;

int usage() {
  std::cerr << "usage: kyzor_demo_host [--port N] [--cors] [--quiet] [--queue-calls N] [--queue-bytes N]\n";
  return 2;
}

// A decimal number from 1 to `max`; empty otherwise.
std::optional<unsigned long long> positive_number(const char* text, unsigned long long max) {
  if (*text < '0' || *text > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || value == 0 || value > max) return std::nullopt;
  return value;
}

const char* signal_name(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace

int main(int argc, char** argv) {
  unsigned port = kDefaultPort;
  bool cors = false;
  bool quiet = false;
  orv::in_veltra::QueueLimits limits;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      const char* text = argv[++i];
      char* end = nullptr;
      const unsigned long value = std::strtoul(text, &end, 10);
      if (*text < '0' || *text > '9' || *end != '\0' || value > 65535) return usage();
      port = static_cast<unsigned>(value);
    } else if (arg == "--cors") {
      cors = true;
    } else if (arg == "--quiet") {
      quiet = true;
    } else if ((arg == "--queue-calls" || arg == "--queue-bytes") && i + 1 < argc) {
      const auto value = positive_number(argv[++i], std::numeric_limits<std::size_t>::max());
      if (!value) return usage();
      (arg == "--queue-calls" ? limits.calls : limits.body_bytes) = static_cast<std::size_t>(*value);
    } else {
      return usage();
    }
  }

  // Block the stop signals, and the one that tells the end of a stop, before
  // any thread starts, so that only the waits below receive them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigset_t stop_or_stopped = stop_signals;
  sigaddset(&stop_or_stopped, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop_or_stopped, nullptr);

  kyzor::demo::EventPrinter printer(std::cout);
  try {
    auto& queue = cmddistributor::CmdDistributor::instance();
    kyzor::demo::register_demo_functions(queue.runtime());
    queue.start();

    orv::in_veltra::Server server(port);
    server.enable_cors(cors);
    server.set_queue_limits(limits);
    if (!quiet) {
      server.listen_for_requests([&](const orv::in_veltra::RequestEvent& e) { printer.print_request(e); });
      server.listen_for_log_events([&](const orv::in_veltra::LogEventInfo& e) { printer.print_log(e); });
    }

    orv::in_veltra::ComponentDefinition demo;
    demo.functions = kyzor::demo::demo_function_names();
    server.add_component("demo", demo);
    const std::filesystem::path work = std::filesystem::temp_directory_path();
    orv::in_veltra::ComponentDefinition demo_paths;
    demo_paths.functions = kyzor::demo::demo_paths_function_names();
    demo_paths.working_directory = work.string();
    demo_paths.path = std::vector<std::string>{(work / "kyzor-demo" / "lib").string(),
                                               (work / "kyzor-demo" / "tools").string()};
    server.add_component("demo_paths", demo_paths);

    server.start();
    printer.print_line("listening on port " + std::to_string(server.get_port()));

    int received = 0;
    sigwait(&stop_signals, &received);
    printer.print_line(std::string("stopping on ") + signal_name(received));

    // The stop runs on a thread of its own, so that this one can take a
    // second signal; the thread tells its end with SIGUSR1.
    boost::exception_ptr stop_error;
    const pthread_t main_thread = pthread_self();
    std::thread stopper([&] {
      try {
        server.stop();
        const std::size_t left = server.queue_status().calls;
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
      try {
        const std::size_t abandoned = server.queue_status().calls;
        printer.print_line(std::string("exiting at once on ") + signal_name(received) + ": " +
                           std::to_string(abandoned) + (abandoned == 1 ? " request" : " requests") + " abandoned");
      } catch (...) {
      }
      std::_Exit(128 + received);
    }
    stopper.join();
    if (stop_error) boost::rethrow_exception(stop_error);
  } catch (...) {
    printer.print_line("error: " + boost::current_exception_diagnostic_information());
    cmddistributor::CmdDistributor::instance().shutdown();
    return 1;
  }
  printer.print_line("stopped");
  return 0;
}
