// Percent-decoding of URL text ("%41" gives "A").
//
// Threads: pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// `text` with every "%XX" (two hex digits, either case) replaced by its byte; none when a "%" is
// not followed by two hex digits. Everything else, "+" included, stays as it is.
std::optional<std::string> percentDecoded(std::string_view text);

}  // namespace platform::http
