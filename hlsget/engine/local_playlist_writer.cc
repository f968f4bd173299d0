#include "hlsget/engine/local_playlist_writer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "common/scramble.h"
#include "hlsget/engine/hls_grammar.h"

namespace hlsget {

bool LocalPlaylistWriter::readInteger(const std::string& text, long long& out) {
  auto value = hls::signedInteger(text);
  if (value) out = *value;
  return value.has_value();
}

double LocalPlaylistWriter::readDuration(const std::string& text) {
  return hls::decimalFloat(text).value_or(0);
}

namespace {

// Formats twice: the first call only measures, the second writes. For 4.004 and "/d/0.ts" the
// length is 26, so the buffer gets 27 characters and is cut back to 26.
std::string formatEntry(const std::string& format, double duration, const std::string& path) {
  // The format has one floating-point conversion and one text conversion, in that order.
  int needed = std::snprintf(nullptr, 0, format.c_str(), duration, path.c_str());
  if (needed <= 0) return {};
  // The extra character is room for the terminating NUL that snprintf writes; the resize below
  // drops it again.
  std::string out(static_cast<std::size_t>(needed) + 1, '\0');
  std::snprintf(out.data(), out.size(), format.c_str(), duration, path.c_str());
  out.resize(static_cast<std::size_t>(needed));
  return out;
}

}  // namespace

namespace {

// The header values of the list's playlist; none for a list made by hand.
const hls::MediaPlaylist& headerOf(const TaskFileList& info) {
  static const hls::MediaPlaylist none;
  return info.playlist ? *info.playlist : none;
}

// A list without segment records (one made by hand from entries alone, or a playlist without
// segments): one key for every segment.
std::string legacyPlaylist(const TaskFileList& info) {
  const hls::MediaPlaylist& playlist = headerOf(info);
  std::string header = UNSCRAMBLE("#EXTM3U\n");
  if (playlist.version) {
    header += UNSCRAMBLE("#EXT-X-VERSION:") + std::to_string(*playlist.version) + "\n";
  }
  if (playlist.targetDuration) {
    header +=
        UNSCRAMBLE("#EXT-X-TARGETDURATION:") + std::to_string(*playlist.targetDuration) + "\n";
  }
  if (!playlist.playlistType.empty()) {
    header += UNSCRAMBLE("#EXT-X-PLAYLIST-TYPE:") + playlist.playlistType + "\n";
  }
  if (playlist.mediaSequence) {
    header += UNSCRAMBLE("#EXT-X-MEDIA-SEQUENCE:") + std::to_string(*playlist.mediaSequence) + "\n";
  }

  std::string key;
  for (const auto& entry : info.fileInfos) {
    // Initialisation sections share the index of keys; only a key makes the key line.
    if (!entry || entry->index != -1 || entry->kind == EntryKind::map) continue;
    key = UNSCRAMBLE("#EXT-X-KEY:METHOD=") + playlist.firstKey.method + UNSCRAMBLE(",URI=\"") +
          entry->diskPath();
    if (playlist.firstKey.iv.empty()) {
      key += "\"\n";
    } else {
      key += UNSCRAMBLE("\",IV=") + playlist.firstKey.iv + "\n";
    }
  }

  std::string entries;
  const std::string format = UNSCRAMBLE("#EXTINF:%.6f,\n%s\n");
  const std::string discontinuity = UNSCRAMBLE("#EXT-X-DISCONTINUITY\n");
  for (const auto& entry : info.fileInfos) {
    if (!entry || entry->index == -1) continue;
    // The discontinuity stands where the source playlist had it: between the previous segment
    // and this one.
    if (entry->hasDiscontinuity) entries += discontinuity;
    entries +=
        formatEntry(format, LocalPlaylistWriter::readDuration(entry->duration), entry->diskPath());
  }

  return header + key + entries + UNSCRAMBLE("#EXT-X-ENDLIST\n");
}

// A key state without a file counts as clear. Callers rely on this to dereference key->file once
// isClear has returned false.
bool isClear(const std::optional<KeyState>& key) {
  return !key || !key->file;
}

// Rebuilds an attribute list with the value of `uriName` replaced by a local path. Order and
// quoting are kept, but spacing between attributes is not, and the URI is appended when the list
// had none.
std::string attributeText(const hls::AttributeList& list, const std::string& uriName,
                          const std::string& uri) {
  std::string out;
  bool wroteUri = false;
  for (const auto& a : list.attributes()) {
    if (!out.empty()) out += ",";
    if (a.name == uriName) {
      out += a.name + "=\"" + uri + "\"";
      wroteUri = true;
    } else if (a.quoted) {
      out += a.name + "=\"" + a.value + "\"";
    } else {
      out += a.name + "=" + a.value;
    }
  }
  if (!wroteUri) out += (out.empty() ? "" : ",") + uriName + "=\"" + uri + "\"";
  return out;
}

}  // namespace

std::string LocalPlaylistWriter::makeLocalPlaylist(const TaskFileList& info) {
  bool master = false;
  for (const auto& r : info.renditions) master = master || r.playlist != nullptr;
  if (info.fromMaster && master) return makeLocalMaster(info);
  return makeMediaPlaylist(info);
}

std::string LocalPlaylistWriter::makeMediaPlaylist(const TaskFileList& info) {
  if (info.segments.empty()) return legacyPlaylist(info);
  // What the copy's tags need of the version: an IV 2, an initialisation section 6.
  long long needed = 0;
  for (const auto& s : info.segments) {
    if (s.map) needed = std::max(needed, 6LL);
    if (!isClear(s.key) && !s.key->iv.empty()) needed = std::max(needed, 2LL);
  }
  const hls::MediaPlaylist& playlist = headerOf(info);
  std::string out = UNSCRAMBLE("#EXTM3U\n");
  if (playlist.version) {
    out += UNSCRAMBLE("#EXT-X-VERSION:") +
           std::to_string(std::max<std::int64_t>(*playlist.version, needed)) + "\n";
  } else if (needed > 0) {
    out += UNSCRAMBLE("#EXT-X-VERSION:") + std::to_string(needed) + "\n";
  }
  if (playlist.targetDuration) {
    out += UNSCRAMBLE("#EXT-X-TARGETDURATION:") + std::to_string(*playlist.targetDuration) + "\n";
  }
  if (!playlist.playlistType.empty()) {
    out += UNSCRAMBLE("#EXT-X-PLAYLIST-TYPE:") + playlist.playlistType + "\n";
  }
  if (playlist.mediaSequence) {
    out += UNSCRAMBLE("#EXT-X-MEDIA-SEQUENCE:") + std::to_string(*playlist.mediaSequence) + "\n";
  }
  if (playlist.discontinuitySequence) {
    out += UNSCRAMBLE("#EXT-X-DISCONTINUITY-SEQUENCE:") +
           std::to_string(*playlist.discontinuitySequence) + "\n";
  }
  if (playlist.independentSegments) out += UNSCRAMBLE("#EXT-X-INDEPENDENT-SEGMENTS\n");
  if (!playlist.start.empty()) out += UNSCRAMBLE("#EXT-X-START:") + playlist.start + "\n";

  const std::string format = UNSCRAMBLE("#EXTINF:%.6f,\n%s\n");
  const std::string keyOpen = UNSCRAMBLE("#EXT-X-KEY:METHOD=");
  const std::string keyUri = UNSCRAMBLE(",URI=\"");
  const std::string keyIv = UNSCRAMBLE("\",IV=");
  const std::string keyNone = UNSCRAMBLE("#EXT-X-KEY:METHOD=NONE\n");
  const std::string mapOpen = UNSCRAMBLE("#EXT-X-MAP:URI=\"");
  const std::string discontinuity = UNSCRAMBLE("#EXT-X-DISCONTINUITY\n");
  const std::string date = UNSCRAMBLE("#EXT-X-PROGRAM-DATE-TIME:");
  const std::string gap = UNSCRAMBLE("#EXT-X-GAP\n");
  std::optional<KeyState> written;  // clear at the start
  std::shared_ptr<SubFileInfo> writtenMap;
  for (const auto& s : info.segments) {
    const std::optional<KeyState> wanted = isClear(s.key) ? std::nullopt : s.key;
    if (wanted != written) {
      if (wanted) {
        out += keyOpen + wanted->method + keyUri + wanted->file->diskPath();
        out += wanted->iv.empty() ? std::string("\"\n") : keyIv + wanted->iv + "\n";
      } else {
        out += keyNone;
      }
      written = wanted;
    }
    if (s.map && s.map != writtenMap) {
      out += mapOpen + s.map->diskPath() + "\"\n";
      writtenMap = s.map;
    }
    if (s.discontinuity) out += discontinuity;
    if (!s.programDateTime.empty()) out += date + s.programDateTime + "\n";
    if (s.gap) out += gap;
    out += formatEntry(format, readDuration(s.duration), s.file ? s.file->diskPath() : s.gapPath);
  }
  return out + UNSCRAMBLE("#EXT-X-ENDLIST\n");
}

std::string LocalPlaylistWriter::makeLocalMaster(const TaskFileList& info) {
  std::string out = UNSCRAMBLE("#EXTM3U\n");
  if (info.masterVersion) {
    out += UNSCRAMBLE("#EXT-X-VERSION:") + std::to_string(*info.masterVersion) + "\n";
  }
  if (info.masterIndependentSegments) out += UNSCRAMBLE("#EXT-X-INDEPENDENT-SEGMENTS\n");
  const std::string uriName = UNSCRAMBLE("URI");
  const std::string media = UNSCRAMBLE("#EXT-X-MEDIA:");
  const std::string closedCaptions = UNSCRAMBLE("CLOSED-CAPTIONS");
  for (const auto& r : info.renditions) {
    const auto list = hls::AttributeList::parse(r.attributes);
    if (r.playlist) {
      out += media + attributeText(list, uriName, r.localPath) + "\n";
    } else if (r.type == closedCaptions) {
      // Carried in the video: no URI (one written on them names nothing of the copy).
      std::string text;
      for (const auto& a : list.attributes()) {
        if (a.name == uriName) continue;
        if (!text.empty()) text += ",";
        text += a.quoted ? a.name + "=\"" + a.value + "\"" : a.name + "=" + a.value;
      }
      out += media + text + "\n";
    } else if (list.get(uriName)) {
      // The variant's own playlist, named as a rendition too.
      out += media + attributeText(list, uriName, info.localMediaPath) + "\n";
    } else {
      out += media + r.attributes + "\n";
    }
  }
  out += UNSCRAMBLE("#EXT-X-STREAM-INF:") + info.variantAttributes + "\n";
  out += info.localMediaPath + "\n";
  return out;
}

}  // namespace hlsget
