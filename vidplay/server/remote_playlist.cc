// The pure parts of the remote relay: tokens, alias URLs and the rewriting of remote playlists.
#include "common/scramble.h"
#include "common/text.h"
#include "platform/net/url/uri_resolver.h"
#include "vidplay/server/server_internal.h"

namespace vidplay {

// Base64 in its URL-safe spelling with the padding dropped, so a whole address fits in one path
// segment of an alias. An address that is not UTF-8 gets no token, since decodeRemoteToken would
// turn it down on the way back.
std::optional<std::string> encodeRemoteToken(std::string_view url) {
  if (!text::isValidUtf8(url)) return std::nullopt;
  std::string token = text::base64Encoded(url);
  text::replaceAll(token, UNSCRAMBLE("+"), UNSCRAMBLE("-"));
  text::replaceAll(token, UNSCRAMBLE("/"), UNSCRAMBLE("_"));
  text::replaceAll(token, UNSCRAMBLE("="), "");
  return token;
}

std::optional<std::string> decodeRemoteToken(std::string_view token) {
  std::string text(token);
  text::replaceAll(text, UNSCRAMBLE("-"), UNSCRAMBLE("+"));
  text::replaceAll(text, UNSCRAMBLE("_"), UNSCRAMBLE("/"));
  // Puts back the padding that encodeRemoteToken dropped: a token of 22 characters leaves 2 over a
  // multiple of 4, so two are appended to make 24.
  if (text.size() % 4 != 0) text.append(4 - text.size() % 4, UNSCRAMBLE("=")[0]);
  auto bytes = text::base64Decoded(text);
  if (!bytes || !text::isValidUtf8(*bytes)) return std::nullopt;
  // An address, of one of the two web schemes, as the URL layer reads it.
  const std::string scheme = platform::UriResolver::schemeOf(*bytes);
  if (scheme != UNSCRAMBLE_BYTES("http") && scheme != UNSCRAMBLE_BYTES("https"))
    return std::nullopt;
  if (!platform::UriResolver::isHttpAddress(*bytes)) return std::nullopt;
  return bytes;
}

namespace {
struct KindRoute {
  std::string prefix;
  std::string suffix;
};
// The one table of path shapes, read by remoteAliasURL to build an alias and by routeRemotePath to
// take it apart, so the two cannot drift. Prefixes must stay distinct, because the prefix alone
// decides the kind.
KindRoute routeOf(RemoteResourceKind kind) {
  switch (kind) {
    case RemoteResourceKind::playlist:
      return {UNSCRAMBLE("/p/"), UNSCRAMBLE(".m3u8")};
    case RemoteResourceKind::segment:
      return {UNSCRAMBLE("/s/"), UNSCRAMBLE(".ts")};
    case RemoteResourceKind::fragmentSegment:
      return {UNSCRAMBLE("/f/"), UNSCRAMBLE(".m4s")};
    case RemoteResourceKind::key:
      return {UNSCRAMBLE("/k/"), ""};
    case RemoteResourceKind::initSection:
      return {UNSCRAMBLE("/i/"), UNSCRAMBLE(".mp4")};
  }
  return {};
}
}  // namespace

std::optional<std::pair<RemoteResourceKind, std::string>> routeRemotePath(std::string_view path) {
  for (RemoteResourceKind kind : {RemoteResourceKind::playlist, RemoteResourceKind::segment,
                                  RemoteResourceKind::fragmentSegment, RemoteResourceKind::key,
                                  RemoteResourceKind::initSection}) {
    KindRoute route = routeOf(kind);
    if (!startsWith(path, route.prefix)) continue;
    std::string rest(path.substr(route.prefix.size()));
    // The suffix is optional: "/s/abc.ts" and "/s/abc" both yield "abc". A token holds no dot, so
    // stripping never eats part of it. The size test comes first because the subtraction is
    // unsigned and would wrap on a shorter rest.
    if (!route.suffix.empty() && rest.size() >= route.suffix.size() &&
        rest.compare(rest.size() - route.suffix.size(), route.suffix.size(), route.suffix) == 0) {
      rest.resize(rest.size() - route.suffix.size());
    }
    return std::make_pair(kind, rest);
  }
  return std::nullopt;
}

std::optional<std::string> remoteAliasURL(std::string_view url, RemoteResourceKind kind,
                                          std::uint16_t port, std::string_view secret) {
  auto token = encodeRemoteToken(url);
  if (!token) return std::nullopt;
  KindRoute route = routeOf(kind);
  return aliasURL(port, std::string(secret), route.prefix + *token + route.suffix);
}

// Works in two passes, because the kind of a plain URI line depends on tags that may stand
// anywhere in the playlist. The first pass classifies the whole text, the second replaces
// addresses with aliases.
std::string rewriteRemotePlaylist(std::string_view text, const std::string& baseURL,
                                  const AliasMaker& alias) {
  std::vector<std::string> lines = splitNewlines(text);
  const std::string mapTag = UNSCRAMBLE("#EXT-X-MAP");
  const std::string variantMarker = UNSCRAMBLE("#EXT-X-STREAM-INF");
  bool hasInitSection = false, isMaster = false;
  for (const std::string& line : lines) {
    std::string t = text::asciiUppered(text::trimmed(line));
    if (startsWith(t, mapTag)) hasInitSection = true;
    if (startsWith(t, variantMarker)) isMaster = true;
  }
  const RemoteResourceKind plainKind =
      hasInitSection ? RemoteResourceKind::fragmentSegment : RemoteResourceKind::segment;

  // A master playlist leaves here declaring at least version 4: 3 becomes 4, 6 stays, and a
  // missing tag is inserted after the header, or at the very top without one. A number longer than
  // 9 characters or not decimal is left as it stands.
  if (isMaster) {
    const std::string versionTag = UNSCRAMBLE("#EXT-X-VERSION");
    const std::string fixedVersion = UNSCRAMBLE("#EXT-X-VERSION:4");
    auto version = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return text::startsWithIgnoringAsciiCase(text::trimmed(l), versionTag);
    });
    if (version != lines.end()) {
      std::size_t colon = version->find(':');
      if (colon != std::string::npos) {
        std::string_view number = text::trimmed(std::string_view(*version).substr(colon + 1));
        auto value = number.size() <= 9 ? text::parseDecimal(number) : std::nullopt;
        if (value && *value <= 3) *version = fixedVersion;
      }
    } else {
      const std::string header = UNSCRAMBLE("#EXTM3U");
      auto h = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return text::equalsIgnoringAsciiCase(text::trimmed(l), header);
      });
      lines.insert(h == lines.end() ? lines.begin() : h + 1, fixedVersion);
    }
  }

  const platform::UriResolver resolver(baseURL);
  const std::string tagMarker = UNSCRAMBLE("#");
  const std::string renditionTag = UNSCRAMBLE("#EXT-X-MEDIA:");
  const std::string iframeTag = UNSCRAMBLE("#EXT-X-I-FRAME-STREAM-INF");
  // Set by a variant tag and held across blank lines and other tags until the next URI line, which
  // is then aliased as a playlist.
  bool nextIsPlaylist = false;
  for (std::string& line : lines) {
    std::string t(text::trimmed(line));
    if (t.empty()) continue;
    if (startsWith(t, tagMarker)) {
      std::string upper = text::asciiUppered(t);
      if (startsWith(upper, variantMarker)) {
        nextIsPlaylist = true;
        continue;
      }
      // Any tag not matched below has its URI attribute aliased as a key, which serveRemoteStream
      // fetches whole under the key's size limit and deadline.
      RemoteResourceKind kind = RemoteResourceKind::key;
      if (startsWith(upper, renditionTag) || startsWith(upper, iframeTag)) {
        kind = RemoteResourceKind::playlist;
      } else if (startsWith(upper, mapTag)) {
        kind = RemoteResourceKind::initSection;
      }
      line = rewriteURIAttributes(line, [&](const std::string& uri) -> std::optional<std::string> {
        auto absolute = resolver.resolve(uri);
        if (!absolute) return std::nullopt;
        return alias(*absolute, kind);
      });
      continue;
    }
    // Relative references resolve against baseURL, which answerWholeFetch takes from the response
    // when it has one: "seg.ts" in "/a/index.m3u8" becomes "/a/seg.ts". A line that cannot be
    // resolved or aliased stays unchanged.
    auto absolute = resolver.resolve(t);
    if (absolute) {
      if (auto a = alias(*absolute, nextIsPlaylist ? RemoteResourceKind::playlist : plainKind)) {
        line = *a;
      }
    }
    // Cleared even when the line was not rewritten, so a failed variant does not pass its kind on
    // to the next URI.
    nextIsPlaylist = false;
  }
  return joinLines(lines);
}

}  // namespace vidplay
