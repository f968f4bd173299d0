/*
 * Turns a parsed playlist into the files to fetch and one record per segment for the local copy.
 * TaskFileList::build runs a Builder once: it resolves and checks the AES-128 keys first, so a bad
 * key address fails before any entry exists, then walks segments and initialisation sections in
 * playlist order. Keys and sections are entered when first needed and shared by later uses, and
 * the records point at the same entries. The Builder keeps references to its arguments, so it must
 * not outlive that call.
 */
#include "hlsget/engine/task_file_list.h"

#include <map>
#include <utility>

#include "common/scramble.h"
#include "common/text.h"
#include "hlsget/engine/playlist_names.h"
#include "hlsget/engine/transfer.h"
#include "platform/net/url/uri_resolver.h"

namespace hlsget {

namespace {

using platform::UriResolver;

// The extension of the last path segment of `address` (its query and fragment left out), lower
// case, with its dot, when it is one of `allowed`; else `fallback`.
std::string extensionOf(const std::string& address, const std::vector<std::string>& allowed,
                        const std::string& fallback) {
  // The query is cut off first, so that its dots and slashes are not mistaken for the path's:
  // "/a/v.TS?x=1.mp4" gives ".ts" if "ts" is allowed.
  std::string path = address.substr(0, address.find_first_of("?#"));
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder or the host, as in "/v1.2/seg", and is no
  // extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return fallback;
  const std::string ext = text::asciiLowered(std::string_view(path).substr(dot + 1));
  for (const auto& a : allowed) {
    if (ext == a) return "." + ext;
  }
  return fallback;
}

// The IV used when the key tag gives no usable one: the sequence number, big-endian, in the last 8
// of 16 bytes. Sequence 258 (0x0102) sets byte 14 to 1 and byte 15 to 2.
std::string ivForSequence(std::uint64_t sequence) {
  std::string iv(16, '\0');
  for (int i = 0; i < 8; ++i) iv[15 - i] = static_cast<char>((sequence >> (8 * i)) & 0xff);
  return iv;
}

// Builds the list: walks the segments in order, with the sections where their tags stand, and
// makes each key's file once something uses the key.
class Builder {
 public:
  Builder(const hls::MediaPlaylist& playlist, const std::string& base, const std::string& folder,
          TaskFileList& list)
      : playlist_(playlist),
        resolver_(base),
        folder_(folder),
        list_(list),
        keyAddresses_(playlist.keys.size()),
        keyFiles_(playlist.keys.size()),
        mapFiles_(playlist.maps.size()) {}

  std::optional<platform::UrlError> build();

 private:
  // A reference that cannot be resolved is kept as written; for keys, resolveKeys() then tests
  // that text.
  std::string resolve(const std::string& reference) const {
    auto resolved = resolver_.resolve(reference);
    return resolved ? *resolved : reference;
  }
  bool isAes(std::optional<std::size_t> key) const {
    return key && playlist_.keys[*key].method == hls::KeyMethod::aes128;
  }
  std::optional<platform::UrlError> resolveKeys();
  const std::shared_ptr<SubFileInfo>& keyFile(std::size_t key);
  void addMap(std::size_t at);
  void addSegment(const hls::Segment& segment, std::int64_t& counter);

  const detail::PlaylistNames n_;
  const hls::MediaPlaylist& playlist_;
  const UriResolver resolver_;
  const std::string& folder_;
  TaskFileList& list_;
  std::vector<std::string> keyAddresses_;                     // by key, resolved
  std::vector<std::shared_ptr<SubFileInfo>> keyFiles_;        // by key, once used
  // Key tags that differ only in their IV share one file here; the IV stays with the tag.
  std::map<std::string, std::shared_ptr<SubFileInfo>> keys_;  // by resolved address
  std::vector<std::shared_ptr<SubFileInfo>> mapFiles_;        // by section tag
  std::map<std::string, std::shared_ptr<SubFileInfo>> maps_;  // by address and range
};

std::optional<platform::UrlError> Builder::build() {
  if (auto error = resolveKeys()) return error;
  std::size_t nextMap = 0;
  std::int64_t counter = 0;
  const auto& segments = playlist_.segments;
  // Runs one step past the last segment, so that a section tag after it is still entered: with 3
  // segments, one with segmentsBefore 3 is added at i = 3. Sections go before the segment at the
  // same position, whose record reads mapFiles_. The tags must be in ascending order of
  // segmentsBefore, because nextMap only moves forward.
  for (std::size_t i = 0; i <= segments.size(); ++i) {
    while (nextMap < playlist_.maps.size() && playlist_.maps[nextMap].segmentsBefore == i) {
      addMap(nextMap++);
    }
    if (i < segments.size()) addSegment(segments[i], counter);
  }
  return std::nullopt;
}

std::optional<platform::UrlError> Builder::resolveKeys() {
  for (std::size_t k = 0; k < playlist_.keys.size(); ++k) {
    const hls::Key& key = playlist_.keys[k];
    if (key.method != hls::KeyMethod::aes128) continue;
    keyAddresses_[k] = resolve(key.uri);
    // Applies to every AES-128 tag, even one that no segment uses; a single bad address fails the
    // whole list.
    if (!UriResolver::isHttpAddress(keyAddresses_[k])) {
      platform::UrlError e = platform::UrlError(platform::UrlErrorCode::unsupportedURL);
      e.message = UNSCRAMBLE("key URI ") + key.uri;
      return e;
    }
  }
  return std::nullopt;
}

// Only for AES-128 keys, whose address resolveKeys() has filled in. The returned reference stays
// good because keyFiles_ keeps its size.
const std::shared_ptr<SubFileInfo>& Builder::keyFile(std::size_t key) {
  auto& file = keyFiles_[key];
  if (file) return file;
  // The lookup inserts the empty slot, so keys_.size() below already counts this key: the first
  // sees 1 and takes the plain name, the second sees 2 and gets number 1.
  auto& slot = keys_[keyAddresses_[key]];
  if (!slot) {
    slot = std::make_shared<SubFileInfo>();
    slot->kind = EntryKind::key;
    slot->index = -1;
    slot->setOriUrlString(keyAddresses_[key]);
    slot->setDiskPath(folder_ +
                      (keys_.size() == 1
                           ? n_.keyName
                           : n_.keyPrefix + std::to_string(keys_.size() - 1) + n_.keyExtension));
    list_.fileInfos.push_back(slot);
  }
  file = slot;
  return file;
}

void Builder::addMap(std::size_t at) {
  const hls::Map& map = playlist_.maps[at];
  const std::string address = resolve(map.uri);
  const auto& range = map.range;
  // The range is part of the identity, as two ranges of one resource are two files; offset 0 with
  // length 600 appends "#0+600".
  const std::string id =
      address + (range ? "#" + std::to_string(range->offset) + "+" + std::to_string(range->length)
                       : std::string());
  auto& slot = maps_[id];
  if (!slot) {
    slot = std::make_shared<SubFileInfo>();
    slot->kind = EntryKind::map;
    slot->index = -1;
    slot->setOriUrlString(address);
    slot->setByteRange(range);
    slot->setDiskPath(folder_ + n_.initPrefix + std::to_string(maps_.size() - 1) +
                      extensionOf(address, n_.mediaExtensions, n_.initExtension));
    // A section under an AES-128 key is encrypted as well; its key tag must give the IV.
    if (isAes(map.key)) {
      // Without an explicit IV the section is stored as fetched. keyFile() may add the key to
      // fileInfos, which puts it ahead of this section.
      if (auto iv = hls::iv128(playlist_.keys[*map.key].iv)) {
        slot->decryptKey = keyFile(*map.key);
        slot->decryptIv = *iv;
        slot->setDownloadPath(slot->diskPath() + n_.encryptedSuffix);
      }
    }
    list_.fileInfos.push_back(slot);
  }
  mapFiles_[at] = slot;
}

void Builder::addSegment(const hls::Segment& s, std::int64_t& counter) {
  const bool aes = isAes(s.key);
  // Must run before the record is filled, which reads keyFiles_ directly. A gap fetches nothing
  // and so does not bring in its key.
  if (aes && !s.gap) keyFile(*s.key);
  const std::string address = resolve(s.uri);
  SegmentRecord record;
  record.duration = s.duration;
  record.title = s.title;
  record.discontinuity = s.discontinuity;
  record.programDateTime = s.programDateTime;
  record.bitrate = s.bitrate;
  if (s.map) record.map = mapFiles_[*s.map];
  if (s.key) {
    const hls::Key& key = playlist_.keys[*s.key];
    record.key = KeyState{aes ? n_.aes128 : n_.none, key.iv, keyFiles_[*s.key]};
  }
  // Returns before the counter moves, so gaps leave no hole in the file numbers: after segment 4
  // and a gap comes segment 5.
  if (s.gap) {
    record.gap = true;
    record.gapPath =
        folder_ + n_.gapName + extensionOf(address, n_.mediaExtensions, n_.segmentExtension);
    list_.segments.push_back(std::move(record));
    return;
  }
  auto segment = std::make_shared<SubFileInfo>();
  segment->setOriUrlString(address);
  segment->duration = s.duration;
  segment->hasDiscontinuity = s.discontinuity;
  segment->index = counter;
  segment->setByteRange(s.range);
  segment->setDiskPath(folder_ + "/" + std::to_string(counter) +
                       extensionOf(address, n_.mediaExtensions, n_.segmentExtension));
  // AES-128 over fMP4 is stored decrypted: players cannot all read the encrypted form.
  if (aes && record.map) {
    segment->decryptKey = keyFiles_[*s.key];
    auto iv = hls::iv128(playlist_.keys[*s.key].iv);
    segment->decryptIv = iv ? *iv : ivForSequence(s.sequence);
    segment->setDownloadPath(segment->diskPath() + n_.encryptedSuffix);
    // The local copy of this segment is clear, so the key state set above is replaced; segments
    // without a section keep theirs and stay encrypted on disk.
    record.key = KeyState{n_.none, {}, nullptr};
  }
  list_.fileInfos.push_back(segment);
  record.file = std::move(segment);
  list_.segments.push_back(std::move(record));
  ++counter;
}

}  // namespace

TaskFileList::Built TaskFileList::build(std::shared_ptr<const hls::MediaPlaylist> playlist,
                                        const std::string& baseAddress, const std::string& folder) {
  Built out;
  auto list = std::make_shared<TaskFileList>();
  if (auto error = Builder(*playlist, baseAddress, folder, *list).build()) {
    out.error = std::move(error);
    return out;
  }
  // Moved only now, since the Builder worked on a reference to the playlist. A result holds either
  // an error or a list.
  list->playlist = std::move(playlist);
  out.list = std::move(list);
  return out;
}

}  // namespace hlsget
