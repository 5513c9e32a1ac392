#pragma once
// What Linux says about a process the benchmarks started: its resident
// memory and its open descriptors, read from /proc.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace yarvo::bench {

inline long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

inline long openFiles(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

}  // namespace yarvo::bench
