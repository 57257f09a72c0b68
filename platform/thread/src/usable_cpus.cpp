/*
 * Works out once per process how many CPUs its threads can occupy together. usable_cpus() takes
 * the cgroup paths from /proc/self/cgroup, walks those that can carry a CPU quota up to their
 * mount root and keeps the smallest quota found; usable_cpus_of() then bounds the affinity count
 * by it. An empty optional means no limit throughout, so an unreadable file, a text that does not
 * parse and an unlimited group are handled alike and never lower the result.
 */
#include "platform/thread/usable_cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace platform::thread {
namespace {

std::string_view trimmed(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

// The whole trimmed text must be one decimal number: std::from_chars skips no white space itself,
// and "12x", an empty text or a value too large for long long gives none.
std::optional<long long> integer(std::string_view text) noexcept {
  text = trimmed(text);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A quota of -1, which cgroup v1 uses for no limit, ends here as none; the period check also keeps
// the division from dividing by zero.
std::optional<double> ratio(std::optional<long long> quota, std::optional<long long> period) noexcept {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// The whole file, or empty when it cannot be read.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<double> smaller(std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The quota of the cgroup at `path` under `root` and of its ancestors (a
// limit anywhere above applies too): the smallest found.
template <class Read>
std::optional<double> quota_along(const std::string& root, std::string path, Read read) {
  std::optional<double> quota;
  for (;;) {
    // "/a/b" is read as "/a/b", then "/a", then the root itself with an empty path, which ends the
    // loop.
    quota = smaller(quota, read(root + path));
    if (path.empty() || path == "/") break;
    const auto slash = path.find_last_of('/');
    path = slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
  }
  return quota;
}

// The CPU quota of this process's cgroups, v2 and v1 alike; none when no
// quota is set or the files are not there.
std::optional<double> cgroup_quota() {
  std::optional<double> quota;
  std::istringstream lines(read_file("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    // "<id>:<controllers>:<path>"
    const auto first = line.find(':');
    // Without a first colon, first + 1 wraps to 0 and this search finds nothing either, so one
    // check of both suffices.
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    // An empty controller list marks the cgroup v2 line, as in "0::/a/b".
    if (controllers.empty()) {
      quota = smaller(quota, quota_along("/sys/fs/cgroup", path, [](const std::string& dir) {
                        return parse_cpu_max(read_file(dir + "/cpu.max"));
                      }));
      continue;
    }
    std::istringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      // Compared as a whole name, so that "cpuset" and "cpuacct" do not match.
      if (name != "cpu") continue;
      for (const std::string mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
        quota = smaller(quota, quota_along(mount, path, [](const std::string& dir) {
                          return parse_cfs_quota(read_file(dir + "/cpu.cfs_quota_us"),
                                                 read_file(dir + "/cpu.cfs_period_us"));
                        }));
      }
    }
  }
  return quota;
}

std::size_t affinity_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  // Reached when the mask cannot be read, for instance because the kernel's is larger than
  // cpu_set_t; hardware_concurrency() may return 0, hence the lower bound.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::optional<double> parse_cpu_max(std::string_view text) noexcept {
  text = trimmed(text);
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota = text.substr(0, space);
  if (quota == "max") return std::nullopt;
  return ratio(integer(quota), integer(text.substr(space + 1)));
}

std::optional<double> parse_cfs_quota(std::string_view quota_text, std::string_view period_text) noexcept {
  return ratio(integer(quota_text), integer(period_text));
}

std::size_t usable_cpus_of(std::size_t affinity, std::optional<double> quota) noexcept {
  std::size_t cpus = std::max<std::size_t>(affinity, 1);
  if (quota && *quota > 0) {
    // The small subtraction keeps a quotient a hair above a whole number from costing a CPU more:
    // 2.0 stays 2, while 2.5 becomes 3. A tiny quota can give 0 here, which the bound below lifts
    // to 1.
    const double whole = std::ceil(*quota - 1e-9);
    if (whole < static_cast<double>(cpus)) cpus = static_cast<std::size_t>(std::max(whole, 1.0));
  }
  return cpus;
}

std::size_t usable_cpus() noexcept {
  static const std::size_t cpus = [] {
    std::optional<double> quota;
    // The enclosing function is noexcept, so an exception escaping from here would end the
    // process.
    try {
      quota = cgroup_quota();
    } catch (...) {
      // Unreadable cgroup files: the affinity mask alone.
    }
    return usable_cpus_of(affinity_cpus(), quota);
  }();
  return cpus;
}

}  // namespace platform::thread
