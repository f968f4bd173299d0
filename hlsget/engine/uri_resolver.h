// Resolution of the URI references that a playlist writes against the playlist's address, as
// RFC 3986 section 5 describes it, on the URL library that the platform's URL layer uses
// (libcurl's URL API). Queries and fragments stay as written; dot segments are removed.
//
// Threads: pure functions; call them from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hlsget {

class UriResolver {
 public:
  // The target of `reference` against the absolute address `base`. A reference with a scheme of
  // its own is absolute: an http(s) one is normalised, any other (skd://, data:) is returned as
  // written. None when `base` is not an http(s) address or the reference cannot be resolved.
  static std::optional<std::string> resolve(std::string_view base, std::string_view reference);
  // True for an absolute http or https address (scheme without regard to case).
  static bool isHttpAddress(std::string_view text);
  // The scheme of a reference ("skd" for "skd://x"), lower-cased; empty for a relative one.
  static std::string schemeOf(std::string_view reference);
};

}  // namespace hlsget
