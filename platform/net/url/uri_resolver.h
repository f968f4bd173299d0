// The one URI reader and resolver: references (as playlists write them) resolved against an
// absolute address, as RFC 3986 section 5 describes it, on libcurl's URL API (queries and
// fragments stay as written but for characters a URI may not carry, which are percent-encoded;
// dot segments are removed), and what an absolute address is and holds.
//
// Threads: the static members are pure functions; call them from any thread. A UriResolver is
// used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class UriResolver {
 public:
  // A resolver for the references of one playlist: `base` is parsed once.
  explicit UriResolver(std::string_view base);
  ~UriResolver();
  UriResolver(const UriResolver&) = delete;
  UriResolver& operator=(const UriResolver&) = delete;
  // resolve(base, reference) for this resolver's base.
  std::optional<std::string> resolve(std::string_view reference) const;

  // The target of `reference` against the absolute address `base`. A reference with a scheme of
  // its own is absolute: an http(s) one is normalised, any other (skd://, data:) is returned as
  // written. None when `base` is not an http(s) address or the reference cannot be resolved.
  static std::optional<std::string> resolve(std::string_view base, std::string_view reference);
  // True for an absolute http or https address (scheme without regard to case).
  static bool isHttpAddress(std::string_view text);
  // The path of the absolute URI `text`, percent-encoded as the address writes it ("/" for
  // "http://h"); none when `text` has no scheme, holds NUL, or is an http(s) address that
  // isHttpAddress refuses. Other schemes are split as RFC 3986 appendix B does ("file:///a/b.mp4"
  // gives "/a/b.mp4", "data:x,y" gives "x,y").
  static std::optional<std::string> pathOf(std::string_view text);
  // The scheme of a reference ("skd" for "skd://x"), lower-cased; empty for a relative one.
  static std::string schemeOf(std::string_view reference);

 private:
  struct Base;
  std::unique_ptr<Base> base_;
};

}  // namespace platform
