// The reading of a playlist text (RFC 8216): text and base address in, an immutable playlist value
// (playlist.h) out. A master playlist is known by its EXT-X-STREAM-INF tags; anything else after
// the "#EXTM3U" line is read as a media playlist. No input or output, no address resolution: the
// loader (playlist_loader.h) fetches the texts, and the task's file list (task_file_list.h) says
// what a copy fetches and where it stores it.
//
// Media playlists: each tag has its method, which notes what it says for the segments after it
// (EXTINF, EXT-X-BYTERANGE, EXT-X-KEY, EXT-X-MAP, EXT-X-DISCONTINUITY, EXT-X-GAP,
// EXT-X-PROGRAM-DATE-TIME, EXT-X-BITRATE) or for the playlist (the header tags); a URI line is a
// segment; every other tag (LL-HLS parts and hints among them) names nothing a copy needs. A
// byte range without an offset follows the previous segment's.
//
// Keys: of the key tags between two segments, the one in the identity format (the default)
// applies; when there is none, a NONE tag in another format clears. What a copy cannot carry fails
// the reading (ReadError::Kind::unsupported, the message says what): a METHOD other than NONE and
// AES-128, a KEYFORMAT other than "identity", an AES-128 key without URI or with an IV that is no
// 16-byte hexadecimal sequence.
//
// Variables (EXT-X-DEFINE, RFC 8216bis 4.4.2.3): NAME/VALUE defines one, IMPORT takes one of
// `imported` (the master's variables; none when the playlist was not reached from a master),
// QUERYPARAM takes the value of that query parameter of `baseAddress` as written there. Each
// reference "{$NAME}" in a URI line or a quoted-string attribute value is replaced by the value
// of a variable defined above it. A reference to a variable not defined, an import or query
// parameter that is not there, a name defined twice, or a tag that names no variable fails the
// reading (unsupported). The text to save has the references replaced and no EXT-X-DEFINE line;
// a text without either is kept byte for byte.
//
// Threads: pure functions of their arguments; call them from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hlsget/engine/playlist.h"

namespace hlsget {

struct ReadError {
  enum class Kind {
    notAPlaylist,  // no "#EXTM3U" line
    unsupported,   // something a copy cannot carry (above)
  };
  Kind kind = Kind::notAPlaylist;
  std::string message;
};

// Exactly one of error, media and master is present.
struct PlaylistReading {
  std::optional<ReadError> error;
  std::shared_ptr<const hls::MediaPlaylist> media;
  std::shared_ptr<const hls::MasterPlaylist> master;
  std::string text;          // the text to save
  hls::Variables variables;  // what the playlist defined (a master's, for its media playlists)
};

class PlaylistReader {
 public:
  // The playlist begins at its first "#EXTM3U" line (a byte order mark or a few blank lines
  // before it are tolerated).
  static PlaylistReading read(const std::string& text, std::string_view baseAddress,
                              const hls::Variables* imported = nullptr);

  // The parts of read() on their own, for the lines after "#EXTM3U" (hls::lines).
  static bool isMaster(const std::vector<std::string_view>& lines);
  static std::shared_ptr<const hls::MasterPlaylist> readMaster(
      const std::vector<std::string_view>& lines);
};

}  // namespace hlsget
