// A playlist as read (RFC 8216): the value that PlaylistReader (playlist_reader.h) makes of a
// playlist text, a media playlist or a master playlist. Nothing in it is resolved or placed on
// disk: URIs are as written (with variable references replaced), and what a copy fetches and
// where it stores it is the task's file list (task_file_list.h), built from this value.
//
// Threads: plain values; the reader hands them out as shared constants, read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hlsget/engine/hls_grammar.h"

namespace hlsget {

// A part of a resource: `length` bytes from `offset`.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

namespace hls {

// Variables of EXT-X-DEFINE, by name.
using Variables = std::map<std::string, std::string>;

enum class KeyMethod { none, aes128 };

// What a key tag (EXT-X-KEY) states for the segments after it: of several tags in a row, the one
// in the identity key format.
struct Key {
  KeyMethod method = KeyMethod::none;
  std::string uri;  // as written; empty for NONE
  std::string iv;   // as written ("0x..."), empty when the media sequence number implies it
};

// One initialisation section tag (EXT-X-MAP).
struct Map {
  std::string uri;                 // as written; empty when the tag names none
  std::optional<ByteRange> range;  // its BYTERANGE
  std::optional<std::size_t> key;  // the key in force at the tag (in MediaPlaylist::keys)
  std::size_t segmentsBefore = 0;  // how many segments the playlist lists above the tag
};

// One media segment: its URI line and the tags that apply to it.
struct Segment {
  std::string uri;  // the URI line as written
  // The EXTINF duration as written (trimmed); without one (or with one that is no number) the
  // target duration read so far, else the playlist's last, else "10".
  std::string duration;
  std::string title;               // EXTINF title, as written
  std::optional<ByteRange> range;  // EXT-X-BYTERANGE, with the offset it follows from
  std::uint64_t sequence = 0;      // media sequence number
  bool discontinuity = false;      // an EXT-X-DISCONTINUITY between the previous one and this
  bool gap = false;                // EXT-X-GAP
  std::string programDateTime;     // as written, empty when none
  std::string bitrate;             // the last EXT-X-BITRATE above it, as written
  std::optional<std::size_t> key;  // the key in force (in MediaPlaylist::keys); none: no key tag
  std::optional<std::size_t> map;  // the section in force (in MediaPlaylist::maps)
};

// The first key tag's attributes as written, whatever its method or format.
struct KeyAttributes {
  std::string method;
  std::string uri;
  std::string iv;
};

struct MediaPlaylist {
  // The last tag of each (an integer as written, with an optional sign; none when it is not one).
  std::optional<std::int64_t> version;
  std::optional<std::int64_t> targetDuration;
  std::optional<std::int64_t> mediaSequence;
  std::optional<std::int64_t> discontinuitySequence;
  std::string playlistType;  // trimmed
  bool independentSegments = false;
  bool endList = false;
  std::string start;  // the EXT-X-START attribute list, as written
  KeyAttributes firstKey;
  std::vector<Key> keys;          // each change of key, in playlist order
  std::vector<Map> maps;          // each section tag, in playlist order
  std::vector<Segment> segments;  // gaps included
};

// A master playlist: its variants (EXT-X-STREAM-INF with the URI line after it) and its
// renditions (EXT-X-MEDIA), with their attribute lists as written and parsed.
struct MasterPlaylist {
  struct Entry {
    std::string attributes;
    AttributeList parsed;
    // As written (the loader resolves it); empty for a rendition without URI.
    std::string uri;
  };
  std::vector<Entry> variants;
  std::vector<Entry> media;
  std::optional<std::int64_t> version;
  bool independentSegments = false;
};

}  // namespace hls
}  // namespace hlsget
