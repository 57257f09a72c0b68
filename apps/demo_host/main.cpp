// The demo host: stands in for a running VELTRA session that serves two
// components through libkyzor_in_veltra, printing every request and log
// event. Stops cleanly on Ctrl-C or SIGTERM.
//
//   kyzor_demo_host [--port N] [--cors] [--quiet] [--inspector | --no-inspector]
//
// The default port is 9910; 0 takes a free port. The port listened on is
// printed as "listening on port N" as soon as the server listens, then the
// inspector page's address as "inspector at http://HOST:N/" while the
// inspector is on (by default on a loopback address). --quiet subscribes
// no listeners, so request and log events are not printed (as for the
// load benchmarks). --inspector turns the inspector and its history on
// whatever the address; --no-inspector turns it off.
#include "demo_host/DemoFunctions.hpp"
#include "demo_host/EventPrinter.hpp"

#include "cmddistributor/CmdDistributor.hpp"
#include "orv/in_veltra/Server.hpp"

#include <boost/exception/diagnostic_information.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

namespace {

constexpr unsigned kDefaultPort = 9910;

// The host part of the page's address: the listening address, in brackets
// for IPv6, and 127.0.0.1 for the default or an any-address.
std::string page_host() {
  const char* listen = std::getenv("KYZOR_LISTEN_ADDRESS");
  const std::string address = listen != nullptr ? listen : "";
  if (address.empty() || address == "0.0.0.0" || address == "::") return "127.0.0.1";
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

int usage() {
  std::cerr << "usage: kyzor_demo_host [--port N] [--cors] [--quiet] [--inspector | --no-inspector]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned port = kDefaultPort;
  bool cors = false;
  bool quiet = false;
  std::optional<bool> inspector;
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
    } else if (arg == "--inspector" || arg == "--no-inspector") {
      inspector = arg == "--inspector";
    } else {
      return usage();
    }
  }

  // Block the stop signals before any thread starts, so that only the wait
  // below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  kyzor::demo::EventPrinter printer(std::cout);
  try {
    auto& queue = cmddistributor::CmdDistributor::instance();
    kyzor::demo::register_demo_functions(queue.runtime());
    queue.start();

    orv::in_veltra::Server server(port);
    server.enable_cors(cors);
    if (inspector) {
      server.set_inspector(*inspector);
      if (*inspector) server.set_history_limits(200, std::size_t{64} << 20);
    }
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
    if (server.inspector_enabled()) {
      printer.print_line("inspector at http://" + page_host() + ":" + std::to_string(server.get_port()) + "/");
    }

    int received = 0;
    sigwait(&stop_signals, &received);
    printer.print_line(std::string("stopping on ") + (received == SIGINT ? "SIGINT" : "SIGTERM"));
    server.stop();
  } catch (...) {
    printer.print_line("error: " + boost::current_exception_diagnostic_information());
    cmddistributor::CmdDistributor::instance().shutdown();
    return 1;
  }
  cmddistributor::CmdDistributor::instance().shutdown();
  printer.print_line("stopped");
  return 0;
}
