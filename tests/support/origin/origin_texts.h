// The texts of the test origin's answers: trimming, empty answers, content types, dates and byte
// ranges.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport::origin {

// `s` without blanks (space, tab) and a left-over CR at either end.
std::string trim(std::string_view s);
// An answer without a body that ends the connection.
std::string emptyAnswer(int status);
std::string contentTypeFor(const std::filesystem::path& p);
std::string httpDate(std::time_t t);

// A parsed single range, inclusive.
struct ByteRange {
  std::int64_t first = 0, last = 0;
};
enum class RangeResult { none, ok, unsatisfiable };
// A Range header value against a body of `size` bytes: one span (a suffix span included), none
// for what is not one span of bytes (several spans: the whole body is served).
RangeResult parseRange(std::string_view value, std::int64_t size, ByteRange& out);

}  // namespace testsupport::origin
