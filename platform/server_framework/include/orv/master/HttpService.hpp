// A started-and-stopped network service, as make_http_service returns it.
//
// Protocol:
//   1. start(on_started): on_started(ec, continue_fn, stop_fn) is posted to
//      the service's io_service (never called inline). A set `ec` is a
//      failure and the two functions are empty.
//   2. The caller keeps stop_fn and calls continue_fn(on_stopped,
//      connection). `connection` is called once with a function that would
//      end the service; orv::service::detail::permanent_connection_t ignores
//      it, so the service runs until stop_fn is called.
//   3. stop_fn() begins the stop; on_stopped(ec) is posted when the stop is
//      over (never called inline from stop_fn). Stopping twice is harmless.
//
// Ownership: the caller may drop its handle after start; the running
// service keeps itself alive through the functions it handed out until
// on_stopped has been posted. Thread safety: call start, continue_fn and
// stop_fn on the service's io_service thread, or from elsewhere while that
// thread runs (they post their work there); callbacks run on that thread.
#pragma once

#include <boost/function.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>
#include <boost/system/error_code.hpp>

namespace orv::master {

class HttpService : public boost::intrusive_ref_counter<HttpService, boost::thread_safe_counter> {
 public:
  using on_stopped_type = boost::function<void(const boost::system::error_code&)>;
  using end_service_type = boost::function<void()>;
  using connection_type = boost::function<void(const end_service_type&)>;
  using continue_type = boost::function<void(const on_stopped_type&, const connection_type&)>;
  using stop_type = boost::function<void()>;
  using on_started_type =
      boost::function<void(const boost::system::error_code&, const continue_type&, const stop_type&)>;

  virtual ~HttpService() = default;

  // Starts serving; see the file comment. A second start reports
  // boost::asio::error::already_started through on_started.
  virtual void start(const on_started_type& on_started) = 0;
};

}  // namespace orv::master
