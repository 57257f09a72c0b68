// Resident memory of another process, for the benchmarks that report a
// server's peak memory: read from /proc/PID/status, the peak reset through
// /proc/PID/clear_refs (which needs the same user or root). Header-only.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace kyzor::bench {

// Resident memory of a process in KiB: the current ("VmRSS:") or peak
// ("VmHWM:") figure; -1 when it cannot be read.
inline long status_kib(const std::string& pid, const char* key) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key) + 1, nullptr, 10);
  }
  return -1;
}

// Sets the process's peak to its current resident memory.
inline bool reset_peak(const std::string& pid) {
  std::ofstream out("/proc/" + pid + "/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

}  // namespace kyzor::bench
