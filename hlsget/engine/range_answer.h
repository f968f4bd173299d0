// The totals that the range answers of one task have named for each resource, so that two answers
// about one resource that disagree on its size are caught (each answer's Content-Range is read by
// platform/net/http/content_range.h).
//
// Threads: ResourceTotals may be used from any thread (one lock, held only inside its members).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace hlsget {

class ResourceTotals {
 public:
  // True when `total` is the first total named for `url`, or the same as the one named before.
  bool agree(const std::string& url, std::uint64_t total);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> totals_;
};

}  // namespace hlsget
