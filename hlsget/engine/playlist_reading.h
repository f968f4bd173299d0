// The parts of playlist reading that PlaylistParser's files share: the tag and attribute names a
// copy needs, and the reading of a master playlist (its variants and renditions, the choice of
// variant and of the renditions that go with it). The reading of a media playlist and the text
// entry point are in playlist_parser.cc, the loading of playlists one request after the other in
// playlist_loader.cc.
//
// Threads: pure functions of their arguments; call them from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/scramble.h"
#include "hlsget/engine/playlist_parser.h"
#include "hlsget/engine/plus_file_info.h"

namespace hlsget::detail {

// The tag and attribute names a copy needs, restored once per parse.
struct PlaylistNames {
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

// True when the lines (those after "#EXTM3U") hold an EXT-X-STREAM-INF tag.
bool isMasterPlaylist(const PlaylistNames& n, const std::vector<std::string_view>& lines);

// The variants and renditions of a master playlist whose address is `base`, their URIs resolved
// against it.
std::shared_ptr<PlaylistParser::MasterPlaylist> readMasterPlaylist(
    const PlaylistNames& n, const std::string& base, const std::vector<std::string_view>& lines);

// The variant that `options` asks for (see PlaylistParser::LoadOptions); none without variants.
const PlaylistParser::MasterPlaylist::Entry* chooseVariant(
    const PlaylistNames& n, const PlaylistParser::MasterPlaylist& master,
    const PlaylistParser::LoadOptions& options);

// The renditions that go with `variant`: of the AUDIO group it names those that `tracks` asks
// for (by default the DEFAULT, else the first), the DEFAULT (else the first) of its VIDEO group,
// the SUBTITLES renditions of its group that `tracks` asks for (by default all), and the
// CLOSED-CAPTIONS renditions (carried in the video, so without a file). A rendition whose URI is
// the variant's own playlist gets none.
std::vector<Rendition> renditionsFor(const PlaylistParser::MasterPlaylist& master,
                                     const PlaylistParser::MasterPlaylist::Entry& variant,
                                     const TrackChoice& tracks = {});

// The variant's attribute list for the local master: as written, but without SUBTITLES when
// `tracks` left none of its subtitles in `renditions` (a group that no rendition of the master
// names is not allowed).
std::string variantAttributesFor(const PlaylistParser::MasterPlaylist::Entry& variant,
                                 const std::vector<Rendition>& renditions,
                                 const TrackChoice& tracks);

}  // namespace hlsget::detail
