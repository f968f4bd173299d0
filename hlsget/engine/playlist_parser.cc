#include "hlsget/engine/playlist_parser.h"

#include <nlohmann/json.hpp>

#include <map>

#include "common/scramble.h"
#include "common/text.h"
#include "hlsget/engine/file_store.h"
#include "hlsget/engine/local_playlist_writer.h"
#include "hlsget/engine/transfer.h"
#include "platform/net/url/uri_resolver.h"

namespace hlsget {

using platform::UriResolver;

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

std::string PlaylistParser::resolveUri(const std::string& line, const std::string& baseURL) {
  auto resolved = UriResolver::resolve(baseURL, line);
  return resolved ? *resolved : line;
}

namespace {

// The tag and attribute names a copy needs, restored once per parse.
struct Names {
  std::string tagPrefix = UNSCRAMBLE("#EXT");
  std::string start = UNSCRAMBLE("EXTM3U");
  std::string extinf = UNSCRAMBLE("EXTINF");
  std::string byteRange = UNSCRAMBLE("EXT-X-BYTERANGE");
  std::string key = UNSCRAMBLE("EXT-X-KEY");
  std::string map = UNSCRAMBLE("EXT-X-MAP");
  std::string discontinuity = UNSCRAMBLE("EXT-X-DISCONTINUITY");
  std::string discontinuitySequence = UNSCRAMBLE("EXT-X-DISCONTINUITY-SEQUENCE");
  std::string mediaSequence = UNSCRAMBLE("EXT-X-MEDIA-SEQUENCE");
  std::string targetDuration = UNSCRAMBLE("EXT-X-TARGETDURATION");
  std::string version = UNSCRAMBLE("EXT-X-VERSION");
  std::string playlistType = UNSCRAMBLE("EXT-X-PLAYLIST-TYPE");
  std::string endList = UNSCRAMBLE("EXT-X-ENDLIST");
  std::string gap = UNSCRAMBLE("EXT-X-GAP");
  std::string dateTime = UNSCRAMBLE("EXT-X-PROGRAM-DATE-TIME");
  std::string independent = UNSCRAMBLE("EXT-X-INDEPENDENT-SEGMENTS");
  std::string startTag = UNSCRAMBLE("EXT-X-START");
  std::string bitrate = UNSCRAMBLE("EXT-X-BITRATE");
  std::string streamInf = UNSCRAMBLE("EXT-X-STREAM-INF");
  std::string media = UNSCRAMBLE("EXT-X-MEDIA");
  std::string method = UNSCRAMBLE("METHOD");
  std::string uri = UNSCRAMBLE("URI");
  std::string iv = UNSCRAMBLE("IV");
  std::string keyFormat = UNSCRAMBLE("KEYFORMAT");
  std::string mapRange = UNSCRAMBLE("BYTERANGE");
  std::string bandwidth = UNSCRAMBLE("BANDWIDTH");
  std::string none = UNSCRAMBLE("NONE");
  std::string aes128 = UNSCRAMBLE("AES-128");
  std::string identity = UNSCRAMBLE("identity");
  std::string fallbackDuration = UNSCRAMBLE("10");
  std::string keyName = PlaylistParser::keyFileName();
  std::string keyPrefix = UNSCRAMBLE("/key-");
  std::string keyExtension = UNSCRAMBLE(".key");
  std::string initPrefix = UNSCRAMBLE("/init-");
  std::string initExtension = UNSCRAMBLE(".mp4");
  std::string segmentExtension = UNSCRAMBLE(".ts");
  std::string encryptedSuffix = UNSCRAMBLE(".enc");
  std::string gapName = UNSCRAMBLE("/gap");
  std::vector<std::string> mediaExtensions = {UNSCRAMBLE("ts"),  UNSCRAMBLE("m4s"),
                                              UNSCRAMBLE("mp4"), UNSCRAMBLE("m4a"),
                                              UNSCRAMBLE("aac"), UNSCRAMBLE("vtt")};
};

Error unsupported(std::string what) {
  Error e = detail::urlError(UrlErrorCode::unsupportedURL);
  e.message = std::move(what);
  return e;
}

// The extension of the last path segment of `address` (its query and fragment left out), lower
// case, with its dot, when it is one of `allowed`; else `fallback`.
std::string extensionOf(const std::string& address, const std::vector<std::string>& allowed,
                        const std::string& fallback) {
  std::string path = address.substr(0, address.find_first_of("?#"));
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return fallback;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& a : allowed) {
    if (ext == a) return "." + ext;
  }
  return fallback;
}

std::string ivForSequence(std::uint64_t sequence) {
  std::string iv(16, '\0');
  for (int i = 0; i < 8; ++i) iv[15 - i] = static_cast<char>((sequence >> (8 * i)) & 0xff);
  return iv;
}

// "0", "0.0", "-0": a duration of zero as written.
bool isZero(const std::string& text) {
  bool digit = false;
  for (char c : text) {
    if (c >= '1' && c <= '9') return false;
    digit = digit || c == '0';
    if (c != '0' && c != '.' && c != '-' && c != '+') return false;
  }
  return digit;
}

// One key tag as read.
struct KeyTag {
  std::string method;
  std::string uri;  // as written
  std::string iv;
  std::optional<std::string> format;
};

// Reads a media playlist into `info`, its files in `folder`.
std::optional<Error> readMedia(const Names& n, const std::string& base, const std::string& folder,
                               const std::vector<std::string_view>& lines, PlusFileInfo& info) {
  const UriResolver resolver(base);
  auto resolve = [&resolver](const std::string& reference) {
    auto resolved = resolver.resolve(reference);
    return resolved ? *resolved : reference;
  };
  std::map<std::string, std::shared_ptr<SubFileInfo>> keys;  // by resolved address
  std::map<std::string, std::shared_ptr<SubFileInfo>> maps;  // by address and range
  std::vector<KeyTag> pendingKeys;                           // key tags since the last segment
  std::optional<KeyState> key;                               // what applies to the next segment
  bool keyIsAes = false;
  std::string keyAddress;
  std::string currentTarget;  // the target duration read so far
  std::shared_ptr<SubFileInfo> map;
  std::optional<std::string> duration;
  std::string title;
  bool pendingDiscontinuity = false;
  bool pendingGap = false;
  std::string pendingDate;
  std::string bitrate;
  std::optional<hls::RangeSpec> pendingRange;
  std::optional<std::uint64_t> previousRangeEnd;
  std::vector<std::size_t> withoutDuration;
  std::int64_t counter = 0;
  bool firstKeySeen = false;

  auto keyEntry = [&](const std::string& address) {
    auto& slot = keys[address];
    if (!slot) {
      slot = std::make_shared<SubFileInfo>();
      slot->kind = EntryKind::key;
      slot->index = -1;
      slot->setOriUrlString(address);
      slot->setDiskPath(folder + (keys.size() == 1 ? n.keyName
                                                   : n.keyPrefix + std::to_string(keys.size() - 1) +
                                                         n.keyExtension));
      info.fileInfos.push_back(slot);
    }
    return slot;
  };
  auto keyFile = [&]() {
    if (!key->file) key->file = keyEntry(keyAddress);
    return key->file;
  };
  // The key tags read since the last segment decide what applies from here on: the one in the
  // identity format (the default), else nothing a copy can use.
  auto applyKeys = [&]() -> std::optional<Error> {
    if (pendingKeys.empty()) return std::nullopt;
    std::optional<KeyTag> chosen;
    std::optional<KeyTag> other;
    for (auto& k : pendingKeys) {
      if (!k.format || *k.format == n.identity) {
        chosen = std::move(k);
      } else {
        other = std::move(k);
      }
    }
    pendingKeys.clear();
    if (!chosen) {
      if (other->method == n.none) {
        key = KeyState{n.none, {}, nullptr};
        keyIsAes = false;
        return std::nullopt;
      }
      return unsupported(UNSCRAMBLE("KEYFORMAT=") + *other->format);
    }
    if (chosen->method == n.none) {
      key = KeyState{n.none, {}, nullptr};
      keyIsAes = false;
      return std::nullopt;
    }
    if (chosen->method != n.aes128) return unsupported(UNSCRAMBLE("METHOD=") + chosen->method);
    if (chosen->uri.empty()) return unsupported(UNSCRAMBLE("METHOD=AES-128 without URI"));
    const std::string address = resolve(chosen->uri);
    if (!UriResolver::isHttpAddress(address)) {
      return unsupported(UNSCRAMBLE("key URI ") + chosen->uri);
    }
    if (!chosen->iv.empty() && !hls::iv128(chosen->iv)) {
      return unsupported(UNSCRAMBLE("IV=") + chosen->iv);
    }
    // The key file is made once something uses the key.
    key = KeyState{n.aes128, chosen->iv, nullptr};
    keyAddress = address;
    keyIsAes = true;
    return std::nullopt;
  };

  std::optional<std::uint64_t> mediaSequence;
  for (std::string_view line : lines) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      auto tag = hls::tagOf(line, n.tagPrefix);
      if (!tag) continue;  // a comment
      const std::string_view name = tag->name;
      if (name == n.extinf) {
        std::size_t comma = tag->value.find(',');
        duration = trim(tag->value.substr(0, comma));
        // A duration that is not a number is none: the segment lasts the target duration.
        if (LocalPlaylistWriter::readDuration(*duration) == 0 && !isZero(*duration)) {
          duration.reset();
        }
        title = comma == std::string_view::npos ? std::string()
                                                : std::string(tag->value.substr(comma + 1));
      } else if (name == n.byteRange) {
        pendingRange = hls::byteRangeSpec(tag->value);
      } else if (name == n.key) {
        auto a = hls::AttributeList::parse(tag->value);
        KeyTag k;
        k.method = a.get(n.method).value_or(std::string());
        k.uri = a.get(n.uri).value_or(std::string());
        k.iv = a.get(n.iv).value_or(std::string());
        k.format = a.get(n.keyFormat);
        if (!firstKeySeen) {
          firstKeySeen = true;
          info.keyMethod = k.method;
          info.keyUri = k.uri;
          info.keyIv = k.iv;
        }
        pendingKeys.push_back(std::move(k));
      } else if (name == n.map) {
        if (auto e = applyKeys()) return e;
        auto a = hls::AttributeList::parse(tag->value);
        const std::string address = resolve(a.get(n.uri).value_or(""));
        std::optional<ByteRange> range;
        if (auto spec = a.get(n.mapRange)) {
          if (auto r = hls::byteRangeSpec(*spec))
            range = ByteRange{r->offset.value_or(0), r->length};
        }
        const std::string id = address + (range ? "#" + std::to_string(range->offset) + "+" +
                                                      std::to_string(range->length)
                                                : std::string());
        auto& slot = maps[id];
        if (!slot) {
          slot = std::make_shared<SubFileInfo>();
          slot->kind = EntryKind::map;
          slot->index = -1;
          slot->setOriUrlString(address);
          slot->setByteRange(range);
          slot->setDiskPath(folder + n.initPrefix + std::to_string(maps.size() - 1) +
                            extensionOf(address, n.mediaExtensions, n.initExtension));
          // A section under an AES-128 key is encrypted as well; its key tag must give the IV.
          if (keyIsAes && hls::iv128(key->iv)) {
            slot->decryptKey = keyFile();
            slot->decryptIv = *hls::iv128(key->iv);
            slot->setDownloadPath(slot->diskPath() + n.encryptedSuffix);
          }
          info.fileInfos.push_back(slot);
        }
        map = slot;
      } else if (name == n.discontinuity) {
        pendingDiscontinuity = true;
      } else if (name == n.discontinuitySequence) {
        info.discontinuitySequence = trim(tag->value);
      } else if (name == n.mediaSequence) {
        info.mediaSequence = trim(tag->value);
        mediaSequence = hls::decimalInteger(tag->value);
      } else if (name == n.targetDuration) {
        info.targetduration = trim(tag->value);
        if (hls::decimalInteger(info.targetduration)) currentTarget = info.targetduration;
      } else if (name == n.version) {
        info.version = trim(tag->value);
      } else if (name == n.playlistType) {
        info.playListType = trim(tag->value);
      } else if (name == n.endList) {
        info.endList = true;
      } else if (name == n.gap) {
        pendingGap = true;
      } else if (name == n.dateTime) {
        pendingDate = std::string(tag->value);
      } else if (name == n.independent) {
        info.independentSegments = true;
      } else if (name == n.startTag) {
        info.start = std::string(tag->value);
      } else if (name == n.bitrate) {
        bitrate = std::string(tag->value);
      }
      // Every other tag (LL-HLS parts and hints among them) names nothing a copy needs.
      continue;
    }
    // A URI line: one media segment.
    if (auto e = applyKeys()) return e;
    if (keyIsAes && !pendingGap) keyFile();
    const std::string address = resolve(std::string(line));
    const std::uint64_t sequence = mediaSequence.value_or(0) + info.segments.size();
    SegmentRecord record;
    // A segment without a duration of its own lasts the target duration (the one read so far,
    // else the playlist's).
    record.duration = duration ? *duration : currentTarget;
    if (record.duration.empty()) withoutDuration.push_back(info.segments.size());
    record.title = title;
    record.discontinuity = pendingDiscontinuity;
    record.programDateTime = pendingDate;
    record.bitrate = bitrate;
    record.map = map;
    record.key = key;
    std::optional<ByteRange> range;
    if (pendingRange) {
      // Without an offset the range follows the previous segment's.
      range = ByteRange{pendingRange->offset.value_or(previousRangeEnd.value_or(0)),
                        pendingRange->length};
      previousRangeEnd = range->offset + range->length;
    } else {
      previousRangeEnd.reset();
    }
    if (pendingGap) {
      record.gap = true;
      record.gapPath =
          folder + n.gapName + extensionOf(address, n.mediaExtensions, n.segmentExtension);
    } else {
      auto segment = std::make_shared<SubFileInfo>();
      segment->setOriUrlString(address);
      segment->duration = record.duration;
      segment->hasDiscontiunity = pendingDiscontinuity;
      segment->index = counter;
      segment->setByteRange(range);
      segment->setDiskPath(folder + "/" + std::to_string(counter) +
                           extensionOf(address, n.mediaExtensions, n.segmentExtension));
      // AES-128 over fMP4 is stored decrypted: players cannot all read the encrypted form.
      if (keyIsAes && key && key->file && map) {
        segment->decryptKey = key->file;
        auto iv = hls::iv128(key->iv);
        segment->decryptIv = iv ? *iv : ivForSequence(sequence);
        segment->setDownloadPath(segment->diskPath() + n.encryptedSuffix);
        record.key = KeyState{n.none, {}, nullptr};
      }
      info.fileInfos.push_back(segment);
      record.file = std::move(segment);
      ++counter;
    }
    info.segments.push_back(std::move(record));
    duration.reset();
    title.clear();
    pendingDiscontinuity = false;
    pendingGap = false;
    pendingDate.clear();
    pendingRange.reset();
  }
  const std::string fallback =
      hls::decimalInteger(info.targetduration) ? info.targetduration : n.fallbackDuration;
  for (std::size_t at : withoutDuration) {
    info.segments[at].duration = fallback;
    if (info.segments[at].file) info.segments[at].file->duration = fallback;
  }
  return std::nullopt;
}

bool isMaster(const Names& n, const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    if (line.empty() || line[0] != '#') continue;
    auto tag = hls::tagOf(line, n.tagPrefix);
    if (tag && tag->name == n.streamInf) return true;
  }
  return false;
}

std::shared_ptr<PlaylistParser::MasterPlaylist> readMaster(
    const Names& n, const std::string& base, const std::vector<std::string_view>& lines) {
  auto master = std::make_shared<PlaylistParser::MasterPlaylist>();
  std::optional<std::string> pendingVariant;
  for (std::string_view line : lines) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      auto tag = hls::tagOf(line, n.tagPrefix);
      if (!tag) continue;
      if (tag->name == n.streamInf) {
        pendingVariant = std::string(tag->value);
      } else if (tag->name == n.media) {
        PlaylistParser::MasterPlaylist::Entry e;
        e.attributes = std::string(tag->value);
        e.parsed = hls::AttributeList::parse(tag->value);
        if (auto uri = e.parsed.get(n.uri)) e.uri = PlaylistParser::resolveUri(*uri, base);
        master->media.push_back(std::move(e));
      } else if (tag->name == n.version) {
        master->version = trim(tag->value);
      } else if (tag->name == n.independent) {
        master->independentSegments = true;
      }
      continue;
    }
    if (!pendingVariant) continue;  // a URI line that no EXT-X-STREAM-INF announced
    PlaylistParser::MasterPlaylist::Entry e;
    e.attributes = std::move(*pendingVariant);
    e.parsed = hls::AttributeList::parse(e.attributes);
    e.uri = PlaylistParser::resolveUri(std::string(line), base);
    master->variants.push_back(std::move(e));
    pendingVariant.reset();
  }
  return master;
}

std::int64_t bandwidthOf(const Names& n, const PlaylistParser::MasterPlaylist::Entry& e) {
  auto v = hls::decimalInteger(e.parsed.get(n.bandwidth).value_or(""));
  return v ? static_cast<std::int64_t>(*v) : 0;
}

const PlaylistParser::MasterPlaylist::Entry* chooseVariant(
    const Names& n, const PlaylistParser::MasterPlaylist& master,
    const PlaylistParser::LoadOptions& options) {
  if (master.variants.empty()) return nullptr;
  if (!options.maxBandwidth) return &master.variants.front();
  const PlaylistParser::MasterPlaylist::Entry* best = nullptr;
  const PlaylistParser::MasterPlaylist::Entry* lowest = nullptr;
  for (const auto& v : master.variants) {
    const std::int64_t b = bandwidthOf(n, v);
    if (b <= *options.maxBandwidth && (!best || b > bandwidthOf(n, *best))) best = &v;
    if (!lowest || b < bandwidthOf(n, *lowest)) lowest = &v;
  }
  return best ? best : lowest;
}

}  // namespace

PlaylistParser::ParseOutcome PlaylistParser::parseText(const std::string& baseAddress,
                                                       const std::string& subFileSavePath,
                                                       const std::string& source,
                                                       const LoadOptions& options) {
  ParseOutcome out;
  if (!detail::isAddress(baseAddress)) {
    out.error = detail::urlError(UrlErrorCode::badURL);
    return out;
  }
  const Names n;
  std::vector<std::string_view> all = hls::lines(source);
  // The playlist begins at its first "#EXTM3U" line (a byte order mark or a few blank lines
  // before it are tolerated).
  std::size_t first = 0;
  const std::string startLine = "#" + n.start;
  for (; first < all.size(); ++first) {
    std::string_view l = all[first];
    if (l.size() >= 3 && l.substr(0, 3) == "\xEF\xBB\xBF") l.remove_prefix(3);
    if (l.substr(0, startLine.size()) == startLine) break;
  }
  if (first == all.size()) {
    out.error = detail::urlError(UrlErrorCode::unknown);
    return out;
  }
  std::vector<std::string_view> body(all.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                                     all.end());
  if (isMaster(n, body)) {
    out.master = readMaster(n, baseAddress, body);
    if (const auto* v = chooseVariant(n, *out.master, options)) out.variant = v->uri;
    out.text = source;
    return out;
  }
  auto info = std::make_shared<PlusFileInfo>();
  if (auto error = readMedia(n, baseAddress, subFileSavePath, body, *info)) {
    out.error = std::move(error);
    return out;
  }
  out.info = std::move(info);
  out.text = source;
  return out;
}

// One playlist load: the master (if any), the chosen variant and its renditions, one request
// after the other.
struct PlaylistParser::Job {
  Job(std::string plusFileSavePath, std::string subFileSavePath, std::string headers,
      Completion completion, LoadOptions options, std::shared_ptr<Cancellation> cancellation)
      : plusFileSavePath(std::move(plusFileSavePath)),
        subFileSavePath(std::move(subFileSavePath)),
        headers(std::move(headers)),
        completion(std::move(completion)),
        options(options),
        cancellation(std::move(cancellation)) {}

  std::string plusFileSavePath;
  std::string subFileSavePath;
  std::string headers;
  Completion completion;
  LoadOptions options;
  std::shared_ptr<Cancellation> cancellation;
  std::shared_ptr<MasterPlaylist> master;
  std::string variantAttributes;
  std::shared_ptr<PlusFileInfo> main;
  std::string mainText;
  std::vector<Rendition> renditions;
  std::size_t next = 0;
};

void PlaylistParser::loadPlaylist(const std::string& url, const std::string& plusFileSavePath,
                                  const std::string& subFileSavePath, const std::string& headers,
                                  Completion completion, std::shared_ptr<Cancellation> cancellation,
                                  LoadOptions options) {
  auto job = std::make_shared<Job>(plusFileSavePath, subFileSavePath, headers,
                                   std::move(completion), options, std::move(cancellation));
  fetch(job, url, 0);
}

void PlaylistParser::fetch(const std::shared_ptr<Job>& job, const std::string& url, int depth) {
  if (isCancelled(job->cancellation)) {
    job->completion(detail::urlError(UrlErrorCode::cancelled), nullptr);
    return;
  }
  if (!detail::isAddress(url)) {
    job->completion(detail::urlError(UrlErrorCode::badURL), nullptr);
    return;
  }
  detail::loadData(
      url, headerFields(job->headers),
      [job, url, depth](detail::DataResult result) {
        if (isCancelled(job->cancellation)) {
          job->completion(detail::urlError(UrlErrorCode::cancelled), nullptr);
          return;
        }
        if (result.error) {
          job->completion(result.error, nullptr);
          return;
        }
        // An error page is not a playlist.
        if (result.status != 0 && (result.status < 200 || result.status > 299)) {
          job->completion(detail::urlError(UrlErrorCode::badServerResponse), nullptr);
          return;
        }
        if (!result.hasBody || result.body.empty() || !text::isValidUtf8(result.body)) {
          job->completion(detail::urlError(UrlErrorCode::badServerResponse), nullptr);
          return;
        }
        const std::string base = result.finalUrl.empty() ? url : result.finalUrl;
        parseFetched(job, base, result.body, depth);
      },
      job->cancellation);
}

void PlaylistParser::parsePlaylist(const std::string& baseAddress,
                                   const std::string& subFileSavePath,
                                   const std::string& plusFileSavePath, const std::string& source,
                                   const std::string& headers, Completion completion, int depth,
                                   std::shared_ptr<Cancellation> cancellation,
                                   LoadOptions options) {
  auto job = std::make_shared<Job>(plusFileSavePath, subFileSavePath, headers,
                                   std::move(completion), options, std::move(cancellation));
  parseFetched(job, baseAddress, source, depth);
}

void PlaylistParser::parseFetched(const std::shared_ptr<Job>& job, const std::string& base,
                                  const std::string& text, int depth) {
  const bool rendition = job->main != nullptr;
  const std::string folder =
      rendition ? job->subFileSavePath + UNSCRAMBLE("/media-") + std::to_string(job->next)
                : job->subFileSavePath;
  ParseOutcome out = parseText(base, folder, text, job->options);
  if (out.error) {
    job->completion(out.error, nullptr);
    return;
  }
  if (out.master) {
    // A rendition that is a master, or variants nested too deeply, or a master without any.
    if (rendition || !out.variant || depth + 1 > kMaxVariantDepth) {
      job->completion(detail::urlError(UrlErrorCode::badServerResponse), nullptr);
      return;
    }
    const Names n;
    const auto* chosen = chooseVariant(n, *out.master, job->options);
    job->master = out.master;
    job->variantAttributes = chosen->attributes;
    // The renditions that go with the variant: the DEFAULT (else the first) of each AUDIO and
    // VIDEO group it names, every SUBTITLES rendition of its group, and the CLOSED-CAPTIONS
    // renditions (carried in the video, so without a file).
    job->renditions.clear();
    const std::string type = UNSCRAMBLE("TYPE");
    const std::string group = UNSCRAMBLE("GROUP-ID");
    const std::string isDefault = UNSCRAMBLE("DEFAULT");
    const std::string yes = UNSCRAMBLE("YES");
    struct Kind {
      std::string type;
      bool all;
    };
    const Kind kinds[] = {{UNSCRAMBLE("AUDIO"), false},
                          {UNSCRAMBLE("VIDEO"), false},
                          {UNSCRAMBLE("SUBTITLES"), true},
                          {UNSCRAMBLE("CLOSED-CAPTIONS"), true}};
    for (const auto& kind : kinds) {
      auto wanted = chosen->parsed.get(kind.type);
      if (!wanted) continue;
      std::vector<const MasterPlaylist::Entry*> members;
      for (const auto& m : job->master->media) {
        if (m.parsed.get(type) == kind.type && m.parsed.get(group) == wanted) members.push_back(&m);
      }
      if (members.empty()) continue;
      if (!kind.all) {
        const MasterPlaylist::Entry* pick = members.front();
        for (const auto* m : members) {
          if (m->parsed.get(isDefault) == yes) {
            pick = m;
            break;
          }
        }
        members = {pick};
      }
      for (const auto* m : members) {
        Rendition r;
        r.type = kind.type;
        r.attributes = m->attributes;
        r.uri = m->uri;
        // The variant's own playlist is no rendition of its own.
        if (r.uri == chosen->uri) r.uri.clear();
        job->renditions.push_back(std::move(r));
      }
    }
    fetch(job, chosen->uri, depth + 1);
    return;
  }
  if (!rendition) {
    job->main = out.info;
    job->mainText = std::move(out.text);
    job->next = 0;
    fetchNextRendition(job, depth);
    return;
  }
  job->renditions[job->next].playlist = out.info;
  ++job->next;
  fetchNextRendition(job, depth);
}

void PlaylistParser::fetchNextRendition(const std::shared_ptr<Job>& job, int depth) {
  while (job->next < job->renditions.size() && job->renditions[job->next].uri.empty()) {
    ++job->next;
  }
  if (job->next < job->renditions.size()) {
    fetch(job, job->renditions[job->next].uri, depth);
    return;
  }
  finishJob(job);
}

void PlaylistParser::finishJob(const std::shared_ptr<Job>& job) {
  auto& main = *job->main;
  bool anyPlaylist = false;
  for (const auto& r : job->renditions) anyPlaylist = anyPlaylist || r.playlist != nullptr;
  if (job->master && anyPlaylist) {
    main.fromMaster = true;
    main.variantAttributes = job->variantAttributes;
    main.masterVersion = job->master->version;
    main.masterIndependentSegments = job->master->independentSegments;
    main.localMediaPath = job->subFileSavePath + UNSCRAMBLE("/main.m3u8");
    std::size_t k = 0;
    for (auto& r : job->renditions) {
      if (r.playlist) {
        r.localPath =
            job->subFileSavePath + UNSCRAMBLE("/media-") + std::to_string(k) + UNSCRAMBLE(".m3u8");
        for (auto& e : r.playlist->fileInfos) main.fileInfos.push_back(e);
      }
      ++k;
    }
    main.renditions = std::move(job->renditions);
  }
  FileStore::shared().write(job->mainText, job->plusFileSavePath, nullptr, job->cancellation);
  job->completion(std::nullopt, job->main);
}
}  // namespace hlsget
