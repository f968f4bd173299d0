// Per-host admission: how many connections of one session's transfers run at once to one scheme,
// host and port. Over HTTP/1.1 each transfer has a connection of its own, so the limit counts
// transfers; a host whose last answer came over HTTP/2 carries many transfers on one connection
// as streams, so up to kStreamsPerConnection transfers count as one connection there (transfers
// that start together wait for the connection being set up, and libcurl opens another only
// when one is full). Tasks over the limit wait their turn (their time-outs start when they do).
// libcurl's own per-host limit is not used: it holds for a whole multi handle, which the sessions
// of a transfer thread share, while each session has its own limit, and it would start a waiting
// transfer's time-outs as it queues.
//
// Admission groups bound a caller's own set of transfers the same way (UrlRequest::admissionGroup).
//
// Threads: one session's transfer thread uses it; `hostKeyOf` is a pure function for any thread.
#pragma once

#include <map>
#include <optional>
#include <set>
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
  // An answer from `key` came over a protocol that multiplexes (HTTP/2 or later), or did not.
  void learn(const std::string& key, bool multiplexed);

  // Transfers of a request's admission group (UrlRequest::admissionGroup; "" is none): whether
  // one more of the group may start, and one started or ended.
  bool groupHasRoom(const std::string& group, int limit) const;
  void takeGroup(const std::string& group);
  void releaseGroup(const std::string& group);

  // The streams that one connection carries at most (libcurl's own bound, and below the 100 that
  // HTTP/2 servers commonly allow).
  static constexpr int kStreamsPerConnection = 100;

 private:
  int limit_;
  std::map<std::string, int> running_;
  std::set<std::string> multiplexed_;
  std::map<std::string, int> groups_;
};

}  // namespace platform
