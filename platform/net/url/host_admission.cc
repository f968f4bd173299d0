/*
 * Builds one key per scheme, host and port, and counts running transfers by that key and by group
 * name. The room checks only read; a start is recorded by a separate take, which a later release
 * must match. A count that falls to zero loses its entry, so a missing entry means nothing runs.
 */
#include "platform/net/url/host_admission.h"

#include <curl/curl.h>

#include <memory>

namespace platform {

namespace {

struct UrlFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

// Copies the part out so that libcurl's buffer can be freed here; a failed lookup gives an empty
// string.
std::string part(CURLU* h, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(h, which, &text, flags) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::optional<std::string> HostAdmission::hostKeyOf(std::string_view url) {
  // c_str() below would stop at an embedded NUL and yield a key for a shortened URL.
  if (url.empty() || url.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  const std::string text(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string scheme = part(u.get(), CURLUPART_SCHEME);
  std::string host = part(u.get(), CURLUPART_HOST);
  if ((scheme != "http" && scheme != "https") || host.empty()) return std::nullopt;
  // Host names are the same whatever their case: one count for "H" and "h".
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scheme + "://" + host + ":" + part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

bool HostAdmission::hasRoom(const std::string& key) const {
  auto it = running_.find(key);
  if (it == running_.end()) return true;
  // With a limit of 6, the seventh transfer waits, or the 601st once the key is multiplexed.
  const int most = multiplexed_.count(key) ? limit_ * kStreamsPerConnection : limit_;
  return it->second < most;
}

void HostAdmission::learn(const std::string& key, bool multiplexed) {
  if (multiplexed) {
    multiplexed_.insert(key);
  } else {
    // Running transfers keep their count, so it may exceed the lower limit until enough are
    // released.
    multiplexed_.erase(key);
  }
}

void HostAdmission::release(const std::string& key) {
  auto it = running_.find(key);
  if (it == running_.end()) return;
  if (--it->second <= 0) running_.erase(it);
}

bool HostAdmission::groupHasRoom(const std::string& group, int limit) const {
  if (group.empty()) return true;
  auto it = groups_.find(group);
  // A limit below 1 counts as 1, so an idle group can start.
  return it == groups_.end() || it->second < (limit < 1 ? 1 : limit);
}

void HostAdmission::takeGroup(const std::string& group) {
  if (!group.empty()) ++groups_[group];
}

void HostAdmission::releaseGroup(const std::string& group) {
  if (group.empty()) return;
  auto it = groups_.find(group);
  if (it == groups_.end()) return;
  if (--it->second <= 0) groups_.erase(it);
}

}  // namespace platform
