// Percent-encoding of URL text both ways: a path encoded for an address ("a b" gives "a%20b"), and
// URL text decoded ("%41" gives "A").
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

// `path` with every byte that an address's path may not carry as it is written as "%XX" (upper-case
// hex): all but letters, digits, "/" and "-._~!$&'()*+,;=:@". percentDecoded gives `path` back.
std::string percentEncodedPath(std::string_view path);

}  // namespace platform::http
