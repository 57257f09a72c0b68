#include "orv/in_veltra/Server.hpp"

#include "detail/ServerImpl.hpp"
#include "kyzor/http_test/Connection.hpp"
#include "orv/master/CorsSettings.hpp"
#include "orv/master/ServerEnvironment.hpp"
#include "orv/util/thread/event.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv::in_veltra {
namespace detail {

// Runs steps of the server's I/O thread directly, so that a test can put
// two of them one right after the other, with nothing in between.
struct ServerImplTestAccess {
  // Runs `work` on the I/O thread and waits until it has returned.
  static void on_io_thread(ServerImpl& server, const std::function<void()>& work) {
    const orv::util::thread::event<bool> done;
    boost::asio::post(server.io_service(), [work, done] {
      work();
      done(true);
    });
    done.wait();
  }
  static void start(ServerImpl& server, const Server::completion_callback& callback) {
    server.handle_start(callback);
  }
  static void stop(ServerImpl& server, const Server::completion_callback& callback) {
    server.handle_stop(callback);
  }
  static void begin_delete(ServerImpl& server, const Server::completion_callback& callback) {
    server.handle_delete(callback);
  }
  // As if the HTTP service reported that it stopped.
  static void service_stopped(ServerImpl& server, const boost::system::error_code& ec) { server.on_stopped(ec); }
};

}  // namespace detail

namespace {

using Access = detail::ServerImplTestAccess;
namespace http_test = kyzor::http_test;

using Outcome = orv::util::thread::event<boost::exception_ptr>;

// What a completion callback delivered: "" for success, else the dynamic
// type's family and message.
std::string describe(const boost::exception_ptr& error) {
  if (!error) return "";
  try {
    boost::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return std::string("system_error: ") + e.what();
  } catch (const std::logic_error& e) {
    return std::string("logic_error: ") + e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  } catch (...) {
    return "other";
  }
}

// Counts the calls of a completion callback and keeps the last outcome.
struct CountingCallback {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  Outcome outcome;
  Server::completion_callback callback() const {
    return [calls = calls, outcome = outcome](const boost::exception_ptr& e) {
      ++*calls;
      outcome(e);
    };
  }
};

// Runs one round trip through the server's I/O thread, so that every
// handler posted before it has run.
void drain(Server& server) {
  Outcome done;
  server.async_stop([done](const boost::exception_ptr&) { done(boost::exception_ptr()); });
  done.wait();
}

TEST(ServerLifecycleTest, StartsStopsAndStartsAgainOnTheSameObject) {
  Server server(0);
  EXPECT_EQ(server.get_status(), Server::not_running);
  for (int round = 0; round < 2; ++round) {
    server.start();
    EXPECT_EQ(server.get_status(), Server::running);
    ASSERT_NE(server.get_port(), 0u);
    EXPECT_EQ(http_test::http_post(server.get_port(), "/nothing/here", "{}").result_int(), 404u);
    server.stop();
    EXPECT_EQ(server.get_status(), Server::not_running);
  }
}

TEST(ServerLifecycleTest, AsyncStartReportsSuccessWithAnEmptyPointerAfterReachingRunning) {
  Server server(0);
  Outcome started;
  std::atomic<int> status_seen{-1};
  server.async_start([&server, &status_seen, started](const boost::exception_ptr& e) {
    status_seen = server.get_status();
    started(e);
  });
  EXPECT_EQ(describe(started.wait()), "");
  EXPECT_EQ(status_seen.load(), Server::running);
  Outcome stopped;
  server.async_stop(stopped);
  EXPECT_EQ(describe(stopped.wait()), "");
  EXPECT_EQ(server.get_status(), Server::not_running);
}

TEST(ServerLifecycleTest, SecondStartIsRefusedWhileStartingAndWhileRunning) {
  Server server(0);
  Outcome first;
  Outcome second;
  // Both are handled in turn on the I/O thread: the second sees `starting`.
  server.async_start(first);
  server.async_start(second);
  EXPECT_EQ(describe(second.wait()), "logic_error: can not start server unless it is not_running");
  EXPECT_EQ(describe(first.wait()), "");
  try {
    server.start();
    FAIL() << "start while running succeeded";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "can not start server unless it is not_running");
  }
  EXPECT_EQ(server.get_status(), Server::running);
}

TEST(ServerLifecycleTest, StopIsRefusedUnlessRunning) {
  Server server(0);
  try {
    server.stop();
    FAIL() << "stop while not_running succeeded";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "tried to stop when server is not running");
  }

  Outcome stopped;
  Outcome stop_while_stopping;
  server.start();
  server.async_stop(stopped);
  server.async_stop(stop_while_stopping);
  EXPECT_EQ(describe(stop_while_stopping.wait()), "logic_error: tried to stop when server is not running");
  EXPECT_EQ(describe(stopped.wait()), "");
}

TEST(ServerLifecycleTest, StopIsRefusedWhileStarting) {
  detail::ServerImpl server(0);
  Outcome started;
  Outcome stop_while_starting;
  // The stop comes right after the start's first step, before the service
  // has reported that it started.
  Access::on_io_thread(server, [&] {
    Access::start(server, started);
    EXPECT_EQ(server.get_status(), Server::starting);
    Access::stop(server, stop_while_starting);
  });
  EXPECT_EQ(describe(stop_while_starting.wait()), "logic_error: tried to stop when server is not running");
  EXPECT_EQ(describe(started.wait()), "");
  EXPECT_EQ(server.get_status(), Server::running);
  server.stop();
}

TEST(ServerLifecycleTest, StartOnAPortInUseFailsOnceLogsOnceAndALaterStartSucceeds) {
  Server holder(0);
  holder.start();
  const unsigned port = holder.get_port();

  Server server(port);
  std::mutex mutex;
  std::vector<LogEventInfo> startup_errors;
  Subscription subscription = server.listen_for_log_events([&](const LogEventInfo& info) {
    if (info.message.rfind("Startup error: ", 0) == 0) {
      const std::lock_guard<std::mutex> lock(mutex);
      startup_errors.push_back(info);
    }
  });

  CountingCallback start;
  server.async_start(start.callback());
  const boost::exception_ptr error = start.outcome.wait();
  ASSERT_TRUE(error);
  try {
    boost::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::address_in_use);
  }
  EXPECT_EQ(server.get_status(), Server::not_running);
  drain(server);
  EXPECT_EQ(start.calls->load(), 1);
  {
    const std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(startup_errors.size(), 1u);
    EXPECT_EQ(startup_errors[0].severity, "error");
    EXPECT_EQ(startup_errors[0].attributes.at("code"), "startup_error");
  }

  holder.stop();
  server.start();
  EXPECT_EQ(server.get_status(), Server::running);
  EXPECT_EQ(server.get_port(), port);
  server.stop();
}

TEST(ServerLifecycleTest, PortIsTheConstructorsUntilAStartThenTheListenedOne) {
  // 65536 taken as 16 bits is 0, so the start listens on a free port.
  Server server(65536);
  EXPECT_EQ(server.get_port(), 65536u);
  server.start();
  const unsigned listened = server.get_port();
  EXPECT_NE(listened, 65536u);
  EXPECT_NE(listened, 0u);
  EXPECT_EQ(http_test::http_post(static_cast<std::uint16_t>(listened), "/a/b", "").result_int(), 404u);
  server.stop();
  EXPECT_EQ(server.get_port(), listened);
}

TEST(ServerLifecycleTest, CorsHeadersFollowEnableCorsAtTheNextStart) {
  Server server(0);
  http_test::Request call = http_test::post("/a/b", "");
  call.set(boost::beast::http::field::origin, "http://example.org");

  server.enable_cors(true);
  server.start();
  http_test::Response response = http_test::exchange(static_cast<std::uint16_t>(server.get_port()), call);
  EXPECT_EQ(response[boost::beast::http::field::access_control_allow_origin], "*");
  server.stop();

  server.enable_cors(false);
  server.start();
  response = http_test::exchange(static_cast<std::uint16_t>(server.get_port()), call);
  EXPECT_EQ(response.count(boost::beast::http::field::access_control_allow_origin), 0u);
  server.stop();
}

TEST(ServerLifecycleTest, EnableCorsTrueThenFalseLeavesNoSettings) {
  detail::ServerImpl server(0);
  server.enable_cors(true);
  ASSERT_TRUE(server.environment().cors_settings());
  EXPECT_TRUE(server.environment().cors_settings()->allow_any_origin());
  server.enable_cors(false);
  EXPECT_FALSE(server.environment().cors_settings());
}

// The bounds start at their defaults, refuse 0 without changing, and last
// across stops and starts; nothing is held while no call is.
TEST(ServerLifecycleTest, QueueLimitsHaveDefaultsRefuseZeroAndLastAcrossStarts) {
  Server server(0);
  EXPECT_EQ(server.get_queue_limits().calls, 1024u);
  EXPECT_EQ(server.get_queue_limits().body_bytes, std::size_t{1} << 30);
  server.set_queue_limits({3, 5000});
  EXPECT_THROW(server.set_queue_limits({0, 5000}), std::invalid_argument);
  EXPECT_THROW(server.set_queue_limits({3, 0}), std::invalid_argument);
  server.start();
  server.stop();
  server.start();
  EXPECT_EQ(server.get_queue_limits().calls, 3u);
  EXPECT_EQ(server.get_queue_limits().body_bytes, 5000u);
  EXPECT_EQ(server.queue_status().calls, 0u);
  EXPECT_EQ(server.queue_status().body_bytes, 0u);
}

TEST(ServerLifecycleTest, BlockingCallsOnTheIoThreadAreRefusedInsteadOfDeadlocking) {
  Server server(0);
  Outcome refused;
  server.async_stop([&server, refused](const boost::exception_ptr&) {
    try {
      server.start();
      refused(boost::exception_ptr());
    } catch (...) {
      refused(boost::current_exception());
    }
  });
  EXPECT_EQ(describe(refused.wait()), "logic_error: can not wait for the server on its own I/O thread");
  EXPECT_EQ(server.get_status(), Server::not_running);
}

// Destroying the server in each status returns, stops what runs and gives
// every callback its answer.
TEST(ServerLifecycleTest, DestructionNeverStarted) {
  auto server = std::make_unique<detail::ServerImpl>(0);
  CountingCallback deleted;
  Access::on_io_thread(*server, [&] { Access::begin_delete(*server, deleted.callback()); });
  EXPECT_EQ(describe(deleted.outcome.wait()), "");
  EXPECT_EQ(deleted.calls->load(), 1);
  EXPECT_EQ(server->get_status(), Server::not_running);
  EXPECT_FALSE(server->environment().http_port());  // no service was made
  server.reset();
}

TEST(ServerLifecycleTest, DestructionWhileStartingWaitsForTheStartThenStops) {
  auto server = std::make_unique<detail::ServerImpl>(0);
  CountingCallback start;
  CountingCallback deleted;
  Access::on_io_thread(*server, [&] {
    Access::start(*server, start.callback());
    EXPECT_EQ(server->get_status(), Server::starting);
    Access::begin_delete(*server, deleted.callback());
  });
  EXPECT_EQ(describe(start.outcome.wait()), "");
  EXPECT_EQ(describe(deleted.outcome.wait()), "");  // after the stop that followed the start
  EXPECT_EQ(server->get_status(), Server::not_running);
  EXPECT_EQ(start.calls->load(), 1);
  EXPECT_EQ(deleted.calls->load(), 1);
  server.reset();
}

TEST(ServerLifecycleTest, DestructionWhileRunningStops) {
  auto server = std::make_unique<Server>(0);
  server->start();
  const auto port = static_cast<std::uint16_t>(server->get_port());
  server.reset();
  EXPECT_THROW(http_test::http_post(port, "/a/b", ""), boost::system::system_error);
}

TEST(ServerLifecycleTest, DestructionWhileStoppingWaitsForTheStop) {
  auto server = std::make_unique<Server>(0);
  server->start();
  CountingCallback stop;
  server->async_stop(stop.callback());
  server.reset();
  EXPECT_EQ(describe(stop.outcome.wait()), "");
  EXPECT_EQ(stop.calls->load(), 1);
}

TEST(ServerLifecycleTest, StopReportedByTheServiceOnItsOwnIsGivenToTheNextStop) {
  detail::ServerImpl server(0);
  server.start();
  const unsigned port = server.get_port();
  Access::on_io_thread(server, [&] { Access::service_stopped(server, boost::asio::error::connection_aborted); });
  Access::on_io_thread(server, [] {});  // the report has been handled
  EXPECT_EQ(server.get_status(), Server::running);

  Outcome stopped;
  server.async_stop(stopped);
  const boost::exception_ptr error = stopped.wait();
  ASSERT_TRUE(error);
  try {
    boost::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::connection_aborted);
  } catch (...) {
    ADD_FAILURE() << describe(error);
  }
  EXPECT_EQ(server.get_status(), Server::not_running);
  // The service was still told to stop: once its stop step has run on the
  // I/O thread, its port is free again. The callback ran inside the stop
  // handler, before it called the service's stop, which posts that step:
  // the first round trip ends after the handler, the second after the step.
  Access::on_io_thread(server, [] {});
  Access::on_io_thread(server, [] {});
  detail::ServerImpl next(port);
  next.start();
  EXPECT_EQ(next.get_port(), port);
  next.stop();
}

TEST(ServerLifecycleTest, StartWhileBeingDeletedIsRefused) {
  detail::ServerImpl server(0);
  CountingCallback deleted;
  CountingCallback late;
  Access::on_io_thread(server, [&] {
    Access::begin_delete(server, deleted.callback());
    Access::start(server, late.callback());
  });
  EXPECT_EQ(describe(deleted.outcome.wait()), "");
  EXPECT_EQ(describe(late.outcome.wait()), "runtime_error: can not start server while it is being deleted");
  EXPECT_EQ(late.calls->load(), 1);
  EXPECT_EQ(server.get_status(), Server::not_running);
}

}  // namespace
}  // namespace orv::in_veltra
