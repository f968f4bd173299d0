// The Content-Range field of a 206 answer (RFC 9110, 14.4), read strictly: what a range answer
// says about the bytes it carries.
//
// Threads: a pure function; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::http {

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;  // none for "*"
};

// "bytes FIRST-LAST/TOTAL" or "bytes FIRST-LAST/*" (unit without regard to case, optional white
// space around the value), with FIRST <= LAST < TOTAL, each number decimal digits within 64 bits;
// none for anything else, "bytes */TOTAL" (the form of a 416) included.
std::optional<ContentRange> parseContentRange(std::string_view text);

}  // namespace platform::http
