/*
 * Checks what loggers hand to a Boost.Log sink by keeping the records in memory and looking at
 * them afterwards. Each logging test makes a recording backend, activates a sink around it for the
 * length of a scope, logs, and then picks its own records out of the backend by message text. The
 * backend is held apart from the sink, so the records can still be read once the sink is gone.
 */
#include "orv/logging/logger.hpp"

#include "RecordingSink.hpp"
#include "orv/logging/scoped_sink_activation.hpp"

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

namespace {

using orv::logging::logger;
using orv::logging::scoped_sink_activation;
using orv::test::RecordingBackend;
using orv::test::RecordingSink;

// Matches the whole message and keeps the order of arrival. The tests log texts of their own, so a
// record from elsewhere does not change their counts.
std::vector<orv::test::SeenRecord> with_message(const std::vector<orv::test::SeenRecord>& all,
                                                const std::string& text) {
  std::vector<orv::test::SeenRecord> out;
  for (const auto& r : all) {
    if (r.message == text) out.push_back(r);
  }
  return out;
}

TEST(Logger, RecordsCarryTheFrameworkAttributes) {
  auto backend = boost::make_shared<RecordingBackend>();
  scoped_sink_activation activation(boost::make_shared<RecordingSink>(backend));
  logger log(orv::logging::logger_attribute_map_type{{"component", "test"}});
  log.log(orv::logging::warning, "first logging test record");
  log.log(orv::logging::profile, "second logging test record");

  const auto first = with_message(backend->records(), "first logging test record");
  const auto second = with_message(backend->records(), "second logging test record");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].severity, orv::logging::warning);
  EXPECT_EQ(second[0].severity, orv::logging::profile);
  // Both ids must be present before they are dereferenced below; the later record must have the
  // greater id.
  ASSERT_TRUE(first[0].line_id && second[0].line_id);
  EXPECT_LT(*first[0].line_id, *second[0].line_id);
  ASSERT_TRUE(first[0].timestamp);
  EXPECT_FALSE(first[0].timestamp->is_not_a_date_time());
  ASSERT_TRUE(first[0].attributes);
  EXPECT_EQ(first[0].attributes->at("component"), "test");
}

TEST(Logger, CopiesShareTheAttributesAndDefaultHasNone) {
  auto backend = boost::make_shared<RecordingBackend>();
  scoped_sink_activation activation(boost::make_shared<RecordingSink>(backend));
  const logger original(orv::logging::logger_attribute_map_type{{"k", "v"}});
  logger copy = original;
  copy.log(orv::logging::debug, "copied logger record");
  // A default logger still attaches a map, an empty one, rather than none; the checks below tell
  // the two apart.
  logger plain;
  plain.log(orv::logging::debug, "plain logger record");
  const auto copied = with_message(backend->records(), "copied logger record");
  const auto unnamed = with_message(backend->records(), "plain logger record");
  ASSERT_EQ(copied.size(), 1u);
  ASSERT_EQ(unnamed.size(), 1u);
  EXPECT_EQ(copied[0].attributes->at("k"), "v");
  ASSERT_TRUE(unnamed[0].attributes);
  EXPECT_TRUE(unnamed[0].attributes->empty());
}

TEST(ScopedSinkActivation, UnregistersOnDestruction) {
  auto backend = boost::make_shared<RecordingBackend>();
  logger log;
  {
    scoped_sink_activation activation(boost::make_shared<RecordingSink>(backend));
    // The registration must follow the move: the record logged next still has to arrive, and the
    // sink has to be out once this scope ends.
    scoped_sink_activation moved = std::move(activation);
    log.log(orv::logging::information, "while registered");
  }
  log.log(orv::logging::information, "after unregistering");
  EXPECT_EQ(with_message(backend->records(), "while registered").size(), 1u);
  EXPECT_TRUE(with_message(backend->records(), "after unregistering").empty());
}

TEST(SeverityLevel, Names) {
  EXPECT_STREQ(orv::logging::severity_name(orv::logging::statistics), "statistics");
  EXPECT_STREQ(orv::logging::severity_name(orv::logging::information), "information");
  EXPECT_STREQ(orv::logging::severity_name(orv::logging::err), "err");
  // 9 is cast in to reach the name given to values without one of their own.
  EXPECT_STREQ(orv::logging::severity_name(static_cast<orv::logging::severity_level>(9)), "unknown");
}

}  // namespace
