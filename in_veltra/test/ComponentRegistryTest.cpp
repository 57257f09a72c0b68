/*
 * Checks that named component registrations, the lookup by name and the handles returned by
 * add_component stay in step. A server hands out a ComponentEntry for each accepted name; copies
 * of that handle share one registration, while find_component shows what a call to the server
 * would see at that moment. The tests drive both sides: they add, update or remove through a
 * handle and then look the name up again. The fixture's server is never started, since
 * registration does not depend on listening. Later tests cover handles that outlive their server
 * and several threads competing for the same names.
 */
#include "orv/in_veltra/ComponentEntry.hpp"

#include "detail/ComponentRegistry.hpp"
#include "detail/ServerImpl.hpp"
#include "orv/in_veltra/Server.hpp"

#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/smart_ptr/make_shared.hpp>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orv::in_veltra {
namespace {

// Arguments left at boost::none give a definition without a working directory or path. The update
// test relies on this to show that an update clears those fields.
ComponentDefinition definition(std::vector<std::string> functions,
                               boost::optional<std::string> working_directory = boost::none,
                               boost::optional<std::vector<std::string>> path = boost::none) {
  ComponentDefinition d;
  d.functions = std::move(functions);
  d.working_directory = std::move(working_directory);
  d.path = std::move(path);
  return d;
}

class ComponentRegistryTest : public testing::Test {
 protected:
  detail::ServerImpl server_{0};
};

// FAIL returns from the test, so the handler is reached only when the second add throws. The
// lookup afterwards still has to give "add", not "sub": a refused add must not touch the
// definition already there.
TEST_F(ComponentRegistryTest, SecondAddUnderATakenNameFailsAndLeavesTheFirst) {
  ComponentEntry first = server_.add_component("calc", definition({"add"}));
  try {
    server_.add_component("calc", definition({"sub"}));
    FAIL() << "second add succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "component already deployed");
  }
  EXPECT_TRUE(first.is_active());
  auto found = detail::find_component(*server_.registry(), "calc");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->definition->functions, std::vector<std::string>{"add"});
  // Names are compared byte for byte.
  EXPECT_NO_THROW(server_.add_component("Calc", definition({})));
  EXPECT_NO_THROW(server_.add_component("calc ", definition({})));
}

// remove ends the shared registration but empties just the handle it was called on. So `copy`
// refuses get_definition, while `entry` is inactive yet still tells its name and last definition.
TEST_F(ComponentRegistryTest, RemoveThroughOneCopyDeactivatesAllAndEmptiesOnlyThatCopy) {
  ComponentEntry entry = server_.add_component("calc", definition({"add"}));
  ComponentEntry copy = entry;
  copy.remove();
  EXPECT_FALSE(entry.is_active());
  EXPECT_FALSE(copy.is_active());
  EXPECT_THROW(copy.get_definition(), std::runtime_error);  // emptied
  EXPECT_EQ(entry.get_definition().functions, std::vector<std::string>{"add"});
  EXPECT_EQ(entry.get_name(), "calc");
  EXPECT_FALSE(detail::find_component(*server_.registry(), "calc"));

  // The name is free again after the removal. `entry` has to stay inactive, because being active
  // belongs to one registration and not to the name.
  ComponentEntry again = server_.add_component("calc", definition({"mul"}));
  EXPECT_TRUE(again.is_active());
  EXPECT_FALSE(entry.is_active());
}

TEST_F(ComponentRegistryTest, RemoveThroughAnOldHandleLeavesANewerRegistrationAlone) {
  ComponentEntry old_entry = server_.add_component("calc", definition({"add"}));
  ComponentEntry old_copy = old_entry;
  old_entry.remove();
  ComponentEntry newer = server_.add_component("calc", definition({"mul"}));
  // `old_copy` still refers to the first registration, whose name now belongs to `newer`. Removing
  // by name alone would delete "mul" here; the removal has to check that the registered entry is
  // its own.
  old_copy.remove();
  EXPECT_TRUE(newer.is_active());
  auto found = detail::find_component(*server_.registry(), "calc");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->definition->functions, std::vector<std::string>{"mul"});
}

TEST_F(ComponentRegistryTest, EmptyHandleIsInactiveAndRefusesTheOtherOperationsWithTheirLocation) {
  ComponentEntry empty;
  EXPECT_FALSE(empty.is_active());
  // Each operation that needs a registration, paired with its name for the failure trace.
  // is_active is not among them, as it answers false on an empty handle instead of throwing.
  const std::vector<std::pair<std::string, std::function<void()>>> operations = {
      {"get_definition", [&] { empty.get_definition(); }},
      {"get_name", [&] { empty.get_name(); }},
      {"update", [&] { empty.update(ComponentDefinition()); }},
      {"remove", [&] { empty.remove(); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    try {
      operation();
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "operation not supported: empty ComponentEntry");
      // The exception is caught by its standard type, so the cast across to boost::exception is
      // what gives access to the attached location. Function, file and line are compared with
      // fixed values; a change to them in ComponentEntry's errors needs the same change here.
      const auto* be = dynamic_cast<const boost::exception*>(&e);
      ASSERT_NE(be, nullptr);
      EXPECT_STREQ(*boost::get_error_info<boost::throw_function>(*be), "verify_impl");
      EXPECT_STREQ(*boost::get_error_info<boost::throw_file>(*be), "ComponentEntry");
      EXPECT_EQ(*boost::get_error_info<boost::throw_line>(*be), 21);
    }
  }
}

TEST_F(ComponentRegistryTest, UpdateIsSeenByEveryCopyAndByTheNextLookupAndMayClearFields) {
  ComponentEntry entry = server_.add_component("calc", definition({"add"}, std::string("/work"), std::vector<std::string>{"/a", "/b"}));
  ComponentEntry copy = entry;
  auto before = detail::find_component(*server_.registry(), "calc");

  // An update replaces the whole definition and does not merge: "/work" and the path are absent
  // from the new one, so they must be gone for `copy` and for the next lookup as well.
  entry.update(definition({"add", "sub"}));
  const ComponentDefinition seen = copy.get_definition();
  EXPECT_EQ(seen.functions, (std::vector<std::string>{"add", "sub"}));
  EXPECT_FALSE(seen.working_directory);
  EXPECT_FALSE(seen.path);
  auto after = detail::find_component(*server_.registry(), "calc");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->definition->functions, (std::vector<std::string>{"add", "sub"}));
  // A lookup made earlier keeps its own copy.
  ASSERT_TRUE(before);
  EXPECT_EQ(before->definition->functions, std::vector<std::string>{"add"});
  EXPECT_TRUE(before->definition->working_directory == std::string("/work"));

  // A removed entry still takes updates, which no lookup sees.
  copy.remove();
  entry.update(definition({"x"}));
  EXPECT_EQ(entry.get_definition().functions, std::vector<std::string>{"x"});
  EXPECT_FALSE(detail::find_component(*server_.registry(), "calc"));
}

TEST(ComponentRegistryLifetimeTest, ComponentsStayAcrossStopAndStartAndEntriesOutliveTheServer) {
  ComponentEntry entry;
  {
    Server server(0);
    // The handle is declared outside the block so that it survives the server, which is destroyed
    // at the closing brace. In between, the refused second add shows that "calc" stays taken
    // across stop and start.
    entry = server.add_component("calc", definition({"add"}));
    server.start();
    server.stop();
    server.start();
    EXPECT_TRUE(entry.is_active());
    EXPECT_THROW(server.add_component("calc", definition({})), std::runtime_error);
    server.stop();
  }
  // The registry is gone with the server; the handle stays usable.
  EXPECT_EQ(entry.get_definition().functions, std::vector<std::string>{"add"});
  EXPECT_NO_THROW(entry.remove());
}

// Adds, updates, looks up and removes overlapping names from several threads
// at once; run under ThreadSanitizer this shows the locking is sound.
TEST(ComponentRegistryConcurrencyTest, AddRemoveLookupFromSeveralThreads) {
  detail::ServerImpl server(0);
  constexpr int threads = 8;
  constexpr int rounds = 300;
  std::atomic<int> added{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        // Eight threads share five names, so they collide: in round 0, threads 0 and 5 both try
        // "c0". Each thread moves on to the next name in each round.
        const std::string name = "c" + std::to_string((i + t) % 5);
        try {
          ComponentEntry entry = server.add_component(name, definition({"f" + std::to_string(t)}));
          ++added;
          ComponentEntry copy = entry;
          copy.update(definition({"g", "h"}, std::string("/d")));
          // While this thread's registration holds the name, no other add under it can succeed, so
          // the lookup meets a definition with functions in it.
          if (auto found = detail::find_component(*server.registry(), name)) {
            EXPECT_FALSE(found->definition->functions.empty());
          }
          EXPECT_TRUE(entry.is_active());
          entry.remove();
          EXPECT_FALSE(copy.is_active());
        } catch (const std::runtime_error&) {
          ++refused;
          (void)detail::find_component(*server.registry(), name);
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  // Each of the 8 * 300 = 2400 rounds must end as either added or refused. An exception thrown
  // after a successful add would be counted twice and break the sum.
  EXPECT_EQ(added + refused, threads * rounds);
  EXPECT_GT(added.load(), 0);
  // A round that added a name also removed it, so none of the five may be left once the workers
  // have been joined.
  for (int k = 0; k < 5; ++k) EXPECT_FALSE(detail::find_component(*server.registry(), "c" + std::to_string(k)));
}

}  // namespace
}  // namespace orv::in_veltra
