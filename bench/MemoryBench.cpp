// Peak memory of one request in the demo host, per struct field, per cell
// element and per payload byte, and what stays resident after the answer.
//
//   kyzor_memory_bench [--quick] [--rounds N] [--quiet-host] [--host PATH]
//                      [--only NAME]
//
// Every case starts its own demo host (the one built beside this program
// unless --host names another) on a free loopback port, with listeners
// (request events printed to a file) unless --quiet-host, and under an
// address-space limit of 6 GiB so that a case that would exhaust the
// machine fails inside the host instead. After a warm-up call it takes the
// host's resident memory as idle, resets its peak (/proc/PID/clear_refs),
// sends the case's body `rounds` times (3) on one connection and reports:
//   peak       the host's peak resident memory above idle, over the rounds;
//   per item   that peak per struct field, cell element or payload byte;
//   x body     that peak over the body's size;
//   kept       the resident memory above idle half a second after the last
//              answer (and a small call after it).
// --quick runs the struct and cell cases with 100,000 items instead of
// 1,000,000 and leaves out the 100 MiB echoes.
#include "BenchBodies.hpp"
#include "BenchClient.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef KYZOR_DEMO_HOST
#define KYZOR_DEMO_HOST "kyzor_demo_host"
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  bool quick = false;
  int rounds = 3;
  bool quiet_host = false;
  std::string host = KYZOR_DEMO_HOST;
  std::string only;
};

// One demo host process, stopped by the destructor.
class HostProcess {
 public:
  explicit HostProcess(const Options& options) {
    char log_template[] = "/tmp/kyzor-memory-bench-XXXXXX";
    const int log = mkstemp(log_template);
    if (log < 0) throw std::runtime_error("cannot make the host's log file");
    log_path_ = log_template;
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const rlimit limit{std::size_t{6} << 30, std::size_t{6} << 30};
      setrlimit(RLIMIT_AS, &limit);
      dup2(log, STDOUT_FILENO);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      std::vector<const char*> argv{options.host.c_str(), "--port", "0"};
      if (options.quiet_host) argv.push_back("--quiet");
      argv.push_back(nullptr);
      execv(options.host.c_str(), const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    close(log);
    // The host prints its port once it listens; wait for that line.
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    while (port_ == 0) {
      std::ifstream in(log_path_);
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("listening on port ", 0) == 0) port_ = static_cast<unsigned short>(std::stoul(line.substr(18)));
      }
      if (port_ != 0) break;
      if (Clock::now() > give_up || waitpid(pid_, nullptr, WNOHANG) != 0) {
        throw std::runtime_error("the demo host did not start: " + options.host);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  ~HostProcess() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::remove(log_path_.c_str());
  }

  unsigned short port() const { return port_; }
  std::string pid() const { return std::to_string(pid_); }

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  std::string log_path_;
};

struct Case {
  std::string name;
  std::string target;  // "/demo/echo"
  const char* content_type;
  std::function<std::string()> body;
  std::size_t items;  // struct fields, cell elements; 0: per payload byte
  const char* unit;
};

void run(const Case& c, const Options& options) {
  const std::string body = c.body();
  HostProcess host(options);
  kyzor::bench::Client client(host.port());
  client.exchange("/demo/echo", kyzor::bench::json_content_type, kyzor::bench::small_json_body());
  const long idle = kyzor::bench::status_kib(host.pid(), "VmRSS:");
  if (idle < 0 || !kyzor::bench::reset_peak(host.pid())) throw std::runtime_error("cannot read the host's memory");

  unsigned status = 0;
  double slowest = 0;
  for (int round = 0; round < options.rounds; ++round) {
    const auto start = Clock::now();
    status = client.exchange(c.target, c.content_type, body).status;
    slowest = std::max(slowest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const double peak = static_cast<double>(kyzor::bench::status_kib(host.pid(), "VmHWM:") - idle) * 1024.0;
  // The host frees the request's memory after it has answered; give it a
  // moment and a small call behind it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  client.exchange("/demo/echo", kyzor::bench::json_content_type, kyzor::bench::small_json_body());
  const double kept = static_cast<double>(kyzor::bench::status_kib(host.pid(), "VmRSS:") - idle) * 1024.0;
  const double items = static_cast<double>(c.items != 0 ? c.items : body.size());
  constexpr double mib = 1024.0 * 1024.0;
  std::printf("%-34s %10.2f MiB %4u %9.1f MiB %8.1f B/%-7s %7.1fx %8.1f MiB %9.0f ms\n", c.name.c_str(),
              static_cast<double>(body.size()) / mib, status, peak / mib, peak / items, c.unit,
              peak / static_cast<double>(body.size()), kept / mib, slowest);
  std::fflush(stdout);
}

// About `bytes` of JSON text holding one column of random doubles.
std::string json_payload(std::size_t bytes) {
  // RapidJSON writes these doubles in 19 bytes or so, with the comma.
  return kyzor::bench::large_json_body(bytes / 19, 1);
}

std::string protobuf_payload(std::size_t bytes) { return kyzor::bench::large_protobuf_body(bytes / sizeof(double)); }

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      options.quick = true;
    } else if (arg == "--quiet-host") {
      options.quiet_host = true;
    } else if (arg == "--rounds" && i + 1 < argc) {
      options.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--host" && i + 1 < argc) {
      options.host = argv[++i];
    } else if (arg == "--only" && i + 1 < argc) {
      options.only = argv[++i];
    } else {
      std::cerr << "usage: kyzor_memory_bench [--quick] [--rounds N] [--quiet-host] [--host PATH] [--only NAME]\n";
      return 2;
    }
  }
  const std::size_t n = options.quick ? 100'000 : 1'000'000;
  const std::string count = options.quick ? "100k" : "1M";
  constexpr std::size_t mib = std::size_t{1} << 20;
  const char* json = kyzor::bench::json_content_type;
  const char* protobuf = kyzor::bench::protobuf_content_type;

  std::vector<Case> cases = {
      {"json struct " + count + " fields, echo", "/demo/echo", json, [n] { return kyzor::bench::struct_json_body(n); }, n, "field"},
      {"json struct " + count + " fields, nothing", "/demo/nothing", json, [n] { return kyzor::bench::struct_json_body(n); }, n, "field"},
      {"json cell " + count + " elements, echo", "/demo/echo", json, [n] { return kyzor::bench::cell_json_body(n); }, n, "element"},
      {"json cell " + count + " elements, nothing", "/demo/nothing", json, [n] { return kyzor::bench::cell_json_body(n); }, n, "element"},
      {"protobuf struct " + count + " fields, echo", "/demo/echo", protobuf, [n] { return kyzor::bench::struct_protobuf_body(n); }, n, "field"},
      {"protobuf struct " + count + " fields, nothing", "/demo/nothing", protobuf, [n] { return kyzor::bench::struct_protobuf_body(n); }, n, "field"},
      {"protobuf cell " + count + " elements, echo", "/demo/echo", protobuf, [n] { return kyzor::bench::cell_protobuf_body(n); }, n, "element"},
      {"protobuf cell " + count + " elements, nothing", "/demo/nothing", protobuf, [n] { return kyzor::bench::cell_protobuf_body(n); }, n, "element"},
      {"json echo 8 MiB", "/demo/echo", json, [] { return json_payload(8 * mib); }, 0, "byte"},
      {"protobuf echo 8 MiB", "/demo/echo", protobuf, [] { return protobuf_payload(8 * mib); }, 0, "byte"},
  };
  if (!options.quick) {
    cases.push_back({"json echo 100 MiB", "/demo/echo", json, [] { return json_payload(100 * mib); }, 0, "byte"});
    cases.push_back({"protobuf echo 100 MiB", "/demo/echo", protobuf, [] { return protobuf_payload(100 * mib); }, 0, "byte"});
  }
  // A short text padded to a large char array.
  cases.push_back({"json char [50000000,2], nothing", "/demo/nothing", json,
                   [] { return std::string(R"({"nargout":0,"rhs":[{"kydata":["abcd"],"kysize":[50000000,2],"kytype":"char"}]})"); },
                   0, "byte"});
  cases.push_back({"json char [1000000000,2], nothing", "/demo/nothing", json,
                   [] { return std::string(R"({"nargout":1,"rhs":[{"kydata":["abcd"],"kysize":[1000000000,2],"kytype":"char"}]})"); },
                   0, "byte"});

  std::printf("%-34s %14s %4s %13s %18s %8s %12s %12s\n", "case", "body", "code", "peak", "per item", "x body",
              "kept", "slowest");
  for (const Case& c : cases) {
    if (!options.only.empty() && c.name.find(options.only) == std::string::npos) continue;
    try {
      run(c, options);
    } catch (const std::exception& e) {
      std::printf("%-34s failed: %s\n", c.name.c_str(), e.what());
    }
  }
  return 0;
}
