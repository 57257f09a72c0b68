// Helpers shared by the host command queue's and host runtime's tests:
// small array builders and a test input data type whose adapter carries
// error switches.
#pragma once

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <functional>
#include <initializer_list>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "cmddistributor/CmdDistributor.hpp"
#include "foundation/msg_svc/threadutil/CountedMutex.hpp"
#include "matrix/matrix.hpp"

namespace host_test {

inline matrix::array_ptr owned(hyArray* a) {
  if (a == nullptr) throw std::bad_alloc();
  return matrix::from_veltra(a);
}
inline matrix::array_ptr scalar(double v) { return owned(hyCreateDoubleScalar(v)); }
inline matrix::array_ptr text(const char* s) { return owned(hyCreateString(s)); }
inline matrix::array_ptr empty_double() { return owned(hyCreateDoubleMatrix(0, 0, hyREAL)); }

inline double scalar_of(const hyArray* a) {
  matrix::typed_array<const double> v(a);
  EXPECT_EQ(v.size(), 1u);
  return v.size() == 1 ? v[0] : -1;
}
inline std::string text_of(const hyArray* a) {
  static const fl::i18n::codecvt_ustring_to_string converter("UTF-8");
  return matrix::get_string(a, converter);
}
inline hyArray* cell_of_texts(std::initializer_list<const char*> entries) {
  hyArray* cell = hyCreateCellMatrix(1, entries.size());
  std::size_t i = 0;
  for (const char* e : entries) hySetCell(cell, i++, hyCreateString(e));
  return cell;
}

// The settings struct of zorExecuteInVeltra; `directory` and `path` null
// mean a 0x0 double.
inline matrix::array_ptr call_settings(const char* function, double nargout,
                                       const char* directory = nullptr, hyArray* path = nullptr) {
  const char* names[] = {"functionName", "numberOfOutputs", "workingDirectory", "veltraPath"};
  matrix::array_ptr s = owned(hyCreateStructMatrix(1, 1, 4, names));
  hySetFieldByNumber(s.get(), 0, 0, hyCreateString(function));
  hySetFieldByNumber(s.get(), 0, 1, hyCreateDoubleScalar(nargout));
  hySetFieldByNumber(s.get(), 0, 2,
                     directory ? hyCreateString(directory) : hyCreateDoubleMatrix(0, 0, hyREAL));
  hySetFieldByNumber(s.get(), 0, 3, path ? path : hyCreateDoubleMatrix(0, 0, hyREAL));
  return s;
}

// Input data of test calls. `build` makes the arguments (double scalars of
// `values` unless replaced); it records where and how it ran. Error switch:
// `fail` runs before anything is built. `label` is what the queue lists
// for the call.
struct TestInput {
  std::vector<double> values;
  cmddistributor::CallLabel label;
  std::function<void()> fail;
  std::function<std::vector<hyArray*>()> make;  // replaces `values` when set
  std::thread::id built_on;
  bool lock_held = false;
  std::size_t lock_count_inside = 0;  // after taking the lock once more, as a serializer does
};
using TestInputPtr = boost::shared_ptr<TestInput>;
using Request = cmddistributor::FEvalCmdRequest<TestInputPtr, cmddistributor::HyArrayResult>;
using RequestPtr = boost::shared_ptr<Request>;

inline RequestPtr make_request(const std::string& function, std::size_t nargout,
                               TestInputPtr input = boost::make_shared<TestInput>(),
                               cmddistributor::OutputSinkPtr output_sink = {},
                               cmddistributor::OutputSinkPtr error_sink = {}) {
  return boost::make_shared<Request>(function, nargout, cmddistributor::IqmStreamID,
                                     std::move(output_sink), std::move(error_sink),
                                     cmddistributor::UndefinedContextIdentifiers, std::move(input));
}

}  // namespace host_test

template <>
struct cmddistributor::FEvalInputAdapter<host_test::TestInputPtr> {
  static cmddistributor::ArgumentList get_arguments(host_test::TestInputPtr& input) {
    auto& lock = foundation::msg_svc::threadutil::host_global_lock();
    input->built_on = std::this_thread::get_id();
    input->lock_held = lock.held_by_this_thread();
    {
      std::lock_guard again(lock);
      input->lock_count_inside = lock.count();
    }
    if (input->fail) input->fail();
    std::vector<hyArray*> arguments;
    if (input->make) {
      arguments = input->make();
    } else {
      for (double v : input->values) arguments.push_back(hyCreateDoubleScalar(v));
    }
    return cmddistributor::ArgumentList(arguments.begin(), arguments.end());
  }
};

template <>
struct cmddistributor::FEvalCallLabel<host_test::TestInputPtr> {
  static CallLabel label(const host_test::TestInputPtr& input) { return input->label; }
};
