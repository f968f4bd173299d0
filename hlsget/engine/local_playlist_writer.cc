#include "hlsget/engine/local_playlist_writer.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "common/scramble.h"

namespace hlsget {

bool LocalPlaylistWriter::readInteger(const std::string& text, long long& out) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // One optional sign, then digits only; from_chars takes the '-' itself.
  const char* digits = (begin != end && (*begin == '+' || *begin == '-')) ? begin + 1 : begin;
  if (digits == end) return false;
  for (const char* p = digits; p != end; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  if (*begin == '+') ++begin;
  long long value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value, 10);
  if (ec != std::errc() || ptr != end) return false;
  out = value;
  return true;
}

double LocalPlaylistWriter::readDuration(const std::string& text) {
  if (text.empty()) return 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (*begin == '+') ++begin;
  if (begin == end || *begin == '+') return 0;
  double value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return 0;
  return value;
}

namespace {

std::string formatEntry(const std::string& format, double duration, const std::string& path) {
  // The format has one floating-point conversion and one text conversion, in that order.
  int needed = std::snprintf(nullptr, 0, format.c_str(), duration, path.c_str());
  if (needed <= 0) return {};
  std::string out(static_cast<std::size_t>(needed) + 1, '\0');
  std::snprintf(out.data(), out.size(), format.c_str(), duration, path.c_str());
  out.resize(static_cast<std::size_t>(needed));
  return out;
}

}  // namespace

std::string LocalPlaylistWriter::makeLocalPlaylist(const PlusFileInfo& info) {
  std::string header = UNSCRAMBLE("#EXTM3U\n");
  long long value = 0;
  if (readInteger(info.version, value)) {
    header += UNSCRAMBLE("#EXT-X-VERSION:") + std::to_string(value) + "\n";
  }
  if (readInteger(info.targetduration, value)) {
    header += UNSCRAMBLE("#EXT-X-TARGETDURATION:") + std::to_string(value) + "\n";
  }
  if (!info.playListType.empty()) {
    header += UNSCRAMBLE("#EXT-X-PLAYLIST-TYPE:") + info.playListType + "\n";
  }
  if (readInteger(info.mediaSequence, value)) {
    header += UNSCRAMBLE("#EXT-X-MEDIA-SEQUENCE:") + std::to_string(value) + "\n";
  }

  std::string key;
  for (const auto& entry : info.fileInfos) {
    if (!entry || entry->index != -1) continue;
    key = UNSCRAMBLE("#EXT-X-KEY:METHOD=") + info.keyMethod + UNSCRAMBLE(",URI=\"") +
          entry->diskPath();
    if (info.keyIv.empty()) {
      key += "\"\n";
    } else {
      key += UNSCRAMBLE("\",IV=") + info.keyIv + "\n";
    }
  }

  std::string entries;
  const std::string format = UNSCRAMBLE("#EXTINF:%.6f,\n%s\n");
  const std::string discontinuity = UNSCRAMBLE("#EXT-X-DISCONTINUITY\n");
  for (const auto& entry : info.fileInfos) {
    if (!entry || entry->index == -1) continue;
    // The discontinuity stands where the source playlist had it: between the previous segment
    // and this one.
    if (entry->hasDiscontiunity) entries += discontinuity;
    entries += formatEntry(format, readDuration(entry->duration), entry->diskPath());
  }

  return header + key + entries + UNSCRAMBLE("#EXT-X-ENDLIST\n");
}

}  // namespace hlsget
