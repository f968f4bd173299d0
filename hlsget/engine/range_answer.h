// What a range answer says about itself: the Content-Range field of a 206, read strictly, and the
// totals that the answers of one task have named for each resource, so that two answers about one
// resource that disagree on its size are caught.
//
// Threads: parseContentRange is a pure function; ResourceTotals may be used from any thread (one
// lock, held only inside its members).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hlsget {

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;  // none for "*"
};

// "bytes FIRST-LAST/TOTAL" or "bytes FIRST-LAST/*" (unit without regard to case, optional white
// space around the value), with FIRST <= LAST < TOTAL; none for anything else, "bytes */TOTAL"
// (the form of a 416) included.
std::optional<ContentRange> parseContentRange(std::string_view text);

class ResourceTotals {
 public:
  // True when `total` is the first total named for `url`, or the same as the one named before.
  bool agree(const std::string& url, std::uint64_t total);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> totals_;
};

}  // namespace hlsget
