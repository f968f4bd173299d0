/*
 * Reads playlist text and turns a task's header JSON into request fields, without touching network
 * or disk. parseText finds the start line, has applyVariables rewrite the text when it may hold
 * variables, then hands the remaining lines to the master reader or to readMedia. readMedia makes
 * one pass: tags leave pending state behind, and each URI line consumes it to make one segment
 * record. Order matters throughout, as a tag affects what follows it. The SubFileInfo entries are
 * shared: the same object can sit in the list of files and be named by segment records or as a
 * decryption key.
 */
#include "hlsget/engine/playlist_parser.h"

#include <nlohmann/json.hpp>

#include <map>

#include "common/scramble.h"
#include "common/text.h"
#include "hlsget/engine/local_playlist_writer.h"
#include "hlsget/engine/playlist_reading.h"
#include "hlsget/engine/transfer.h"
#include "platform/net/url/uri_resolver.h"

namespace hlsget {

using platform::UriResolver;

namespace {

// Takes an unsigned char so that bytes from 0x80 up compare as large values and fail the range
// tests instead of turning negative.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). The neighbours
  // stay outside the range: '@' becomes 0x60 and '[' becomes 0x7b.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The name must be a non-empty token; the value may be empty or hold any bytes but CR, LF and NUL.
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

// Must stay equal to PlaylistNames::keyName, which readMedia uses for the first key's disk path;
// otherwise callers would look for the key under another name.
std::string PlaylistParser::keyFileName() {
  return UNSCRAMBLE("/key.key");
}

platform::HttpHeaders PlaylistParser::headerFields(const std::string& headers) {
  platform::HttpHeaders fields;
  if (headers.empty()) return fields;
  // With exceptions switched off, malformed text comes back as a discarded value, so bad input
  // yields no fields instead of a throw.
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
      // The replace handler keeps dump from throwing on invalid UTF-8 inside a nested value. A
      // number such as 5 gives "5", and null gives "null".
      value = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // A name that is not a header token, or a value with a line break, could add lines of its
    // own to the request; such members are left out.
    if (isSafeHeader(it.key(), value)) fields.add(it.key(), value);
  }
  return fields;
}

std::string PlaylistParser::resolveUri(const std::string& line, const std::string& baseURL) {
  auto resolved = UriResolver::resolve(baseURL, line);
  return resolved ? *resolved : line;
}

namespace {

using Names = detail::PlaylistNames;
using Variables = PlaylistParser::Variables;

// The message is the only thing that tells the cases apart, as they share one error code; callers
// put the offending tag value into it.
platform::UrlError unsupported(std::string what) {
  platform::UrlError e(platform::UrlErrorCode::unsupportedURL);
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
  const std::string ext = text::asciiLowered(std::string_view(path).substr(dot + 1));
  for (const auto& a : allowed) {
    if (ext == a) return "." + ext;
  }
  return fallback;
}

// The IV that AES-128 in HLS uses when the key tag gives none: the sequence number as a 16-byte
// big-endian integer. The upper eight bytes stay zero; sequence 258 (0x0102) puts 1 in iv[14] and
// 2 in iv[15].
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
  // Absent when the tag has no KEYFORMAT, which counts as the identity format.
  std::optional<std::string> format;
};

// Reads a media playlist into `info`, its files in `folder`.
std::optional<platform::UrlError> readMedia(const Names& n, const std::string& base,
                                            const std::string& folder,
                                            const std::vector<std::string_view>& lines,
                                            PlusFileInfo& info) {
  const UriResolver resolver(base);
  auto resolve = [&resolver](const std::string& reference) {
    auto resolved = resolver.resolve(reference);
    return resolved ? *resolved : reference;
  };
  // Holds one entry per distinct key, so a key that is declared again, perhaps with a new IV,
  // reuses its file instead of being fetched twice.
  std::map<std::string, std::shared_ptr<SubFileInfo>> keys;  // by resolved address
  std::map<std::string, std::shared_ptr<SubFileInfo>> maps;  // by address and range
  // Several key tags may stand before one segment, each in another format, so the choice waits
  // until a segment or a map section needs it. Key tags after the last of these are not judged and
  // cannot fail the parse.
  std::vector<KeyTag> pendingKeys;                           // key tags since the last segment
  std::optional<KeyState> key;                               // what applies to the next segment
  // True only while `key` holds an AES-128 state, so code that tests it first may dereference
  // `key`.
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
  // Where the previous segment's byte range ended; empty when that segment had no range.
  std::optional<std::uint64_t> previousRangeEnd;
  // Indexes into info.segments whose length is settled after the loop, because the target duration
  // tag may come later than the segment.
  std::vector<std::size_t> withoutDuration;
  // Numbers the segment files. Gaps do not advance it, so it can fall behind the segment's place
  // in the playlist.
  std::int64_t counter = 0;
  bool firstKeySeen = false;

  // Finds or makes the entry for a key address. The lookup inserts the slot before the path is
  // built, so keys.size() already counts it: 1 selects keyName, 2 gives "/key-1.key".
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
  // Makes the current key's file entry on first use and remembers it in `key`. Call it only while
  // keyIsAes holds.
  auto keyFile = [&]() {
    if (!key->file) key->file = keyEntry(keyAddress);
    return key->file;
  };
  // The key tags read since the last segment decide what applies from here on: the one in the
  // identity format (the default), else nothing a copy can use.
  auto applyKeys = [&]() -> std::optional<platform::UrlError> {
    // With no new tags the earlier key stays in force, which is how one key covers a run of
    // segments.
    if (pendingKeys.empty()) return std::nullopt;
    std::optional<KeyTag> chosen;
    std::optional<KeyTag> other;
    // Within each kind the last tag wins. An identity key is preferred wherever it stands, so a
    // key in another format beside it does not fail the parse.
    for (auto& k : pendingKeys) {
      if (!k.format || *k.format == n.identity) {
        chosen = std::move(k);
      } else {
        other = std::move(k);
      }
    }
    pendingKeys.clear();
    if (!chosen) {
      // METHOD=NONE ends encryption whatever its format says, so it is accepted here too.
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
    // Checked now, because later code takes an IV that does not parse to mean that the sequence
    // number supplies it.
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
  // Blank lines and comments leave the pending state alone, so they may stand between a tag and
  // its URI.
  for (std::string_view line : lines) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      auto tag = hls::tagOf(line, n.tagPrefix);
      if (!tag) continue;  // a comment
      const std::string_view name = tag->name;
      if (name == n.extinf) {
        std::size_t comma = tag->value.find(',');
        duration = text::trimmed(tag->value.substr(0, comma));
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
        // The first key tag is recorded as written, before any choice among formats and even when
        // its method is NONE.
        if (!firstKeySeen) {
          firstKeySeen = true;
          info.keyMethod = k.method;
          info.keyUri = k.uri;
          info.keyIv = k.iv;
        }
        pendingKeys.push_back(std::move(k));
      } else if (name == n.map) {
        // A section is covered by the key tags above it, so they are settled before keyIsAes and
        // `key` are read below. The segment that follows then finds nothing pending and keeps the
        // same key.
        if (auto e = applyKeys()) return e;
        auto a = hls::AttributeList::parse(tag->value);
        const std::string address = resolve(a.get(n.uri).value_or(""));
        std::optional<ByteRange> range;
        if (auto spec = a.get(n.mapRange)) {
          if (auto r = hls::byteRangeSpec(*spec))
            range = ByteRange{r->offset.value_or(0), r->length};
        }
        // The range is part of the identity: one address with offset 0 and length 500 ("#0+500")
        // and again with another range makes two files, while a repeated tag reuses its entry.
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
          // The slot is already in `maps`, hence the minus one: the first section is "/init-0".
          slot->setDiskPath(folder + n.initPrefix + std::to_string(maps.size() - 1) +
                            extensionOf(address, n.mediaExtensions, n.initExtension));
          // A section under an AES-128 key is encrypted as well; its key tag must give the IV.
          if (keyIsAes && hls::iv128(key->iv)) {
            slot->decryptKey = keyFile();
            slot->decryptIv = *hls::iv128(key->iv);
            // The encrypted bytes go to a path of their own, so diskPath can name the decrypted
            // file.
            slot->setDownloadPath(slot->diskPath() + n.encryptedSuffix);
          }
          info.fileInfos.push_back(slot);
        }
        map = slot;
      } else if (name == n.discontinuity) {
        pendingDiscontinuity = true;
      } else if (name == n.discontinuitySequence) {
        info.discontinuitySequence = text::trimmed(tag->value);
      } else if (name == n.mediaSequence) {
        info.mediaSequence = text::trimmed(tag->value);
        mediaSequence = hls::decimalInteger(tag->value);
      } else if (name == n.targetDuration) {
        info.targetduration = text::trimmed(tag->value);
        // Only a decimal integer replaces the current value, so an unreadable tag leaves the last
        // good one for later segments.
        if (hls::decimalInteger(info.targetduration)) currentTarget = info.targetduration;
      } else if (name == n.version) {
        info.version = text::trimmed(tag->value);
      } else if (name == n.playlistType) {
        info.playListType = text::trimmed(tag->value);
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
    // Placed before the segment's own entry, so the key precedes in fileInfos the segment that
    // needs it. A gap has nothing to decrypt and so does not cause a key download.
    if (keyIsAes && !pendingGap) keyFile();
    const std::string address = resolve(std::string(line));
    // Gaps count here, since they hold a sequence number as well. With media sequence 100 and a
    // gap as second segment, the third has sequence 102 but is stored as file 1.
    const std::uint64_t sequence = mediaSequence.value_or(0) + info.segments.size();
    SegmentRecord record;
    // A segment without a duration of its own lasts the target duration (the one read so far,
    // else the playlist's).
    record.duration = duration ? *duration : currentTarget;
    // The index is taken before the push below, so it is the one this record will get.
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
      // A segment without a range breaks the chain, so a later range without an offset starts at
      // 0.
      previousRangeEnd.reset();
    }
    // A gap gets a record with a path but no SubFileInfo, so nothing is queued for it and
    // record.file stays null.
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
        // The stored file will be plain, so the record must say NONE; keeping the key would have a
        // player decrypt it a second time.
        record.key = KeyState{n.none, {}, nullptr};
      }
      info.fileInfos.push_back(segment);
      record.file = std::move(segment);
      ++counter;
    }
    info.segments.push_back(std::move(record));
    // What belongs to one segment is cleared here. Map, key and bitrate are left as they are,
    // because they hold until another tag changes them.
    duration.reset();
    title.clear();
    pendingDiscontinuity = false;
    pendingGap = false;
    pendingDate.clear();
    pendingRange.reset();
  }
  // Read after the loop, so a target duration that follows the segments still counts.
  const std::string fallback =
      hls::decimalInteger(info.targetduration) ? info.targetduration : n.fallbackDuration;
  for (std::size_t at : withoutDuration) {
    info.segments[at].duration = fallback;
    // Gap records have no file; for the others the record and its file entry must show the same
    // duration.
    if (info.segments[at].file) info.segments[at].file->duration = fallback;
  }
  return std::nullopt;
}

bool isVariableNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool isVariableName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isVariableNameChar(c)) return false;
  }
  return true;
}

// `text` with each "{$NAME}" replaced by its value; the name of an undefined variable in
// `undefined` (and none returned) when one is referred to.
std::optional<std::string> substitute(std::string_view text,
                                      const PlaylistParser::Variables& variables,
                                      std::string& undefined) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find("{$", at);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open + 2);
    out.append(text.substr(at, open - at));
    if (close == std::string_view::npos) {
      // Without a closing brace the rest is plain text; stepping back to the opening lets the
      // final append copy it whole.
      at = open;
      break;
    }
    const std::string_view name = text.substr(open + 2, close - open - 2);
    if (!isVariableName(name)) {  // not a reference: kept as written
      out.append("{$");
      // Moves past the two characters only, not to the brace, so a real reference further inside,
      // as in "{$ {$x}", is still replaced.
      at = open + 2;
      continue;
    }
    auto it = variables.find(std::string(name));
    if (it == variables.end()) {
      undefined = std::string(name);
      return std::nullopt;
    }
    out.append(it->second);
    at = close + 1;
  }
  out.append(text.substr(at));
  return out;
}

// The quoted strings of a tag line with their references replaced.
std::optional<std::string> substituteQuoted(std::string_view line,
                                            const PlaylistParser::Variables& variables,
                                            std::string& undefined) {
  std::string out;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t open = line.find('"', at);
    if (open == std::string_view::npos) break;
    const std::size_t close = line.find('"', open + 1);
    if (close == std::string_view::npos) break;
    // Copies up to and including the opening quote, hence the plus one; the closing quote is added
    // after the value.
    out.append(line.substr(at, open + 1 - at));
    auto inner = substitute(line.substr(open + 1, close - open - 1), variables, undefined);
    if (!inner) return std::nullopt;
    out.append(*inner);
    out.push_back('"');
    at = close + 1;
  }
  out.append(line.substr(at));
  return out;
}

// The value of the query parameter `name` of `address`, as written there.
std::optional<std::string> queryParameter(std::string_view address, std::string_view name) {
  const std::size_t question = address.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = address.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return std::string(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Reads the EXT-X-DEFINE tags of the text after its start line (`from`, an offset in `source`)
// and replaces the references: the text to read and save, or the error.
std::optional<platform::UrlError> applyVariables(const Names& n, const std::string& baseAddress,
                                                 const std::string& source, std::size_t from,
                                                 const PlaylistParser::Variables* imported,
                                                 PlaylistParser::Variables& variables,
                                                 std::string& out) {
  const std::string define = UNSCRAMBLE("EXT-X-DEFINE");
  const std::string nameAttr = UNSCRAMBLE("NAME");
  const std::string valueAttr = UNSCRAMBLE("VALUE");
  const std::string importAttr = UNSCRAMBLE("IMPORT");
  const std::string queryAttr = UNSCRAMBLE("QUERYPARAM");
  // The text through the start line is copied untouched, which lets parseText keep using the line
  // index it found before.
  out.assign(source, 0, from);
  std::string undefined;
  auto refused = [](const std::string& what) { return unsupported("EXT-X-DEFINE: " + what); };
  std::size_t at = from;
  while (at < source.size()) {
    std::size_t end = source.find('\n', at);
    const std::size_t next = end == std::string::npos ? source.size() : end + 1;
    // `raw` keeps the line break, so lines passed on unchanged keep their exact bytes; a last line
    // without a break works too.
    std::string_view raw(source.data() + at, next - at);
    at = next;
    std::string_view line = raw;
    std::string_view ending;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1), ending = "\n";
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1), ending = raw.substr(line.size());
    const std::string_view content = text::trimmed(line);
    if (content.empty() || (content[0] == '#' && !hls::tagOf(content, n.tagPrefix))) {
      out.append(raw);  // blank lines and comments as they are
      continue;
    }
    if (content[0] == '#') {
      auto tag = hls::tagOf(content, n.tagPrefix);
      if (tag->name == define) {
        auto a = hls::AttributeList::parse(tag->value);
        std::string name;
        std::string value;
        // NAME takes precedence over IMPORT, and IMPORT over QUERYPARAM, when a tag carries more
        // than one of them.
        if (auto v = a.get(nameAttr)) {
          name = *v;
          auto given = a.get(valueAttr);
          if (!given) return refused(UNSCRAMBLE("NAME without VALUE: ") + name);
          value = *given;
        } else if (auto i = a.get(importAttr)) {
          name = *i;
          const auto it = imported ? imported->find(name) : Variables::const_iterator();
          // The null test has to come first: without imported variables `it` is a blank iterator
          // that must not be compared.
          if (!imported || it == imported->end())
            return refused(UNSCRAMBLE("nothing to IMPORT as ") + name);
          value = it->second;
        } else if (auto q = a.get(queryAttr)) {
          name = *q;
          auto found = queryParameter(baseAddress, name);
          if (!found) return refused(UNSCRAMBLE("no query parameter ") + name);
          value = *found;
        } else {
          return refused(UNSCRAMBLE("no variable named"));
        }
        if (!isVariableName(name)) return refused(UNSCRAMBLE("the name ") + name);
        // emplace leaves an existing entry alone and reports it, so a second definition is an
        // error and not an override.
        if (!variables.emplace(name, value).second)
          return refused(UNSCRAMBLE("defined twice: ") + name);
        continue;  // the copy names the values, not the variables
      }
      // A segment's title is no attribute list: it is kept as written.
      if (tag->name == n.extinf) {
        out.append(raw);
        continue;
      }
      // `variables` holds just the definitions met so far, so a reference above its definition
      // counts as undefined.
      auto replaced = substituteQuoted(content, variables, undefined);
      if (!replaced) return refused(UNSCRAMBLE("undefined variable ") + undefined);
      out.append(*replaced).append(ending);
      continue;
    }
    auto replaced = substitute(content, variables, undefined);
    if (!replaced) return refused(UNSCRAMBLE("undefined variable ") + undefined);
    out.append(*replaced).append(ending);
  }
  return std::nullopt;
}

}  // namespace

PlaylistParser::ParseOutcome PlaylistParser::parseText(const std::string& baseAddress,
                                                       const std::string& subFileSavePath,
                                                       const std::string& given,
                                                       const LoadOptions& options,
                                                       const Variables* imported) {
  ParseOutcome out;
  if (!detail::isAddress(baseAddress)) {
    out.error = platform::UrlError(platform::UrlErrorCode::badURL);
    return out;
  }
  const Names n;
  const std::string* text = &given;
  std::vector<std::string_view> all = hls::lines(*text);
  // The playlist begins at its first "#EXTM3U" line (a byte order mark or a few blank lines
  // before it are tolerated).
  std::size_t first = 0;
  const std::string startLine = "#" + n.start;
  for (; first < all.size(); ++first) {
    std::string_view l = all[first];
    // `l` is a copy of the view: dropping the byte order mark here leaves all[first] whole for the
    // offset computed below.
    if (l.size() >= 3 && l.substr(0, 3) == "\xEF\xBB\xBF") l.remove_prefix(3);
    if (l.substr(0, startLine.size()) == startLine) break;
  }
  if (first == all.size()) {
    out.error = platform::UrlError(platform::UrlErrorCode::unknown);
    return out;
  }
  // Variables: the text is read (and saved) with their references replaced.
  std::string substituted;
  // A cheap test on the whole text; it may also match inside a comment, in which case the
  // rewriting pass finds nothing to replace there.
  if (given.find(UNSCRAMBLE("EXT-X-DEFINE")) != std::string::npos ||
      given.find("{$") != std::string::npos) {
    // The views point into `given`, so the pointer difference is the offset of the start line;
    // adding its size gives its end, and the search below steps over the line break.
    const std::size_t from =
        static_cast<std::size_t>(all[first].data() - given.data()) + all[first].size();
    const std::size_t lineEnd = given.find('\n', from);
    if (auto error = applyVariables(n, baseAddress, given,
                                    lineEnd == std::string::npos ? given.size() : lineEnd + 1,
                                    imported, out.variables, substituted)) {
      out.error = std::move(error);
      return out;
    }
    text = &substituted;
    // The old views refer to `given`, so the lines are cut again from the new text. `first` still
    // fits, because everything up to the start line was copied unchanged.
    all = hls::lines(*text);
  }
  const std::string& source = *text;
  std::vector<std::string_view> body(all.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                                     all.end());
  // Decided before readMedia runs, which would take the variants' URI lines for segments.
  if (detail::isMasterPlaylist(n, body)) {
    out.master = detail::readMasterPlaylist(n, baseAddress, body);
    // `variant` stays empty when no variant is chosen, while the master itself is still returned.
    if (const auto* v = detail::chooseVariant(n, *out.master, options)) out.variant = v->uri;
    out.text = source;
    return out;
  }
  auto info = std::make_shared<PlusFileInfo>();
  // A failed read drops the partly filled record here, so an outcome with an error carries no
  // info.
  if (auto error = readMedia(n, baseAddress, subFileSavePath, body, *info)) {
    out.error = std::move(error);
    return out;
  }
  out.info = std::move(info);
  out.text = source;
  return out;
}

}  // namespace hlsget
