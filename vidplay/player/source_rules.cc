#include "vidplay/player/source_rules.h"

#include <cctype>
#include <cstdio>
#include <memory>

#include "common/scramble.h"
#include "common/text.h"
#include "platform/net/http/percent_encoding.h"
#include "platform/net/url/uri_resolver.h"
#include "vidplay/player/player_names.h"

namespace vidplay::source {

namespace {

// Trailing slashes are ignored, so "/a/b.mp4/" gives "b.mp4". The loop keeps the last character,
// and "/" alone ends as an empty name.
std::string_view lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string pathExtension(std::string_view path) {
  std::string_view name = lastComponent(path);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  return std::string(name.substr(dot + 1));
}

bool looksLikePlaylistFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return false;
  char buffer[256];
  std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
  if (n == 0) return false;
  std::string_view text(buffer, n);
  if (!text::isValidUtf8(text)) return false;
  const std::string marker = names::leadingMarker();
  // The mark is not ASCII white space, so it has to go before the loop below, which would stop at
  // it.
  if (text.substr(0, marker.size()) == marker) text.remove_prefix(marker.size());
  while (!text.empty() && text::isAsciiSpace(text.front())) text.remove_prefix(1);
  return text.substr(0, names::playlistHeaderTag().size()) == names::playlistHeaderTag();
}

std::optional<ParsedAddress> parseAddress(const std::string& text) {
  auto path = platform::UriResolver::pathOf(text);
  if (!path) return std::nullopt;
  ParsedAddress out;
  out.text = text;
  // A path whose escapes do not decode (or decode to NUL) is read as written.
  auto decoded = platform::http::percentDecoded(*path);
  out.path = decoded && decoded->find('\0') == std::string::npos ? *decoded : *path;
  return out;
}

bool isPlaylistAddress(const ParsedAddress& address) {
  if (text::asciiLowered(pathExtension(address.path)) == names::playlistExtension()) return true;
  // The whole text is searched, query included, so a marker there is enough whatever the path's
  // extension.
  const std::string lower = text::asciiLowered(address.text);
  return lower.find(names::playlistMarkerA()) != std::string::npos ||
         lower.find(names::playlistMarkerB()) != std::string::npos;
}

bool needsRelay(const ParsedAddress& address) {
  // Taken from the path, so a query has no influence. An address without an extension is relayed
  // too.
  const std::string ext = text::asciiLowered(pathExtension(address.path));
  for (const std::string& direct : names::directExtensions()) {
    if (ext == direct) return false;
  }
  return true;
}

bool hasPlayableLocalExtension(std::string_view path) {
  return text::asciiLowered(pathExtension(path)) == names::playableLocalExtension();
}

std::string aliasPathFor(std::string_view path, std::int64_t playerId) {
  // The old extension stays in the name, so clip.mkv and clip.avi in one folder get different
  // aliases.
  return std::string(path) + names::aliasSeparator() + std::to_string(playerId) + "." +
         names::playableLocalExtension();
}

std::string directoryOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

namespace {

bool endsAddress(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '(' || c == ')';
}

// `word` names `hostPort` itself, not a longer port that begins with the same digits.
bool namesHostPort(std::string_view word, std::string_view hostPort) {
  for (auto at = word.find(hostPort); at != std::string_view::npos;
       at = word.find(hostPort, at + 1)) {
    const size_t after = at + hostPort.size();
    if (after == word.size() || !std::isdigit(static_cast<unsigned char>(word[after]))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string nameSourceInMessage(std::string_view message, std::string_view aliasURL,
                                std::string_view source) {
  // "scheme://host:port/secret/...": the host and port, and the secret.
  const auto schemeEnd = aliasURL.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(message);
  const std::string_view rest = aliasURL.substr(schemeEnd + 3);
  const auto slash = rest.find('/');
  const std::string_view hostPort = rest.substr(0, slash);
  std::string_view secret;
  if (slash != std::string_view::npos) {
    secret = rest.substr(slash + 1);
    secret = secret.substr(0, secret.find('/'));
  }
  std::string out;
  size_t i = 0;
  while (i < message.size()) {
    if (endsAddress(message[i])) {
      out += message[i++];
      continue;
    }
    size_t end = i;
    while (end < message.size() && !endsAddress(message[end])) ++end;
    const std::string_view word = message.substr(i, end - i);
    const bool loopback = (!hostPort.empty() && namesHostPort(word, hostPort)) ||
                          (!secret.empty() && word.find(secret) != std::string_view::npos);
    if (!loopback) {
      out += word;
    } else {
      // What comes before the address in the same word ("uri=") stays.
      const auto scheme = word.find("://");
      size_t from = 0;
      if (scheme != std::string_view::npos) {
        from = scheme;
        while (from > 0 && std::isalpha(static_cast<unsigned char>(word[from - 1]))) --from;
      }
      // Punctuation that ends the sentence after the address stays too.
      size_t to = word.size();
      while (to > from && std::string_view(".,;:!?").find(word[to - 1]) != std::string_view::npos)
        --to;
      out += word.substr(0, from);
      out += source;
      out += word.substr(to);
    }
    i = end;
  }
  return out;
}

}  // namespace vidplay::source
