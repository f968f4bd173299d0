// The task's file list: what one HLS task fetches and how its local playlists name it, built from
// the playlist as read (playlist.h) with every address resolved (one RFC 3986 resolver against
// the playlist's final address) and every file given its disk path. One entry per file to fetch
// (SubFileInfo, seen by a sub-file operation as a FileInfoProtocol); per segment a record of what
// the local playlist states about it (SegmentRecord: its file, key, section, dates, gaps, ...),
// pointing at the same entries.
//
// Disk paths, in the task's folder (a rendition's files in folder + "/media-K"): segment n is
// "/" + n + its source's extension when that is a media one (ts, m4s, mp4, m4a, aac, vtt), else
// ".ts"; the first key is "/key.key", later distinct keys "/key-K.key"; initialisation section K is
// "/init-K" + its extension (default ".mp4"); each byte range is a file of its own. AES-128 over
// fMP4 (segments with an initialisation section) is stored decrypted: such entries name their key
// in decryptKey.
//
// None of it is written to disk: after a restart it is rebuilt by reading the playlist again.
//
// Threads: no locks of their own. TaskFileList::dataLength is changed only under the owning task
// operation's count lock. A SubFileInfo's dataLength is written by its sub-file operation before
// that operation reports its result and read by the task operation after the report. Every other
// field is set while the list is built and only read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hlsget/engine/playlist.h"
#include "hlsget/engine/request_limits.h"
#include "platform/net/url/url_error.h"

namespace hlsget {

// What a sub-file operation may see of its entry.
class FileInfoProtocol {
 public:
  virtual ~FileInfoProtocol() = default;
  virtual const std::string& oriUrlString() const = 0;
  virtual const std::string& diskPath() const = 0;
  virtual std::uint64_t dataLength() const = 0;
  virtual void setDataLength(std::uint64_t length) = 0;
  // The part of the resource to fetch (a Range request); none for the whole resource.
  virtual std::optional<ByteRange> byteRange() const { return std::nullopt; }
  // Where the download is stored; diskPath() unless the file is still to be transformed there
  // (decrypted) once the task's other files have arrived.
  virtual const std::string& downloadPath() const { return diskPath(); }
  // What the file's request may reach and how long it may take.
  virtual RequestLimits requestLimits() const { return {}; }
};

enum class EntryKind { segment, key, map };

// One file to fetch: a media segment, a key or an initialisation section. The members of
// FileInfoProtocol are accessors here; the other fields are plain.
class SubFileInfo : public FileInfoProtocol {
 public:
  EntryKind kind = EntryKind::segment;
  // Segment: the duration text of the preceding segment-duration tag, untrimmed; empty otherwise.
  std::string duration;
  // Position among the segments of its playlist, from 0; -1 for keys and initialisation
  // sections.
  std::int64_t index = 0;
  // The playlist had a discontinuity tag between the previous segment and this one.
  bool hasDiscontinuity = false;
  // A segment stored decrypted: the AES-128 key entry and the 16-byte IV to decrypt it with. The
  // download then lands at downloadPath() and is decrypted into diskPath().
  std::shared_ptr<SubFileInfo> decryptKey;
  std::string decryptIv;

  // Absolute address the file is downloaded from.
  const std::string& oriUrlString() const override { return oriUrlString_; }
  void setOriUrlString(std::string value) { oriUrlString_ = std::move(value); }
  // Absolute path at which the file is stored.
  const std::string& diskPath() const override { return diskPath_; }
  void setDiskPath(std::string value) { diskPath_ = std::move(value); }
  // Size of the file once it is on disk; 0 while it is not, and after a failed download.
  std::uint64_t dataLength() const override { return dataLength_; }
  void setDataLength(std::uint64_t value) override { dataLength_ = value; }
  std::optional<ByteRange> byteRange() const override { return range_; }
  void setByteRange(std::optional<ByteRange> value) { range_ = value; }
  const std::string& downloadPath() const override {
    return downloadPath_.empty() ? diskPath_ : downloadPath_;
  }
  void setDownloadPath(std::string value) { downloadPath_ = std::move(value); }
  RequestLimits requestLimits() const override { return limits_; }
  void setRequestLimits(RequestLimits value) { limits_ = value; }

 private:
  std::string oriUrlString_;
  std::string diskPath_;
  std::string downloadPath_;
  std::optional<ByteRange> range_;
  std::uint64_t dataLength_ = 0;
  RequestLimits limits_;
};

// The encryption that applies to segments, as the playlist's key tag states it.
struct KeyState {
  std::string method;                 // "NONE", "AES-128"
  std::string iv;                     // as written ("0x..."), empty when implied
  std::shared_ptr<SubFileInfo> file;  // the key file; none for NONE
  bool operator==(const KeyState& other) const {
    return method == other.method && iv == other.iv && file == other.file;
  }
};

// One segment of a media playlist as its local copy states it.
struct SegmentRecord {
  std::shared_ptr<SubFileInfo> file;  // none for a gap (its path is `gapPath`)
  std::string gapPath;
  std::string duration;  // EXTINF duration text, untrimmed
  std::string title;     // EXTINF title, as written
  bool discontinuity = false;
  bool gap = false;
  std::string programDateTime;       // as written, empty when none
  std::optional<KeyState> key;       // none: clear (no key tag applies)
  std::shared_ptr<SubFileInfo> map;  // the initialisation section, none without
  std::string bitrate;               // EXT-X-BITRATE, as written
};

class TaskFileList;

// A rendition of a master playlist that the copy carries (EXT-X-MEDIA).
struct Rendition {
  std::string type;        // AUDIO, VIDEO, SUBTITLES, CLOSED-CAPTIONS
  std::string attributes;  // the tag's attribute list as written
  std::string uri;         // resolved URI; empty for one carried in the variant itself
  std::shared_ptr<TaskFileList> playlist;  // its media playlist's files; none without a URI
  std::string localPath;                   // where its local playlist is written
};

// The files of one media playlist (the chosen variant of a master, with the renditions' files
// after its own) and what its local playlists state.
class TaskFileList {
 public:
  // The media playlist as read; its header values go to the local playlist. None in a list made
  // by hand (the header lines are then left out).
  std::shared_ptr<const hls::MediaPlaylist> playlist;
  // Total bytes of the task's files on disk, summed as sub-files complete.
  std::uint64_t dataLength = 0;
  // Every file the task fetches: keys and initialisation sections where they first apply (for a
  // playlist with one key used from its first segment: the key entry first), the segments in
  // playlist order; then the renditions' files.
  std::vector<std::shared_ptr<SubFileInfo>> fileInfos;
  // The segments of this media playlist, gaps included, in playlist order.
  std::vector<SegmentRecord> segments;

  // Copied from a master playlist: the chosen variant's EXT-X-STREAM-INF attribute list, the
  // master's version and independence, the renditions copied with it, and the path at which the
  // variant's own local playlist is written (the task's playlist path becomes the local master).
  bool fromMaster = false;
  std::string variantAttributes;
  std::optional<std::int64_t> masterVersion;
  bool masterIndependentSegments = false;
  std::vector<Rendition> renditions;
  std::string localMediaPath;

  // The files of `playlist`, whose final address was `baseAddress`, stored in `folder`. Fails
  // with unsupportedURL when an AES-128 key's address is not http(s) (a copy cannot fetch it).
  struct Built {
    std::optional<platform::UrlError> error;
    std::shared_ptr<TaskFileList> list;
  };
  static Built build(std::shared_ptr<const hls::MediaPlaylist> playlist,
                     const std::string& baseAddress, const std::string& folder);
};

}  // namespace hlsget
