// Per-host admission: how many transfers of one session run at once to one scheme, host and port.
// Tasks over the limit wait their turn (their time-outs start when they do). libcurl's own
// per-host limit is not used: it holds for a whole multi handle, which the sessions of a transfer
// thread share, while each session has its own limit, and it would start a waiting transfer's
// time-outs as it queues.
//
// Threads: one session's transfer thread uses it; `hostKeyOf` is a pure function for any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class HostAdmission {
 public:
  explicit HostAdmission(int limit) : limit_(limit < 1 ? 1 : limit) {}

  // "scheme://host:port" of `url` (the default port filled in) when it is an address that
  // `makeUrl` takes (http or https with a host), from one parse; nothing otherwise.
  static std::optional<std::string> hostKeyOf(std::string_view url);

  // Whether a transfer to `key` may start now.
  bool hasRoom(const std::string& key) const;
  // A transfer to `key` started (a restarted one counts again without waiting), or ended.
  void take(const std::string& key) { ++running_[key]; }
  void release(const std::string& key);

 private:
  int limit_;
  std::map<std::string, int> running_;
};

}  // namespace platform
