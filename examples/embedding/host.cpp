// A host program serving the component "example" through libkyzor_in_veltra,
// printing each request and log event, until SIGINT or SIGTERM.
//   usage: kyzor_example_host [port]   (default 9920; 0 takes a free port)
#include "cmddistributor/CmdDistributor.hpp"
#include "matrix/get_string.hpp"
#include "matrix/typed_array.hpp"
#include "orv/in_veltra/Server.hpp"

#include <boost/variant/get.hpp>

#include <csignal>
#include <iostream>
#include <mutex>
#include <string>

using veltra::host::HostCall;
namespace iv = orv::in_veltra;

// The function-local mutex is shared by all callers, so lines from different threads never
// interleave; std::endl flushes each one at once.
void say(const std::string& line) {  // listeners run on several threads
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::cout << line << std::endl;
}

int main(int argc, char** argv) {
  sigset_t stop;  // blocked before any thread starts, so that only sigwait takes them
  sigemptyset(&stop), sigaddset(&stop, SIGINT), sigaddset(&stop, SIGTERM);
  // Threads inherit the mask of the thread that creates them, so this must precede queue.start()
  // and server.start(). A signal arriving before sigwait stays pending and is taken there.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto& queue = cmddistributor::CmdDistributor::instance();
  queue.runtime().register_function("twice", __FILE__, __LINE__, [](HostCall& call) {
    const matrix::typed_array<const double> x(call.input(0));  // refuses other classes
    HostCall::Outputs out;
    // The output takes the input's dimensions, so one linear index addresses the same element in
    // both arrays: an input of [1 3] gives [2 6].
    out.push_back(matrix::from_veltra(hyCreateNumericArray(x.dims().size(), x.dims().data(), hyDOUBLE_CLASS, hyREAL)));
    if (!out[0]) throw std::bad_alloc();
    for (std::size_t i = 0; i < x.size(); ++i) matrix::typed_array<double>(out[0].get())[i] = 2 * x[i];
    return out;
  });
  queue.runtime().register_function("greet", __FILE__, __LINE__, [](HostCall& call) {
    const std::string name = matrix::get_string(call.input(0), fl::i18n::codecvt_ustring_to_string("UTF-8"));
    if (name.empty()) veltra::host::host_error("example:greet:empty", "Whom shall I greet?");
    HostCall::Outputs out;
    out.push_back(matrix::from_veltra(hyCreateString(("Hello, " + name + "!").c_str())));
    return out;
  });
  queue.start();  // without it no call is ever answered

  int status = 0;
  try {
    // std::stoul throws on text without a leading number; being inside the try, that ends as an
    // "error:" line and exit status 1.
    iv::Server server(argc > 1 ? std::stoul(argv[1]) : 9920);
    server.listen_for_requests([](const iv::RequestEvent& event) {
      // The pointer form of boost::get yields null when the variant holds another type, so events
      // of other kinds print nothing.
      if (auto* start = boost::get<iv::RequestStartInfo>(&event))
        say("request " + std::to_string(start->request_id) + " calls " + start->function_name);
      else if (auto* done = boost::get<iv::RequestDoneInfo>(&event))
        say("request " + std::to_string(done->request_id) + (done->error ? " failed: " + done->error->message : " done"));
    });
    server.listen_for_log_events([](const iv::LogEventInfo& e) { say("log " + e.severity + ": " + e.message); });
    iv::ComponentDefinition example;
    example.functions = {"twice", "greet"};
    server.add_component("example", example);
    server.start();
    // Asked for only after start(), since with port 0 the number is not known beforehand.
    say("listening on port " + std::to_string(server.get_port()));
    int received = 0;
    sigwait(&stop, &received);
    server.stop();
    say("stopped");
  } catch (const std::exception& e) {
    say(std::string("error: ") + e.what());
    status = 1;
  }
  // Reached on success and failure alike. The server is local to the try block, so it is already
  // destroyed when the queue shuts down.
  queue.shutdown();
  return status;
}
