// The pure parts of the remote relay: tokens, alias URLs and the rewriting of remote playlists.
#include <glib.h>

#include "common/scramble.h"
#include "common/text.h"
#include "platform/net/url/uri_resolver.h"
#include "vidplay/server/server_internal.h"

namespace vidplay {

namespace {
// Packs an upstream URL into the path of an alias URL and unpacks it again, so no table of issued
// aliases is needed. rewriteRemotePlaylist resolves references against the playlist's own URL and
// hands them to the alias callback; remoteAliasURL then joins a route prefix, the token and a
// suffix. routeRemotePath and decodeRemoteToken undo this for a requested path. The functions
// share only constants, so calls do not affect one another.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes give four digits of 6 bits; one or two left over are filled up with "=". "Man"
// becomes "TWFu" and "M" becomes "TQ==".
std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the casts, a byte above 127 could be a negative char and its sign bits would spoil
    // the neighbouring digits.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  if (bytes.size() - i == 1) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Knows only the standard alphabet and gives -1 for the rest, so "-" and "_" must be translated
// before decoding.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict: whole quads, padding only at the end, no stray bits in the last quad.
std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // A byte needs at least two digits, so "=" may stand only in the third or fourth place of
        // the last quad.
        if (!last || k < 2) return std::nullopt;
        ++pads;
        v[k] = 0;
        continue;
      }
      if (pads) return std::nullopt;
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // With two pads only the top 8 of 24 bits carry data. "TR==" would decode to "M" just like
    // "TQ==", but leaves 0x1000 in the low bits and is refused, so one byte string has one
    // spelling.
    if (pads == 2 && (n & 0xffff)) return std::nullopt;
    if (pads == 1 && (n & 0xff)) return std::nullopt;
    out += static_cast<char>((n >> 16) & 0xff);
    if (pads < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pads < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

struct GUriDeleter {
  void operator()(GUri* u) const { g_uri_unref(u); }
};
using UriPtr = std::unique_ptr<GUri, GUriDeleter>;

// GLib reads a C string, so a zero byte would let only the part before it be checked. The flag
// keeps percent escapes as written. Returns null when the text does not parse.
UriPtr parseURL(const std::string& text) {
  if (text.find('\0') != std::string::npos) return nullptr;
  return UriPtr(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
}
}  // namespace

std::optional<std::string> encodeRemoteToken(std::string_view url) {
  if (!text::isValidUtf8(url)) return std::nullopt;
  std::string token = base64Encode(url);
  text::replaceAll(token, UNSCRAMBLE("+"), UNSCRAMBLE("-"));
  text::replaceAll(token, UNSCRAMBLE("/"), UNSCRAMBLE("_"));
  // Padding can go because the decoder works it out from the length.
  text::replaceAll(token, UNSCRAMBLE("="), "");
  return token;
}

std::optional<std::string> decodeRemoteToken(std::string_view token) {
  std::string text(token);
  text::replaceAll(text, UNSCRAMBLE("-"), UNSCRAMBLE("+"));
  text::replaceAll(text, UNSCRAMBLE("_"), UNSCRAMBLE("/"));
  // "TQ" has length 2 and gets "==" back. A remainder of 1 would get three pads, which
  // base64Decode refuses.
  if (text.size() % 4 != 0) text.append(4 - text.size() % 4, UNSCRAMBLE("=")[0]);
  auto bytes = base64Decode(text);
  if (!bytes || !text::isValidUtf8(*bytes)) return std::nullopt;
  UriPtr uri = parseURL(*bytes);
  if (!uri) return std::nullopt;
  const char* scheme = g_uri_get_scheme(uri.get());
  if (!scheme) return std::nullopt;
  std::string lower = text::asciiLowered(scheme);
  // Tokens come from request paths, so a decoded URL with another scheme, such as file, is
  // refused. Case is ignored only for this test; the URL is returned unchanged.
  if (lower != UNSCRAMBLE_BYTES("http") && lower != UNSCRAMBLE_BYTES("https")) return std::nullopt;
  return bytes;
}

namespace {
struct KindRoute {
  std::string prefix;
  std::string suffix;
};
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

// The prefix alone decides the kind, and the suffix is cut only if present: "/s/abc.ts" and
// "/s/abc" both give a segment with token "abc". A wrong suffix stays in the token, where
// decodeRemoteToken refuses its dot.
std::optional<std::pair<RemoteResourceKind, std::string>> routeRemotePath(std::string_view path) {
  for (RemoteResourceKind kind : {RemoteResourceKind::playlist, RemoteResourceKind::segment,
                                  RemoteResourceKind::fragmentSegment, RemoteResourceKind::key,
                                  RemoteResourceKind::initSection}) {
    KindRoute route = routeOf(kind);
    if (!startsWith(path, route.prefix)) continue;
    std::string rest(path.substr(route.prefix.size()));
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

std::string rewriteRemotePlaylist(std::string_view text, const std::string& baseURL,
                                  const AliasMaker& alias) {
  std::vector<std::string> lines = splitNewlines(text);
  const std::string mapTag = UNSCRAMBLE("#EXT-X-MAP");
  const std::string variantMarker = UNSCRAMBLE("#EXT-X-STREAM-INF");
  // All lines are scanned first, because the kind of a plain line depends on a tag that may stand
  // anywhere in the text.
  bool hasInitSection = false, isMaster = false;
  for (const std::string& line : lines) {
    std::string t = text::asciiUppered(text::trimmed(line));
    if (startsWith(t, mapTag)) hasInitSection = true;
    if (startsWith(t, variantMarker)) isMaster = true;
  }
  const RemoteResourceKind plainKind =
      hasInitSection ? RemoteResourceKind::fragmentSegment : RemoteResourceKind::segment;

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
        // Raises versions up to 3 to 4 and leaves higher or unreadable ones alone. The limit of 9
        // digits keeps the number within 32 bits.
        if (value && *value <= 3) *version = fixedVersion;
      }
    } else {
      const std::string header = UNSCRAMBLE("#EXTM3U");
      auto h = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return text::equalsIgnoringAsciiCase(text::trimmed(l), header);
      });
      // The version goes behind the header line, which HLS requires to come first; without a
      // header it goes to the top.
      lines.insert(h == lines.end() ? lines.begin() : h + 1, fixedVersion);
    }
  }

  const platform::UriResolver resolver(baseURL);
  const std::string tagMarker = UNSCRAMBLE("#");
  // The colon matters: without it, "#EXT-X-MEDIA-SEQUENCE" would match as well.
  const std::string renditionTag = UNSCRAMBLE("#EXT-X-MEDIA:");
  const std::string iframeTag = UNSCRAMBLE("#EXT-X-I-FRAME-STREAM-INF");
  // Set by a variant tag and kept across blank lines and other tags, until the next plain line
  // uses it and clears it.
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
      // Any tag not singled out below has its URI attributes sent through the key route.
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
    // With a playlist in folder "a/b/", the line "v/0.ts" resolves to "a/b/v/0.ts" on the same
    // host before it is encoded. If resolving or aliasing fails, the line stays as it was.
    auto absolute = resolver.resolve(t);
    if (absolute) {
      if (auto a = alias(*absolute, nextIsPlaylist ? RemoteResourceKind::playlist : plainKind)) {
        line = *a;
      }
    }
    nextIsPlaylist = false;
  }
  return joinLines(lines);
}

}  // namespace vidplay
