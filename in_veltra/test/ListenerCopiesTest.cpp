// The arrays in request events belong to the listener: a listener that
// writes into its copy of an input or an output changes neither what the
// client receives nor a value the host keeps. Whole calls over loopback
// with the server's own serializers (protobuf), since the large answers
// are written from the outputs' memory as it lies.
#include "orv/in_veltra/Server.hpp"

#include "orv/in_veltra/RequestEvent.hpp"
#include "orv/in_veltra/Subscription.hpp"
#include "orv/util/thread/event.hpp"

#include "orv.in_veltra.VELTRAParams.pb.h"
#include "orv.in_veltra.VELTRAResult.pb.h"

#include "cmddistributor/CmdDistributor.hpp"
#include "hyarray/hyArray.hpp"
#include "kyzor/http_test/Connection.hpp"
#include "matrix/from_veltra.hpp"
#include "veltra/host/HostRuntime.hpp"

#include <gtest/gtest.h>

#include <boost/variant/get.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <string>
#include <vector>

namespace orv::in_veltra {
namespace {

namespace http_test = kyzor::http_test;
using veltra::host::HostCall;

constexpr const char* protobuf_type = "application/x-google-protobuf";
// 16 MiB of doubles: an answer written from the output's memory.
constexpr std::size_t large_count = std::size_t{2} << 20;

matrix::array_ptr owned(hyArray* a) {
  if (a == nullptr) throw std::bad_alloc();
  return matrix::from_veltra(a);
}

// An n-by-1 double column holding 1, 2, ..., n.
matrix::array_ptr column(std::size_t n) {
  matrix::array_ptr a = owned(hyCreateDoubleMatrix(n, 1, hyREAL));
  auto* data = static_cast<double*>(hyGetData(a.get()));
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<double>(i + 1);
  return a;
}

// Writes -1 into every element of a double array.
void overwrite(hyArray* a) {
  if (a == nullptr || hyGetClassID(a) != hyDOUBLE_CLASS) return;
  auto* data = static_cast<double*>(hyGetData(a));
  for (std::size_t i = 0; i < hyGetNumberOfElements(a); ++i) data[i] = -1.0;
}

// The host functions of these tests, registered once on the process's
// queue. The kept values live as long as the process's queue.
struct CopyFunctions {
  std::mutex mutex;
  std::map<std::size_t, matrix::array_ptr> kept;  // guarded by mutex; by size

  CopyFunctions() {
    auto& runtime = cmddistributor::CmdDistributor::instance().runtime();
    const auto size_of = [](HostCall& call) {
      return static_cast<std::size_t>(*static_cast<const double*>(hyGetData(call.input(0))));
    };
    // A new column of the size its scalar input gives.
    runtime.register_function("copies_column", __FILE__, __LINE__, [size_of](HostCall& call) {
      HostCall::Outputs outputs;
      outputs.push_back(column(size_of(call)));
      return outputs;
    });
    // Its inputs, as copies that share their data (as a host's own echo does).
    runtime.register_function("copies_echo", __FILE__, __LINE__, [](HostCall& call) {
      HostCall::Outputs outputs;
      for (const hyArray* input : call.inputs()) outputs.push_back(owned(hyCreateSharedDataCopy(input)));
      return outputs;
    });
    // A column it makes once per size and keeps, answered as a copy that
    // shares its data.
    runtime.register_function("copies_kept", __FILE__, __LINE__, [this, size_of](HostCall& call) {
      const std::size_t n = size_of(call);
      const std::lock_guard<std::mutex> lock(mutex);
      matrix::array_ptr& value = kept[n];
      if (!value) value = column(n);
      HostCall::Outputs outputs;
      outputs.push_back(owned(hyCreateSharedDataCopy(value.get())));
      return outputs;
    });
  }

  // Whether the kept column of `n` still holds 1, ..., n.
  bool kept_intact(std::size_t n) {
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = kept.find(n);
    if (found == kept.end()) return false;
    const auto* data = static_cast<const double*>(hyGetData(found->second.get()));
    for (std::size_t i = 0; i < n; ++i) {
      if (data[i] != static_cast<double>(i + 1)) return false;
    }
    return true;
  }
};

CopyFunctions* functions = nullptr;

// A protobuf call with one input: the scalar `n`, or the column 1..n.
std::string call_body(std::size_t n, bool as_column) {
  VELTRA_Params params;
  params.set_nargout(1);
  VELTRA_Array* a = params.add_rhs();
  a->set_type(VELTRA_Array::DOUBLE);
  const std::size_t count = as_column ? n : 1;
  a->add_dimension(count);
  a->add_dimension(1);
  auto* elements = a->MutableExtension(VELTRA_Array::kydouble)->mutable_elements();
  elements->Reserve(static_cast<int>(count));
  for (std::size_t i = 0; i < count; ++i) elements->AddAlreadyReserved(as_column ? static_cast<double>(i + 1) : n);
  return params.SerializeAsString();
}

// How many of the answer's single output differ from 1..n; n + 1 when the
// answer is not such an output.
std::size_t wrong_values(const std::string& body, std::size_t n) {
  VELTRA_Result result;
  if (!result.ParseFromString(body) || result.lhs_size() != 1) return n + 1;
  const auto& elements = result.lhs(0).GetExtension(VELTRA_Array::kydouble).elements();
  if (static_cast<std::size_t>(elements.size()) != n) return n + 1;
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < n; ++i) wrong += elements.Get(static_cast<int>(i)) != static_cast<double>(i + 1);
  return wrong;
}

enum class Writes { start_inputs, done_outputs };

struct ListenerWriteCase {
  std::string name;
  std::string function;
  std::size_t n;         // the size of the answer's column
  bool column_input;     // the input is the column itself, else its size
  Writes writes;         // which copies the listener writes -1 into
  int calls = 1;         // each answered 1..n
  bool kept = false;     // the host's kept column of n stays 1..n
  friend void PrintTo(const ListenerWriteCase& c, std::ostream* os) { *os << c.name; }
};

class ListenerCopiesTest : public testing::TestWithParam<ListenerWriteCase> {
 protected:
  static void SetUpTestSuite() {
    cmddistributor::CmdDistributor::instance().start();
    if (functions == nullptr) functions = new CopyFunctions;  // lives with the process's queue
  }

  void SetUp() override {
    cmddistributor::CmdDistributor::instance().set_call_form(cmddistributor::CallForm::host_arrays);
    ComponentDefinition d;
    d.functions = {"copies_column", "copies_echo", "copies_kept"};
    server_.add_component("copies", d);
    server_.start();
  }

  void TearDown() override { server_.stop(); }

  Server server_{0};
};

TEST_P(ListenerCopiesTest, WritingIntoItsCopiesChangesNeitherTheAnswerNorTheHostsValue) {
  const ListenerWriteCase& c = GetParam();
  // The listener writes into its copies and then tells, for each call.
  struct Written {
    std::mutex mutex;
    std::vector<std::shared_ptr<orv::util::thread::event<bool>>> calls;  // guarded by mutex
  };
  auto written = std::make_shared<Written>();
  for (int k = 0; k < c.calls; ++k) {
    written->calls.push_back(std::make_shared<orv::util::thread::event<bool>>());
  }
  const Subscription subscription = server_.listen_for_requests([written, writes = c.writes](const RequestEvent& event) {
    if (const auto* start = boost::get<RequestStartInfo>(&event)) {
      if (writes == Writes::start_inputs) {
        for (const auto& input : start->inputs) overwrite(input.get());
      }
      return;
    }
    const auto& done = boost::get<RequestDoneInfo>(event);
    if (writes == Writes::done_outputs) {
      for (const auto& output : done.outputs) overwrite(output.get());
    }
    const std::lock_guard<std::mutex> lock(written->mutex);
    if (done.request_id < written->calls.size()) (*written->calls[done.request_id])(true);
  });

  const std::uint16_t port = static_cast<std::uint16_t>(server_.get_port());
  for (int k = 0; k < c.calls; ++k) {
    http_test::Connection connection = http_test::Connection::open(port);
    connection.send(http_test::post("/copies/" + c.function, call_body(c.n, c.column_input), protobuf_type));
    // The answer is read only once the listener has written: most of a
    // large answer is still to be sent then.
    written->calls[static_cast<std::size_t>(k)]->wait();
    const http_test::Response response = connection.receive();
    ASSERT_EQ(response.result_int(), 200u) << "call " << k;
    EXPECT_EQ(wrong_values(response.body(), c.n), 0u) << "call " << k;
  }
  if (c.kept) {
    EXPECT_TRUE(functions->kept_intact(c.n));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerCopiesTest,
    testing::Values(
        ListenerWriteCase{"DoneOutputOfALargeAnswer", "copies_column", large_count, false, Writes::done_outputs},
        ListenerWriteCase{"DoneOutputOfAKeptValue", "copies_kept", 4, false, Writes::done_outputs, 2, true},
        ListenerWriteCase{"DoneOutputOfALargeKeptValue", "copies_kept", large_count, false, Writes::done_outputs, 2,
                          true},
        ListenerWriteCase{"StartInputOfAnEcho", "copies_echo", 4, true, Writes::start_inputs},
        ListenerWriteCase{"StartInputOfALargeEcho", "copies_echo", large_count, true, Writes::start_inputs}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orv::in_veltra
