// Threads of the test's own process, by the name each gave itself: to show that a queue, pool or
// session has ended (joined) the threads it started.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "tests/support/eventually.h"

namespace testsupport {

// The threads of this process whose name is `name`.
inline int threadsNamed(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// Waits until no thread is named `name`, or `timeout` passes; returns whether none is.
inline bool noThreadNamedWithin(const std::string& name, std::chrono::milliseconds timeout) {
  return holdsWithin([&] { return threadsNamed(name) == 0; }, timeout);
}

}  // namespace testsupport
