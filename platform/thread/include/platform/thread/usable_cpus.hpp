// How many CPUs this process may run on at once: the CPUs of its affinity
// mask (taskset, cpusets), bounded by its cgroup's CPU quota (cgroup v2
// cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us), rounded up. Unlike
// std::thread::hardware_concurrency(), which counts the machine's CPUs, it
// tells how many threads can really run side by side.
//
// The parsers take the files' texts, so that they can be tested without a
// cgroup. Thread safety: all functions may be called from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace platform::thread {

// The CPUs that a cgroup v2 cpu.max text ("<quota> <period>", quota "max"
// for none) grants: quota / period; none for "max" or a text that does not
// parse.
std::optional<double> parse_cpu_max(std::string_view text) noexcept;

// The same for cgroup v1: cpu.cfs_quota_us (-1 for none) over
// cpu.cfs_period_us.
std::optional<double> parse_cfs_quota(std::string_view quota_text, std::string_view period_text) noexcept;

// The number of CPUs of an affinity mask of `affinity` CPUs under `quota`
// CPUs (none: no quota): the smaller, the quota rounded up; at least 1.
std::size_t usable_cpus_of(std::size_t affinity, std::optional<double> quota) noexcept;

// The CPUs of this process, read once on first use (affinity mask and
// cgroup quota of the process at that moment).
std::size_t usable_cpus() noexcept;

}  // namespace platform::thread
