#include "hlsget/engine/range_answer.h"

namespace hlsget {

bool ResourceTotals::agree(const std::string& url, std::uint64_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, inserted] = totals_.emplace(url, total);
  return inserted || it->second == total;
}

}  // namespace hlsget
