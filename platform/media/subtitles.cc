/*
 * Turns HLS playlists and WebVTT text into timed cues and answers which of them show at a given
 * moment. A master playlist yields the URI of one rendition, that rendition's playlist yields
 * segment URIs, and each segment's text becomes cues with an optional map offset. SubtitleTrack
 * then shifts those cues onto one timeline and keeps them sorted by start, so a lookup can find
 * its candidates by binary search. Malformed input gives empty results or defaults, not
 * exceptions. Segments must be added in playlist order, since the first map seen fixes the zero
 * point for the rest.
 */
#include "platform/media/subtitles.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

namespace platform {
namespace {

// The lines of a text, whatever its line ends (CRLF, LF, CR).
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      // Steps over the LF of a CRLF pair, which would otherwise end a second, empty line;
      // parseWebVtt would take that for the end of a header or cue.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// substr clamps to the length of s, so a text shorter than the prefix compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// A missing attribute counts as not equal, so a rendition without DEFAULT or FORCED is unmarked.
bool attributeIs(std::string_view list, std::string_view name, std::string_view want) {
  auto v = hlsAttribute(list, name);
  return v && *v == want;
}

// Exactly `n` decimal digits at the front of `s`, consumed.
std::optional<int64_t> digits(std::string_view& s, size_t n) {
  if (s.size() < n) return std::nullopt;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return v;
}

// A WebVTT timestamp at the front of `s` ([hours:]mm:ss.ttt, hours of 2 to 9 digits), consumed.
std::optional<double> timestamp(std::string_view& s) {
  size_t lead = 0;
  while (lead < s.size() && s[lead] >= '0' && s[lead] <= '9') ++lead;
  // The limit of nine digits keeps the hours well inside int64_t.
  if (lead < 2 || lead > 9) return std::nullopt;
  int64_t hours = 0;
  std::string_view rest = s;
  // Two leading digits can be hours or minutes, and only a second colon tells them apart:
  // 00:05.000 has a dot at index 5 and is read as mm:ss, while 01:02:03.004 has a colon there and
  // gives 3600 + 120 + 3.004 = 3723.004 seconds.
  if (lead > 2 || (rest.size() > 5 && rest[2] == ':' && rest[5] == ':')) {
    hours = *digits(rest, lead);
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);
  }
  const auto minutes = digits(rest, 2);
  if (!minutes || rest.empty() || rest.front() != ':') return std::nullopt;
  rest.remove_prefix(1);
  const auto seconds = digits(rest, 2);
  if (!seconds || rest.empty() || rest.front() != '.') return std::nullopt;
  rest.remove_prefix(1);
  const auto millis = digits(rest, 3);
  if (!millis || *minutes > 59 || *seconds > 59) return std::nullopt;
  // The caller's view moves only once the whole timestamp is accepted; after a failure it is
  // unchanged.
  s = rest;
  return double(hours) * 3600 + double(*minutes) * 60 + double(*seconds) + double(*millis) / 1000;
}

// "start --> end [settings]": the two times.
std::optional<std::pair<double, double>> timingLine(std::string_view line) {
  auto start = timestamp(line);
  if (!start) return std::nullopt;
  line = trim(line);
  if (!startsWith(line, "-->")) return std::nullopt;
  line = trim(line.substr(3));
  auto end = timestamp(line);
  if (!end) return std::nullopt;
  // Settings must be set off by white space. This also rejects an end time with a fourth fraction
  // digit, since timestamp() takes exactly three and leaves the rest.
  if (!line.empty() && line.front() != ' ' && line.front() != '\t') return std::nullopt;
  return std::make_pair(*start, *end);
}

// X-TIMESTAMP-MAP=MPEGTS:m,LOCAL:l (either order): m / 90000 - l.
std::optional<double> timestampMap(std::string_view value) {
  std::optional<int64_t> mpegts;
  std::optional<double> local;
  // Parts with another name are skipped, but a malformed MPEGTS or LOCAL discards the whole map.
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view part = trim(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (startsWith(part, "MPEGTS:")) {
      part.remove_prefix(7);
      int64_t v = 0;
      auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
      // from_chars accepts a minus sign and stops quietly at the first non-digit, hence the checks
      // on the sign and on where it stopped.
      if (ec != std::errc() || ptr != part.data() + part.size() || v < 0) return std::nullopt;
      mpegts = v;
    } else if (startsWith(part, "LOCAL:")) {
      part.remove_prefix(6);
      local = timestamp(part);
      if (!local || !part.empty()) return std::nullopt;
    }
  }
  if (!mpegts || !local) return std::nullopt;
  return double(*mpegts) / 90000.0 - *local;
}

// A cue's text without its markup: tags (<b>, <c.x>, <00:01.000>) removed, character
// references of the WebVTT set decoded.
std::string plainText(std::string_view text) {
  std::string out;
  // One pass that never rereads its output, so a decoded character cannot begin another reference:
  // &amp;lt; comes out as &lt; and stays so.
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '<') {
      const size_t close = text.find('>', i);
      i = close == std::string_view::npos ? text.size() : close + 1;
      continue;
    }
    if (c == '&') {
      static const std::pair<std::string_view, std::string_view> kRefs[] = {
          {"&amp;", "&"},      {"&lt;", "<"},       {"&gt;", ">"},    {"&nbsp;", "\u00a0"},
          {"&lrm;", "\u200e"}, {"&rlm;", "\u200f"}, {"&quot;", "\""}, {"&apos;", "'"},
      };
      bool matched = false;
      for (const auto& [ref, value] : kRefs) {
        if (startsWith(text.substr(i), ref)) {
          out += value;
          i += ref.size();
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// A decoded character of a cue's text, escaped for Pango markup.
void appendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
}

// A cue's text as Pango markup: its bold, italic and underline spans as <b>, <i> and <u>, well
// nested (a span closed out of order closes the spans opened inside it), every other tag (class,
// voice, language, ruby, timestamps) dropped with its text kept, and every character of the text
// itself escaped, so that nothing the cue says can become markup.
std::string cueMarkup(std::string_view text) {
  std::string out;
  std::vector<char> open;  // 'b', 'i' or 'u', outermost first
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '<') {
      const size_t close = text.find('>', i);
      if (close == std::string_view::npos) break;  // as the plain text: the rest is no text
      std::string_view tag = text.substr(i + 1, close - i - 1);
      i = close + 1;
      const bool closing = !tag.empty() && tag.front() == '/';
      if (closing) tag.remove_prefix(1);
      // The name ends at a class dot or at white space, so b.red counts as b.
      const size_t nameEnd = tag.find_first_of(" \t.");
      const std::string_view name = tag.substr(0, nameEnd);
      if (name.size() != 1 || (name[0] != 'b' && name[0] != 'i' && name[0] != 'u')) continue;
      const char kind = name[0];
      if (!closing) {
        open.push_back(kind);
        out += std::string("<") + kind + ">";
        continue;
      }
      const auto at = std::find(open.rbegin(), open.rend(), kind);
      if (at == open.rend()) continue;  // nothing of that kind is open
      // Index of the innermost open span of this kind. With b and i open, a closing b gives keep =
      // 0: the loop writes the ends of i and b, and i is then opened again for the text that
      // follows.
      const size_t keep = size_t(open.rend() - at) - 1;
      for (size_t k = open.size(); k > keep; --k) out += std::string("</") + open[k - 1] + ">";
      // Copied before the resize below, which drops these entries.
      std::vector<char> reopen(open.begin() + std::ptrdiff_t(keep) + 1, open.end());
      open.resize(keep);
      for (char r : reopen) {
        open.push_back(r);
        out += std::string("<") + r + ">";
      }
      continue;
    }
    size_t end = text.find('<', i);
    if (end == std::string_view::npos) end = text.size();
    // Decoding comes before escaping, so a reference for an angle bracket ends up escaped once,
    // and a bare ampersand is escaped too.
    appendEscaped(out, plainText(text.substr(i, end - i)));
    i = end;
  }
  // Closes what is still open, innermost first, also after the break above; Pango refuses markup
  // with unclosed elements.
  for (size_t k = open.size(); k > 0; --k) out += std::string("</") + open[k - 1] + ">";
  return out;
}

}  // namespace

// Walks the list pair by pair, so text inside a quoted value cannot pass for an attribute. The
// first match wins, an empty value is returned as an empty view, and the result points into
// `list`, which must outlive it.
std::optional<std::string_view> hlsAttribute(std::string_view list, std::string_view name) {
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == ',')) ++i;
    const size_t eq = list.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = trim(list.substr(i, eq - i));
    size_t v = eq + 1;
    std::string_view value;
    if (v < list.size() && list[v] == '"') {
      const size_t close = list.find('"', v + 1);
      if (close == std::string_view::npos) return std::nullopt;  // unterminated: the list ends
      value = list.substr(v + 1, close - v - 1);
      i = close + 1;
    } else {
      const size_t comma = list.find(',', v);
      value = trim(list.substr(v, comma == std::string_view::npos ? comma : comma - v));
      i = comma == std::string_view::npos ? list.size() : comma;
    }
    if (key == name) return value;
  }
  return std::nullopt;
}

// The scan goes on after a target duration is found, because an end marker further down still
// makes the playlist complete.
std::optional<double> livePlaylistReload(std::string_view mediaPlaylist) {
  double target = 0;
  for (std::string_view line : splitLines(mediaPlaylist)) {
    line = trim(line);
    if (startsWith(line, "#EXT-X-ENDLIST")) return std::nullopt;
    if (startsWith(line, "#EXT-X-PLAYLIST-TYPE:VOD")) return std::nullopt;
    if (startsWith(line, "#EXT-X-TARGETDURATION:")) {
      std::string_view v = trim(line.substr(22));
      int64_t seconds = 0;
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
      // A zero, negative, overflowing or unreadable duration leaves `target` as it was.
      if (ec == std::errc() && seconds > 0) target = double(std::min<int64_t>(seconds, 60));
    }
  }
  // Without a target duration the reload waits as for a common one.
  return target > 0 ? target : 6.0;
}

std::optional<std::string> chooseSubtitlesRendition(std::string_view masterPlaylist) {
  struct Rendition {
    std::string_view group, uri;
    bool isDefault, forced;
  };
  std::vector<Rendition> renditions;
  std::optional<std::string_view> group;  // of the first variant that names one
  for (std::string_view line : splitLines(masterPlaylist)) {
    line = trim(line);
    if (startsWith(line, "#EXT-X-MEDIA:")) {
      const std::string_view list = line.substr(13);
      if (!attributeIs(list, "TYPE", "SUBTITLES")) continue;
      auto uri = hlsAttribute(list, "URI");
      if (!uri || uri->empty()) continue;
      renditions.push_back({hlsAttribute(list, "GROUP-ID").value_or(""), *uri,
                            attributeIs(list, "DEFAULT", "YES"),
                            attributeIs(list, "FORCED", "YES")});
    } else if (!group && startsWith(line, "#EXT-X-STREAM-INF:")) {
      // A variant without SUBTITLES leaves the group unset, so the next variant is asked.
      group = hlsAttribute(line.substr(18), "SUBTITLES");
    }
  }
  auto inGroup = [&](const Rendition& r) { return !group || r.group == *group; };
  // The marks form the outer loop, so a late default still beats an earlier forced rendition. The
  // unary plus turns both lambdas into function pointers of one type, as the list needs.
  for (bool (*marked)(const Rendition&) : {+[](const Rendition& r) { return r.isDefault; },
                                           +[](const Rendition& r) { return r.forced; }}) {
    for (const Rendition& r : renditions) {
      if (inGroup(r) && marked(r)) return std::string(r.uri);
    }
  }
  return std::nullopt;
}

std::vector<std::string> playlistSegmentURIs(std::string_view mediaPlaylist) {
  std::vector<std::string> uris;
  for (std::string_view line : splitLines(mediaPlaylist)) {
    line = trim(line);
    if (!line.empty() && line.front() != '#') uris.emplace_back(line);
  }
  return uris;
}

WebVttSegment parseWebVtt(std::string_view text) {
  WebVttSegment out;
  if (startsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!startsWith(text, "WEBVTT")) return out;
  if (text.size() > 6 && text[6] != ' ' && text[6] != '\t' && text[6] != '\n' && text[6] != '\r') {
    return out;
  }
  const std::vector<std::string_view> lines = splitLines(text);
  size_t i = 1;
  // The header: up to the first blank line.
  for (; i < lines.size() && !trim(lines[i]).empty(); ++i) {
    const std::string_view line = trim(lines[i]);
    if (startsWith(line, "X-TIMESTAMP-MAP=")) out.mapOffset = timestampMap(line.substr(16));
  }
  while (i < lines.size()) {
    while (i < lines.size() && trim(lines[i]).empty()) ++i;
    if (i >= lines.size()) break;
    // A block: an optional identifier, then the timing line; blocks without one (NOTE, STYLE,
    // REGION) are skipped.
    auto timing = timingLine(trim(lines[i]));
    // A line with an arrow in it is no identifier, so a broken timing line does not make the next
    // line a candidate.
    if (!timing && i + 1 < lines.size() && lines[i].find("-->") == std::string_view::npos) {
      timing = timingLine(trim(lines[i + 1]));
      if (timing) ++i;
    }
    // Steps past the timing line or, in a block without one, past its first line; the loop below
    // then consumes the rest of the block in both cases.
    ++i;
    std::string raw;
    for (; i < lines.size() && !trim(lines[i]).empty(); ++i) {
      if (!raw.empty()) raw += '\n';
      raw += lines[i];
    }
    std::string body = plainText(raw);
    // Cues with reversed or equal times, or with nothing but tags as text, end here, so a returned
    // cue has end > start and a text.
    if (timing && timing->second > timing->first && !body.empty()) {
      out.cues.push_back({timing->first, timing->second, std::move(body), cueMarkup(raw)});
    }
  }
  return out;
}

void SubtitleTrack::addSegment(const WebVttSegment& segment) {
  std::lock_guard lock(mutex_);
  double shift = 0;
  if (segment.mapOffset) {
    if (!baseOffset_) baseOffset_ = segment.mapOffset;
    // With MPEGTS 126000 in the first map and 1026000 in a later one (LOCAL zero in both), the
    // offsets are 1.4 and 11.4, and the later cues move by 10 seconds.
    shift = *segment.mapOffset - *baseOffset_;
  }
  for (const SubtitleCue& c : segment.cues) {
    SubtitleCue placed{c.start + shift, c.end + shift, c.text, c.markup};
    // A NaN start would break the ordering that the binary searches rely on.
    if (!std::isfinite(placed.start) || !std::isfinite(placed.end)) continue;
    auto at = std::lower_bound(cues_.begin(), cues_.end(), placed.start,
                               [](const SubtitleCue& a, double s) { return a.start < s; });
    bool repeated = false;
    // Cues with equal starts lie side by side from `at` on, so a repeat can only be in this run.
    for (auto it = at; it != cues_.end() && it->start == placed.start; ++it) {
      if (it->end == placed.end && it->text == placed.text) {
        repeated = true;
        break;
      }
    }
    if (repeated) continue;
    // Must cover every stored cue: joinedAt looks back no further than this, and a value too small
    // would hide long cues.
    longestCue_ = std::max(longestCue_, placed.end - placed.start);
    cues_.insert(at, std::move(placed));
  }
}

std::string SubtitleTrack::textAt(double seconds) const {
  return joinedAt(seconds, &SubtitleCue::text);
}

std::string SubtitleTrack::markupAt(double seconds) const {
  return joinedAt(seconds, &SubtitleCue::markup);
}

std::string SubtitleTrack::joinedAt(double seconds, std::string SubtitleCue::*field) const {
  std::lock_guard lock(mutex_);
  // The first cue that starts after `seconds`; one starting exactly then is still included.
  auto end = std::upper_bound(cues_.begin(), cues_.end(), seconds,
                              [](double s, const SubtitleCue& c) { return s < c.start; });
  // With a longest cue of 3 seconds, a lookup at 10.5 begins at the first start not below 7.5.
  auto begin = std::lower_bound(cues_.begin(), end, seconds - longestCue_,
                                [](const SubtitleCue& c, double s) { return c.start < s; });
  std::string text;
  for (auto it = begin; it != end; ++it) {
    // The end is exclusive, so of two cues that meet at one time only the later shows.
    if (it->end <= seconds) continue;
    if (!text.empty()) text += '\n';
    text += (*it).*field;
  }
  return text;
}

void SubtitleTrack::clear() {
  std::lock_guard lock(mutex_);
  cues_.clear();
  // The next segment with a map sets a new zero point; keeping the old one would shift another
  // rendition's cues against the wrong base.
  baseOffset_.reset();
  longestCue_ = 0;
}

size_t SubtitleTrack::cueCount() const {
  std::lock_guard lock(mutex_);
  return cues_.size();
}

}  // namespace platform
