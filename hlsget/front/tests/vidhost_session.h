// Drives `vidhost run -` from a test: writes script lines to its standard input as the test goes,
// and collects its JSON output lines as they appear, so a test can act between steps (release a
// stalled origin, kill the host) and check what the application side saw.
//
// Threads: one reader thread collects output; every member may be called from the test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hlsget::testing {

using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* kMainChannel = "hlsget/downloader";
inline constexpr const char* kDispatcherChannel = "hlsget/downloader/background";
inline constexpr const char* kBackgroundEngine = "hlsget-background";

class VidhostSession {
 public:
  VidhostSession();
  ~VidhostSession();
  VidhostSession(const VidhostSession&) = delete;
  VidhostSession& operator=(const VidhostSession&) = delete;

  // Writes one script line.
  void send(const json& line);

  // Sends a call with a fresh tag and waits for its reply line ({"reply":tag,...}).
  json call(const std::string& method, json args = nullptr,
            const std::string& channel = kMainChannel, const std::string& engine = "main");
  // The result of a call (fails the test on an error or not-implemented reply).
  json callResult(const std::string& method, json args = nullptr);

  // Registers callback `handle`, calls "init" with it and "didInitDispatcherChannel" on the
  // dispatcher channel, so that later events are delivered at once.
  void startDispatcher(std::int64_t handle = 7001);

  // Waits for the first output line at index `from` or later that satisfies `match`. nullopt on
  // time-out or when the host has ended.
  std::optional<json> waitFor(const std::function<bool(const json&)>& match,
                              std::chrono::milliseconds timeout = 15s, std::size_t from = 0);
  // Waits for a download event of `taskId` that satisfies `match` (given the five-value list).
  std::optional<json> waitForEvent(const std::string& taskId,
                                   const std::function<bool(const json&)>& match,
                                   std::chrono::milliseconds timeout = 15s, std::size_t from = 0);
  // Waits for an event of `taskId` with status `status`.
  std::optional<json> waitForStatus(const std::string& taskId, int status,
                                    std::chrono::milliseconds timeout = 15s, std::size_t from = 0);
  // The number of output lines so far (a position for `from`).
  std::size_t lineCount() const;

  // Every output line so far, and the download events (their five-value lists) of `taskId`.
  std::vector<json> lines() const;
  std::vector<json> events(const std::string& taskId) const;
  std::vector<json> allEvents() const;

  // Sends SIGKILL and waits for the process to end.
  void kill();
  // Closes standard input and waits for the exit status (killing it after `timeout`).
  int finish(std::chrono::milliseconds timeout = 15s);

  static bool isEvent(const json& line);

 private:
  void readOutput(int fd);

  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point lastPump_{};  // under mutex_
  int stdinFd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> lines_;
  bool ended_ = false;
  int nextTag_ = 1;
  bool exited_ = false;
  int status_ = 0;
};

std::string readFile(const std::string& path);
bool exists(const std::string& path);
// Deterministic pseudo-random bytes.
std::string randomBytes(std::size_t n, unsigned seed);

}  // namespace hlsget::testing
