#pragma once

// A one-shot event: lets a thread wait for the value that a completion
// callback delivers. The blocking start and stop of the server wait on one.
//
// Ownership: an event is a handle; every copy refers to the same shared
// record (mutex, condition variable, optional value), which lives as long as
// the last copy. Thread safety: any copy may be set and waited on from any
// thread at the same time; `record::mutex` guards the value.

#include <utility>

#include <boost/intrusive_ptr.hpp>
#include <boost/optional.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

namespace orv::util::thread {

// Requires: T is copy constructible and copy assignable.
template <class T>
class event {
 public:
  // Creates a new, unset record.
  // Throws std::bad_alloc, or boost::thread_resource_error when the mutex or
  // condition variable cannot be created.
  event() : record_(new record) {}

  // Copies share the record. A moved-from event still refers to it, so every
  // handle stays usable.
  event(const event&) = default;
  event& operator=(const event&) = default;

  // Stores `value`, replacing a value stored earlier, and wakes every thread
  // that waits. Suitable as a completion callback.
  // Throws what copying T throws, leaving the earlier value in place.
  void operator()(const T& value) const {
    {
      const boost::lock_guard<boost::mutex> lock(record_->mutex);
      record_->value = value;
    }
    record_->stored.notify_all();
  }

  // Blocks until a value has been stored and returns a copy of it. Returns at
  // once when the value was stored before the call.
  // Throws boost::thread_interrupted when the waiting Boost thread is
  // interrupted, and what copying T throws.
  T wait() const {
    boost::unique_lock<boost::mutex> lock(record_->mutex);
    while (!record_->value) record_->stored.wait(lock);
    return *record_->value;
  }

 private:
  struct record
      : boost::intrusive_ref_counter<record, boost::thread_safe_counter> {
    boost::mutex mutex;
    boost::condition_variable stored;
    boost::optional<T> value;  // guarded by mutex
  };

  boost::intrusive_ptr<record> record_;
};

}  // namespace orv::util::thread
