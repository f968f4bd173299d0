#include "hlsget/engine/playlist_parser.h"

#include <nlohmann/json.hpp>

#include "common/scramble.h"
#include "hlsget/engine/file_store.h"
#include "hlsget/engine/transfer.h"

namespace hlsget {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out += to;
  }
  out.append(text, at, std::string::npos);
  text.swap(out);
}

// The text after the first `marker`, up to the first `terminator` after it; empty when either is
// missing.
std::string valueAfter(const std::string& text, const std::string& marker,
                       const std::string& terminator) {
  std::size_t at = text.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  std::size_t end = text.find(terminator, at);
  if (end == std::string::npos) return {};
  return text.substr(at, end - at);
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isSafeHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace

std::string PlaylistParser::keyFileName() {
  return UNSCRAMBLE("/key.key");
}

std::vector<std::pair<std::string, std::string>> PlaylistParser::headerFields(
    const std::string& headers) {
  std::vector<std::pair<std::string, std::string>> fields;
  if (headers.empty()) return fields;
  nlohmann::json json = nlohmann::json::parse(headers, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return fields;
  for (auto it = json.begin(); it != json.end(); ++it) {
    const auto& v = it.value();
    std::string value;
    if (v.is_string()) {
      value = v.get<std::string>();
    } else if (v.is_boolean()) {
      value = v.get<bool>() ? "1" : "0";
    } else {
      value = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // A name that is not a header token, or a value with a line break, could add lines of its
    // own to the request; such members are left out.
    if (isSafeHeader(it.key(), value)) fields.emplace_back(it.key(), std::move(value));
  }
  return fields;
}

std::string PlaylistParser::resolveUri(const std::string& line, const std::string& baseDirectory,
                                       const std::string& baseURL) {
  if (line.rfind(UNSCRAMBLE_BYTES("http"), 0) == 0) return line;
  if (line.rfind(UNSCRAMBLE("/"), 0) == 0) {
    const std::string sep = "://";
    std::string scheme, authority;
    std::size_t at = baseURL.find(sep);
    if (at != std::string::npos) {
      scheme = baseURL.substr(0, at);
      std::size_t start = at + sep.size();
      std::size_t end = baseURL.find_first_of("/?#", start);
      authority = baseURL.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // User information is dropped; host and port stay.
      std::size_t userEnd = authority.rfind('@');
      if (userEnd != std::string::npos) authority.erase(0, userEnd + 1);
    }
    if (scheme.empty()) scheme = UNSCRAMBLE_BYTES("http");
    return scheme + sep + authority + line;
  }
  return baseDirectory + UNSCRAMBLE("/") + line;
}

void PlaylistParser::loadPlaylist(const std::string& url, const std::string& plusFileSavePath,
                                  const std::string& subFileSavePath, const std::string& headers,
                                  Completion completion,
                                  std::shared_ptr<Cancellation> cancellation) {
  load(url, plusFileSavePath, subFileSavePath, headers, std::move(completion), 0,
       std::move(cancellation));
}

void PlaylistParser::load(const std::string& url, const std::string& plusFileSavePath,
                          const std::string& subFileSavePath, const std::string& headers,
                          Completion completion, int depth,
                          std::shared_ptr<Cancellation> cancellation) {
  if (isCancelled(cancellation)) {
    completion(detail::urlError(UrlErrorCode::cancelled), nullptr);
    return;
  }
  if (!detail::isAddress(url)) {
    completion(detail::urlError(UrlErrorCode::badURL), nullptr);
    return;
  }
  detail::loadData(
      url, headerFields(headers),
      [url, plusFileSavePath, subFileSavePath, headers, completion = std::move(completion), depth,
       cancellation](detail::DataResult result) {
        if (isCancelled(cancellation)) {
          completion(detail::urlError(UrlErrorCode::cancelled), nullptr);
          return;
        }
        if (result.error) {
          completion(result.error, nullptr);
          return;
        }
        // An error page is not a playlist.
        if (result.status != 0 && (result.status < 200 || result.status > 299)) {
          completion(detail::urlError(UrlErrorCode::badServerResponse), nullptr);
          return;
        }
        if (!result.hasBody || result.body.empty() || !scramble::isValidUtf8(result.body)) {
          completion(detail::urlError(UrlErrorCode::badServerResponse), nullptr);
          return;
        }
        const std::string base = result.finalUrl.empty() ? url : result.finalUrl;
        parsePlaylist(base, subFileSavePath, plusFileSavePath, result.body, headers, completion,
                      depth, cancellation);
      },
      cancellation);
}

PlaylistParser::ParseOutcome PlaylistParser::parseText(const std::string& baseAddress,
                                                       const std::string& subFileSavePath,
                                                       const std::string& source) {
  ParseOutcome out;
  std::string text = source;

  // 1. Parent references: "../" becomes the folder above the playlist's folder.
  const std::string trigger = UNSCRAMBLE("../");
  if (text.find(trigger) != std::string::npos) {
    const std::string level = UNSCRAMBLE("/");
    std::string shortened = baseAddress;
    for (int i = 0; i < 2; ++i) {
      std::size_t at = shortened.rfind(level);
      if (at != std::string::npos) shortened.resize(at);
    }
    replaceAll(text, UNSCRAMBLE("../"), shortened + UNSCRAMBLE("/"));
  }

  // 2. The base directory: the address without its query and its last path component.
  if (!detail::isAddress(baseAddress)) {
    out.error = detail::urlError(UrlErrorCode::badURL);
    return out;
  }
  std::string baseDirectory = baseAddress.substr(0, baseAddress.find_first_of("?#"));
  if (!baseDirectory.empty() && baseDirectory.back() == '/') baseDirectory.pop_back();
  {
    std::size_t at = baseDirectory.rfind('/');
    if (at != std::string::npos) baseDirectory.resize(at);
  }
  // 3-4. Header values and the first key's attributes.
  auto info = std::make_shared<PlusFileInfo>();
  info->version = trim(valueAfter(text, UNSCRAMBLE("#EXT-X-VERSION:"), UNSCRAMBLE("\n")));
  info->targetduration =
      trim(valueAfter(text, UNSCRAMBLE("#EXT-X-TARGETDURATION:"), UNSCRAMBLE("\n")));
  info->playListType =
      trim(valueAfter(text, UNSCRAMBLE("#EXT-X-PLAYLIST-TYPE:"), UNSCRAMBLE("\n")));
  info->mediaSequence =
      trim(valueAfter(text, UNSCRAMBLE("#EXT-X-MEDIA-SEQUENCE:"), UNSCRAMBLE("\n")));
  info->keyMethod = valueAfter(text, UNSCRAMBLE("#EXT-X-KEY:METHOD="), UNSCRAMBLE(","));
  info->keyUri = valueAfter(text, UNSCRAMBLE(",URI=\""), UNSCRAMBLE("\""));
  info->keyIv = trim(valueAfter(text, UNSCRAMBLE(",IV="), UNSCRAMBLE("\n")));

  // 5. The key entry.
  std::vector<std::shared_ptr<SubFileInfo>> entries;
  if (!info->keyUri.empty()) {
    auto key = std::make_shared<SubFileInfo>();
    key->setOriUrlString(resolveUri(info->keyUri, baseDirectory, baseAddress));
    key->index = -1;
    key->setDiskPath(subFileSavePath + keyFileName());
    entries.push_back(std::move(key));
  }

  // 6. Entries.
  const std::string start = UNSCRAMBLE("#EXTM3U");
  std::size_t startAt = text.find(start);
  if (startAt == std::string::npos) {
    out.error = detail::urlError(UrlErrorCode::unknown);
    return out;
  }
  const std::string body = trim(std::string_view(text).substr(startAt + start.size()));
  const std::string separator = UNSCRAMBLE("\n");
  const std::string tagPrefix = UNSCRAMBLE("#");
  const std::string durationTag = UNSCRAMBLE("#EXTINF:");
  const std::string durationSearch = UNSCRAMBLE("#EXTINF:");
  const std::string durationEnd = UNSCRAMBLE(",");
  const std::string discontinuity = UNSCRAMBLE("#EXT-X-DISCONTINUITY");
  const std::string query = UNSCRAMBLE("?");
  const std::string playlistPath = UNSCRAMBLE(".m3u8");
  const std::string fallbackDuration = UNSCRAMBLE("10");
  std::string duration = UNSCRAMBLE("10");
  bool pendingDiscontinuity = false;
  std::int64_t counter = 0;
  std::size_t at = 0;
  while (at <= body.size()) {
    std::size_t end = body.find(separator, at);
    if (end == std::string::npos) end = body.size();
    const std::string line = trim(std::string_view(body).substr(at, end - at));
    at = end + separator.size();
    if (line.empty()) continue;
    if (line.rfind(tagPrefix, 0) == 0) {
      if (line.rfind(durationTag, 0) == 0) {
        std::size_t tagAt = line.find(durationSearch);
        std::size_t valueAt = tagAt == std::string::npos ? tagAt : tagAt + durationSearch.size();
        std::size_t valueEnd =
            valueAt == std::string::npos ? valueAt : line.find(durationEnd, valueAt);
        duration = valueEnd == std::string::npos ? fallbackDuration
                                                 : line.substr(valueAt, valueEnd - valueAt);
      } else if (line.find(discontinuity) != std::string::npos) {
        pendingDiscontinuity = true;
      }
      continue;
    }
    std::string address = resolveUri(line, baseDirectory, baseAddress);
    std::string pathPart = line.substr(0, line.find(query));
    if (pathPart.find(playlistPath) != std::string::npos) {
      // A master playlist: the first variant stands for the whole.
      out.variant = std::move(address);
      return out;
    }
    auto segment = std::make_shared<SubFileInfo>();
    segment->setOriUrlString(std::move(address));
    segment->duration = duration;
    segment->hasDiscontiunity = pendingDiscontinuity;
    segment->index = counter;
    segment->setDiskPath(subFileSavePath + "/" + std::to_string(counter) + ".ts");
    entries.push_back(std::move(segment));
    ++counter;
    pendingDiscontinuity = false;
  }

  info->fileInfos = std::move(entries);
  out.info = std::move(info);
  out.text = std::move(text);
  return out;
}

void PlaylistParser::parsePlaylist(const std::string& baseAddress,
                                   const std::string& subFileSavePath,
                                   const std::string& plusFileSavePath, const std::string& source,
                                   const std::string& headers, Completion completion, int depth,
                                   std::shared_ptr<Cancellation> cancellation) {
  ParseOutcome out = parseText(baseAddress, subFileSavePath, source);
  if (out.error) {
    completion(out.error, nullptr);
    return;
  }
  if (out.variant) {
    if (depth + 1 > kMaxVariantDepth) {
      completion(detail::urlError(UrlErrorCode::badServerResponse), nullptr);
      return;
    }
    load(*out.variant, plusFileSavePath, subFileSavePath, headers, std::move(completion), depth + 1,
         std::move(cancellation));
    return;
  }
  FileStore::shared().write(out.text, plusFileSavePath, nullptr, cancellation);
  completion(std::nullopt, std::move(out.info));
}

}  // namespace hlsget
