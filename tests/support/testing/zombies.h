// Processes as /proc shows them, for tests that check every child they caused is reaped and
// every process a kill was meant for is gone.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "tests/support/testing/testing.h"

namespace tevra::testing {

// How many children of `parent` are zombies (ended and not reaped).
inline int zombie_children_of(pid_t parent) {
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    const std::string line = read_file(entry.path() / "stat");
    // "pid (comm) state ppid ...": comm may hold anything, so read after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state == "Z") ++n;
  }
  return n;
}

// Whether `pid` is a live process: one that exists and is not a zombie (a zombie has ended).
inline bool process_alive(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

}  // namespace tevra::testing
