// The tag, attribute and file names that the reading of playlists and the task's file list use,
// restored once per playlist.
//
// Threads: a plain value; make one where it is used.
#pragma once

#include <string>
#include <vector>

#include "common/scramble.h"

namespace hlsget::detail {

// Gives the playlist code its literals as plain members, each initialised when an object is made,
// so one object passed by const reference serves a whole parse. Tag names stand without the
// leading "#", which belongs to tagPrefix, because they are compared with the name that hls::tagOf
// cuts out of a line. File name parts are joined directly to the folder's path, so those that
// begin a name carry their own "/".
struct PlaylistNames {
  // Tags and attributes (RFC 8216).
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
  std::string define = UNSCRAMBLE("EXT-X-DEFINE");
  std::string method = UNSCRAMBLE("METHOD");
  std::string uri = UNSCRAMBLE("URI");
  std::string iv = UNSCRAMBLE("IV");
  std::string keyFormat = UNSCRAMBLE("KEYFORMAT");
  std::string mapRange = UNSCRAMBLE("BYTERANGE");
  std::string bandwidth = UNSCRAMBLE("BANDWIDTH");
  std::string none = UNSCRAMBLE("NONE");
  std::string aes128 = UNSCRAMBLE("AES-128");
  std::string identity = UNSCRAMBLE("identity");
  // Seconds, as text: the length given to a segment without a duration when the playlist's target
  // duration is not a decimal integer either.
  std::string fallbackDuration = UNSCRAMBLE("10");
  // The files of a copy, in its folder.
  std::string keyName = UNSCRAMBLE("/key.key");
  // Followed by a number and keyExtension. The first key takes keyName instead, so the second
  // distinct key becomes "/key-1.key".
  std::string keyPrefix = UNSCRAMBLE("/key-");
  std::string keyExtension = UNSCRAMBLE(".key");
  std::string initPrefix = UNSCRAMBLE("/init-");
  std::string initExtension = UNSCRAMBLE(".mp4");
  std::string segmentExtension = UNSCRAMBLE(".ts");
  std::string encryptedSuffix = UNSCRAMBLE(".enc");
  std::string gapName = UNSCRAMBLE("/gap");
  // Lower case and without the dot, since extensionOf compares them with a lowered extension that
  // has lost its dot.
  std::vector<std::string> mediaExtensions = {UNSCRAMBLE("ts"),  UNSCRAMBLE("m4s"),
                                              UNSCRAMBLE("mp4"), UNSCRAMBLE("m4a"),
                                              UNSCRAMBLE("aac"), UNSCRAMBLE("vtt")};
};

}  // namespace hlsget::detail
