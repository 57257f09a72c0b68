/*
 * Pins the form of the library's version and build date strings and the exact value of its
 * relative path.
 */
#include "orv/in_veltra/Version.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

TEST(VersionTest, VariablesHaveTheirDocumentedForms) {
  EXPECT_TRUE(std::regex_match(std::string(libkyzor_in_veltra_version),
                               std::regex(R"(\d+\.\d+\.\d+\.\d+)")));
  // The day may be space-padded, as in the form __DATE__ gives: "Jan  5 2024" matches, "Jan 5
  // 2024" does not.
  EXPECT_TRUE(std::regex_match(std::string(libkyzor_in_veltra_build_date),
                               std::regex(R"([A-Z][a-z]{2} [ 0-9]\d \d{4})")));
  EXPECT_STREQ(libkyzor_in_veltra_relative_path, "bin/linux-x86_64/libkyzor_in_veltra.so");
}
