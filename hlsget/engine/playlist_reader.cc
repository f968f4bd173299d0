/*
 * Turns the text of an HLS playlist into a master or media structure, plus the text to save.
 * PlaylistReader::read finds the start line, has applyVariables replace variable references if the
 * text may hold some, and then picks readMasterPlaylist or a MediaReader by whether a stream tag
 * occurs. MediaReader goes through the lines once: tag methods store state, segment() turns that
 * state into a record, and finish() fills in durations known only at the end. Functions that
 * return std::optional<ReadError> report success with an empty one, and the first error ends the
 * reading.
 */
#include "hlsget/engine/playlist_reader.h"

#include <utility>

#include "common/scramble.h"
#include "common/text.h"
#include "hlsget/engine/playlist_names.h"

namespace hlsget {

namespace {

using Names = detail::PlaylistNames;
using hls::Variables;

ReadError unsupported(std::string what) {
  return ReadError{ReadError::Kind::unsupported, std::move(what)};
}

// "0", "0.0", "-0": a duration of zero as written.
bool isZero(std::string_view text) {
  // At least one '0' is required, so "", "-" and "." are not zero. Any other character, an
  // exponent's 'e' included, makes the answer false.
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
  // Empty when the tag names no format, which applyKeys() treats like the identity format.
  std::optional<std::string> format;
};

// Reads the lines of a media playlist into a MediaPlaylist: one method per tag, each noting what
// its tag says for the segments below it or for the playlist.
class MediaReader {
 public:
  explicit MediaReader(const Names& n) : n_(n), playlist_(std::make_shared<hls::MediaPlaylist>()) {}

  std::optional<ReadError> read(const std::vector<std::string_view>& lines);
  // Moves the playlist out, so call it once and after read() has succeeded; a second call returns
  // null.
  std::shared_ptr<const hls::MediaPlaylist> result() { return std::move(playlist_); }

 private:
  using Result = std::optional<ReadError>;
  using Method = Result (MediaReader::*)(std::string_view value);

  Result tag(const hls::Tag& tag);
  Result segment(std::string_view uri);
  Result applyKeys();
  void finish();

  Result duration(std::string_view value);
  Result byteRange(std::string_view value);
  Result key(std::string_view value);
  Result map(std::string_view value);
  Result discontinuity(std::string_view value);
  Result discontinuitySequence(std::string_view value);
  Result mediaSequence(std::string_view value);
  Result targetDuration(std::string_view value);
  Result version(std::string_view value);
  Result playlistType(std::string_view value);
  Result endList(std::string_view value);
  Result gap(std::string_view value);
  Result programDateTime(std::string_view value);
  Result independentSegments(std::string_view value);
  Result start(std::string_view value);
  Result bitrate(std::string_view value);

  // Kept by reference, and methods_ stores pointers into it: the Names object must outlive the
  // reader.
  const Names& n_;
  std::shared_ptr<hls::MediaPlaylist> playlist_;
  // tag() searches this table in order. The bound must equal the number of rows: with a larger one
  // the spare rows hold null pointers, which tag() would dereference. A new tag needs a row here
  // and a higher bound.
  const std::pair<const std::string*, Method> methods_[16] = {
      {&n_.extinf, &MediaReader::duration},
      {&n_.byteRange, &MediaReader::byteRange},
      {&n_.key, &MediaReader::key},
      {&n_.map, &MediaReader::map},
      {&n_.discontinuity, &MediaReader::discontinuity},
      {&n_.discontinuitySequence, &MediaReader::discontinuitySequence},
      {&n_.mediaSequence, &MediaReader::mediaSequence},
      {&n_.targetDuration, &MediaReader::targetDuration},
      {&n_.version, &MediaReader::version},
      {&n_.playlistType, &MediaReader::playlistType},
      {&n_.endList, &MediaReader::endList},
      {&n_.gap, &MediaReader::gap},
      {&n_.dateTime, &MediaReader::programDateTime},
      {&n_.independent, &MediaReader::independentSegments},
      {&n_.startTag, &MediaReader::start},
      {&n_.bitrate, &MediaReader::bitrate},
  };

  // What applies to the next segment.
  std::vector<KeyTag> pendingKeys_;  // key tags since the last segment
  // Index into playlist_->keys, as map_ is into playlist_->maps. Both stay in force for the
  // following segments until replaced, and are empty before the first such tag.
  std::optional<std::size_t> key_;
  std::optional<std::size_t> map_;
  std::optional<std::string> duration_;
  std::string title_;
  bool discontinuity_ = false;
  bool gap_ = false;
  std::string date_;
  // Unlike the other texts here it is not cleared by segment(): one bitrate tag holds for the
  // segments below it until the next.
  std::string bitrate_;
  std::optional<hls::RangeSpec> range_;
  // What the playlist said so far.
  std::optional<std::uint64_t> previousRangeEnd_;
  // Start of the segment numbering, kept apart from the signed value stored in the playlist.
  std::optional<std::uint64_t> mediaSequenceNumber_;
  std::string currentTarget_;  // the last target duration that is an integer
  std::string lastTarget_;     // the last target duration as written (trimmed)
  // Positions of the segments that had neither a duration nor a target duration above them;
  // finish() fills these in.
  std::vector<std::size_t> withoutDuration_;
  bool firstKeySeen_ = false;
};

std::optional<ReadError> MediaReader::read(const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    if (line.empty()) continue;
    if (line[0] != '#') {
      // A line that does not start with '#' is a URI and completes a segment with the state
      // gathered above it.
      if (auto e = segment(line)) return e;
      continue;
    }
    auto t = hls::tagOf(line, n_.tagPrefix);
    if (!t) continue;  // a comment
    if (auto e = tag(*t)) return e;
  }
  // Has to wait for the last line, since a target duration may stand below the segments that need
  // it.
  finish();
  return std::nullopt;
}

std::optional<ReadError> MediaReader::tag(const hls::Tag& tag) {
  for (const auto& [name, method] : methods_) {
    if (tag.name == *name) return (this->*method)(tag.value);
  }
  return std::nullopt;  // a tag that names nothing a copy needs
}

std::optional<ReadError> MediaReader::segment(std::string_view uri) {
  // Must run before key_ is copied below, or the segment would get the previous key. As only
  // segments and maps settle key tags, tags after the last of these are never judged and cause no
  // error.
  if (auto e = applyKeys()) return e;
  auto& segments = playlist_->segments;
  hls::Segment s;
  s.uri = std::string(uri);
  // The segment is not appended yet, so size() is its position: with a media sequence of 7 the
  // first two segments get 7 and 8.
  s.sequence = mediaSequenceNumber_.value_or(0) + segments.size();
  // A segment without a duration of its own lasts the target duration (the one read so far, else
  // the playlist's).
  s.duration = duration_ ? *duration_ : currentTarget_;
  // Noted before push_back, so the size is the index this segment is about to have.
  if (s.duration.empty()) withoutDuration_.push_back(segments.size());
  s.title = std::move(title_);
  s.discontinuity = discontinuity_;
  s.gap = gap_;
  s.programDateTime = std::move(date_);
  // Copied where title and date are moved, because the next segment needs it again.
  s.bitrate = bitrate_;
  s.key = key_;
  s.map = map_;
  if (range_) {
    // Without an offset the range follows the previous segment's.
    s.range = ByteRange{range_->offset.value_or(previousRangeEnd_.value_or(0)), range_->length};
    // A range of 100 bytes at offset 50 leaves 150 here, so a following range of 200 bytes without
    // an offset covers 150 to 349.
    previousRangeEnd_ = s.range->offset + s.range->length;
  } else {
    // A segment without a range breaks the chain: a later range without an offset starts at 0
    // again.
    previousRangeEnd_.reset();
  }
  segments.push_back(std::move(s));
  // Clears what belongs to one segment alone. key_, map_ and bitrate_ are left, as they apply
  // until changed.
  duration_.reset();
  title_.clear();
  discontinuity_ = false;
  gap_ = false;
  date_.clear();
  range_.reset();
  return std::nullopt;
}

// The key tags read since the last segment decide what applies from here on: the one in the
// identity format (the default), else nothing a copy can use.
std::optional<ReadError> MediaReader::applyKeys() {
  // No key tag since the last call: key_ stays as it is and no entry is added.
  if (pendingKeys_.empty()) return std::nullopt;
  std::optional<KeyTag> chosen;
  std::optional<KeyTag> other;
  for (auto& k : pendingKeys_) {
    // Several tags may describe the same key in different formats, so the whole group is looked at
    // before anything is refused. Within the group the last identity tag wins.
    if (!k.format || *k.format == n_.identity) {
      chosen = std::move(k);
    } else {
      other = std::move(k);
    }
  }
  pendingKeys_.clear();
  // Stays default-constructed when the method is the "none" name. It is appended all the same, so
  // that later segments point at this entry and no longer at the key before it.
  hls::Key applied;
  if (!chosen) {
    // `other` is set here, since the group was not empty and none of it was chosen; its format is
    // set too, because a tag without one would have been chosen.
    if (other->method != n_.none) return unsupported(UNSCRAMBLE("KEYFORMAT=") + *other->format);
  } else if (chosen->method != n_.none) {
    if (chosen->method != n_.aes128) return unsupported(UNSCRAMBLE("METHOD=") + chosen->method);
    if (chosen->uri.empty()) return unsupported(UNSCRAMBLE("METHOD=AES-128 without URI"));
    // A missing IV is accepted and passed on empty; one that is given has to read as 128 bits.
    if (!chosen->iv.empty() && !hls::iv128(chosen->iv)) {
      return unsupported(UNSCRAMBLE("IV=") + chosen->iv);
    }
    applied = hls::Key{hls::KeyMethod::aes128, std::move(chosen->uri), std::move(chosen->iv)};
  }
  playlist_->keys.push_back(std::move(applied));
  key_ = playlist_->keys.size() - 1;
  return std::nullopt;
}

void MediaReader::finish() {
  // Judged by the last target duration tag alone. If "6" follows the segments they get "6"; if the
  // last tag is no integer they get the fixed fallback, even when an earlier tag was one.
  const std::string& fallback =
      hls::decimalInteger(lastTarget_) ? lastTarget_ : n_.fallbackDuration;
  for (std::size_t at : withoutDuration_) playlist_->segments[at].duration = fallback;
}

std::optional<ReadError> MediaReader::duration(std::string_view value) {
  // "4.0,Intro" gives the duration "4.0" and the title "Intro". Without a comma, npos makes substr
  // take the whole value and the title is empty.
  const std::size_t comma = value.find(',');
  duration_ = std::string(text::trimmed(value.substr(0, comma)));
  // A duration that is not a number is none: the segment lasts the target duration.
  const auto number = hls::decimalFloat(*duration_);
  // "0.0" is kept as a zero that was meant. Text that yields no number, or yields zero without
  // being written as one, is dropped.
  if ((!number || *number == 0) && !isZero(*duration_)) duration_.reset();
  title_ = comma == std::string_view::npos ? std::string() : std::string(value.substr(comma + 1));
  return std::nullopt;
}

std::optional<ReadError> MediaReader::byteRange(std::string_view value) {
  // A value that cannot be read leaves range_ empty, which also discards a range set by an earlier
  // tag for the same segment.
  range_ = hls::byteRangeSpec(value);
  return std::nullopt;
}

std::optional<ReadError> MediaReader::key(std::string_view value) {
  auto a = hls::AttributeList::parse(value);
  KeyTag k;
  k.method = a.get(n_.method).value_or(std::string());
  k.uri = a.get(n_.uri).value_or(std::string());
  k.iv = a.get(n_.iv).value_or(std::string());
  k.format = a.get(n_.keyFormat);
  // Recorded as written, whatever its method or format, and before applyKeys() decides whether it
  // can be used.
  if (!firstKeySeen_) {
    firstKeySeen_ = true;
    playlist_->firstKey = hls::KeyAttributes{k.method, k.uri, k.iv};
  }
  // Only queued: the choice waits until the next segment or map shows that the group of tags is
  // complete.
  pendingKeys_.push_back(std::move(k));
  return std::nullopt;
}

std::optional<ReadError> MediaReader::map(std::string_view value) {
  // A map takes the key whose tags stand above it. With key A, a map, key B and a segment, the map
  // gets A and the segment B; without this call both tags would form one group.
  if (auto e = applyKeys()) return e;
  auto a = hls::AttributeList::parse(value);
  hls::Map m;
  m.uri = a.get(n_.uri).value_or(std::string());
  if (auto spec = a.get(n_.mapRange)) {
    // A map's range without an offset starts at 0 and takes no part in the chain of segment
    // ranges. An unreadable range leaves the map without one.
    if (auto r = hls::byteRangeSpec(*spec)) m.range = ByteRange{r->offset.value_or(0), r->length};
  }
  m.key = key_;
  // Keeps the map's place among the segments, which the separate list of maps would otherwise
  // lose.
  m.segmentsBefore = playlist_->segments.size();
  playlist_->maps.push_back(std::move(m));
  map_ = playlist_->maps.size() - 1;
  return std::nullopt;
}

std::optional<ReadError> MediaReader::discontinuity(std::string_view) {
  discontinuity_ = true;
  return std::nullopt;
}

std::optional<ReadError> MediaReader::discontinuitySequence(std::string_view value) {
  playlist_->discontinuitySequence = hls::signedInteger(text::trimmed(value));
  return std::nullopt;
}

std::optional<ReadError> MediaReader::mediaSequence(std::string_view value) {
  playlist_->mediaSequence = hls::signedInteger(text::trimmed(value));
  // If decimalInteger does not accept the value, segments read from here on count from 0.
  mediaSequenceNumber_ = hls::decimalInteger(value);
  return std::nullopt;
}

std::optional<ReadError> MediaReader::targetDuration(std::string_view value) {
  lastTarget_ = std::string(text::trimmed(value));
  playlist_->targetDuration = hls::signedInteger(lastTarget_);
  // An unreadable value does not replace the current target, so segments below it go on using the
  // earlier one; lastTarget_ still records it for finish().
  if (hls::decimalInteger(lastTarget_)) currentTarget_ = lastTarget_;
  return std::nullopt;
}

std::optional<ReadError> MediaReader::version(std::string_view value) {
  playlist_->version = hls::signedInteger(text::trimmed(value));
  return std::nullopt;
}

std::optional<ReadError> MediaReader::playlistType(std::string_view value) {
  playlist_->playlistType = std::string(text::trimmed(value));
  return std::nullopt;
}

std::optional<ReadError> MediaReader::endList(std::string_view) {
  playlist_->endList = true;
  return std::nullopt;
}

std::optional<ReadError> MediaReader::gap(std::string_view) {
  gap_ = true;
  return std::nullopt;
}

std::optional<ReadError> MediaReader::programDateTime(std::string_view value) {
  date_ = std::string(value);
  return std::nullopt;
}

std::optional<ReadError> MediaReader::independentSegments(std::string_view) {
  playlist_->independentSegments = true;
  return std::nullopt;
}

std::optional<ReadError> MediaReader::start(std::string_view value) {
  playlist_->start = std::string(value);
  return std::nullopt;
}

std::optional<ReadError> MediaReader::bitrate(std::string_view value) {
  bitrate_ = std::string(value);
  return std::nullopt;
}

bool isMasterPlaylist(const Names& n, const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    if (line.empty() || line[0] != '#') continue;
    auto tag = hls::tagOf(line, n.tagPrefix);
    // One stream tag at any place makes the whole text a master playlist, so the media reader is
    // not run on such a text.
    if (tag && tag->name == n.streamInf) return true;
  }
  return false;
}

std::shared_ptr<const hls::MasterPlaylist> readMasterPlaylist(
    const Names& n, const std::vector<std::string_view>& lines) {
  using Entry = hls::MasterPlaylist::Entry;
  auto master = std::make_shared<hls::MasterPlaylist>();
  // Attributes of a stream tag waiting for their URI line. A second stream tag before that line
  // replaces the first.
  std::optional<std::string> pendingVariant;
  for (std::string_view line : lines) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      auto tag = hls::tagOf(line, n.tagPrefix);
      if (!tag) continue;
      if (tag->name == n.streamInf) {
        pendingVariant = std::string(tag->value);
      } else if (tag->name == n.media) {
        Entry e;
        e.attributes = std::string(tag->value);
        e.parsed = hls::AttributeList::parse(tag->value);
        if (auto uri = e.parsed.get(n.uri)) e.uri = std::move(*uri);
        master->media.push_back(std::move(e));
      } else if (tag->name == n.version) {
        master->version = hls::signedInteger(text::trimmed(tag->value));
      } else if (tag->name == n.independent) {
        master->independentSegments = true;
      }
      continue;
    }
    if (!pendingVariant) continue;  // a URI line that no EXT-X-STREAM-INF announced
    Entry e;
    e.attributes = std::move(*pendingVariant);
    // Parsed from the entry's own copy, because the line above has moved the text out of
    // pendingVariant.
    e.parsed = hls::AttributeList::parse(e.attributes);
    e.uri = std::string(line);
    master->variants.push_back(std::move(e));
    // Needed after the move: a moved-from optional still counts as set, and the next URI line
    // would become a variant with leftover attributes.
    pendingVariant.reset();
  }
  return master;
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
std::optional<std::string> substitute(std::string_view text, const Variables& variables,
                                      std::string& undefined) {
  std::string out;
  out.reserve(text.size());
  // Everything before `at` is already in `out`. For "a{$X}b" with X = "1", open is 1 and close is
  // 4; "a" and "1" are appended, `at` becomes 5, and the tail "b" follows after the loop. Inserted
  // values are not searched again, so a reference inside a value stays as text.
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find("{$", at);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open + 2);
    out.append(text.substr(at, open - at));
    // An opening without a closing brace is no reference; the rest is kept from the brace on.
    if (close == std::string_view::npos) {
      at = open;
      break;
    }
    const std::string_view name = text.substr(open + 2, close - open - 2);
    if (!isVariableName(name)) {  // not a reference: kept as written
      out.append("{$");
      // Continues right after the "{$" and not after the '}', so that in "{$a {$X}" the inner
      // reference is still found.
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
std::optional<std::string> substituteQuoted(std::string_view line, const Variables& variables,
                                            std::string& undefined) {
  std::string out;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t open = line.find('"', at);
    if (open == std::string_view::npos) break;
    const std::size_t close = line.find('"', open + 1);
    if (close == std::string_view::npos) break;
    // Copies up to and including the opening quote. Text outside quotes is never substituted, and
    // a last quote without a partner stays in the tail.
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
  // Without a '#', find returns npos and the whole query is kept.
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // The first match wins, and nothing is percent-decoded. A parameter without '=' has an empty
    // value, which differs from not being present.
    if (pair.substr(0, eq) == name)
      return std::string(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Reads the EXT-X-DEFINE tags of the text after its start line (`from`, an offset in `source`)
// and replaces the references: the text to read and save, or the error.
std::optional<ReadError> applyVariables(const Names& n, std::string_view baseAddress,
                                        const std::string& source, std::size_t from,
                                        const Variables* imported, Variables& variables,
                                        std::string& out) {
  const std::string& define = n.define;
  const std::string nameAttr = UNSCRAMBLE("NAME");
  const std::string valueAttr = UNSCRAMBLE("VALUE");
  const std::string importAttr = UNSCRAMBLE("IMPORT");
  const std::string queryAttr = UNSCRAMBLE("QUERYPARAM");
  // The start line and whatever precedes it are copied unchanged; read() relies on this when it
  // reuses the start line's index.
  out.assign(source, 0, from);
  std::string undefined;
  auto refused = [](const std::string& what) { return unsupported("EXT-X-DEFINE: " + what); };
  std::size_t at = from;
  while (at < source.size()) {
    std::size_t end = source.find('\n', at);
    const std::size_t next = end == std::string::npos ? source.size() : end + 1;
    // The line with its ending. The ending is split off below, so "a\r\n" becomes "a" and "\r\n",
    // and a rewritten line gets back the ending it had.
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
        // The first attribute present decides, in the order NAME, IMPORT, QUERYPARAM.
        if (auto v = a.get(nameAttr)) {
          name = *v;
          auto given = a.get(valueAttr);
          if (!given) return refused(UNSCRAMBLE("NAME without VALUE: ") + name);
          value = *given;
        } else if (auto i = a.get(importAttr)) {
          name = *i;
          // The default-constructed iterator must not be compared; the test for a null `imported`
          // comes first in the condition below and prevents that.
          const auto it = imported ? imported->find(name) : Variables::const_iterator();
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
        // Checked for all three kinds at once. substitute() recognizes no other names, so such a
        // variable could never be referred to.
        if (!isVariableName(name)) return refused(UNSCRAMBLE("the name ") + name);
        // emplace leaves an existing entry alone and reports false, which turns a second
        // definition into an error.
        if (!variables.emplace(name, value).second)
          return refused(UNSCRAMBLE("defined twice: ") + name);
        continue;  // the copy names the values, not the variables
      }
      // A segment's title is no attribute list: it is kept as written.
      if (tag->name == n.extinf) {
        out.append(raw);
        continue;
      }
      auto replaced = substituteQuoted(content, variables, undefined);
      // Definitions count only from their own line on: a reference above its EXT-X-DEFINE is
      // undefined and refused.
      if (!replaced) return refused(UNSCRAMBLE("undefined variable ") + undefined);
      out.append(*replaced).append(ending);
      continue;
    }
    // On a URI line references are replaced everywhere, not just inside quotes.
    auto replaced = substitute(content, variables, undefined);
    if (!replaced) return refused(UNSCRAMBLE("undefined variable ") + undefined);
    out.append(*replaced).append(ending);
  }
  return std::nullopt;
}

}  // namespace

bool PlaylistReader::isMaster(const std::vector<std::string_view>& lines) {
  return isMasterPlaylist(Names(), lines);
}

std::shared_ptr<const hls::MasterPlaylist> PlaylistReader::readMaster(
    const std::vector<std::string_view>& lines) {
  return readMasterPlaylist(Names(), lines);
}

PlaylistReading PlaylistReader::read(const std::string& given, std::string_view baseAddress,
                                     const Variables* imported) {
  PlaylistReading out;
  const Names n;
  // Points at the text in use, first the given one. The views in `all` refer into it and must be
  // rebuilt whenever it changes.
  const std::string* text = &given;
  std::vector<std::string_view> all = hls::lines(*text);
  std::size_t first = 0;
  const std::string startLine = "#" + n.start;
  for (; first < all.size(); ++first) {
    std::string_view l = all[first];
    // A UTF-8 byte order mark is skipped for the comparison only; it stays in the text that is
    // saved.
    if (l.size() >= 3 && l.substr(0, 3) == "\xEF\xBB\xBF") l.remove_prefix(3);
    // Only the beginning is compared, so more text after the tag is accepted, and lines above the
    // start line are ignored.
    if (l.substr(0, startLine.size()) == startLine) break;
  }
  if (first == all.size()) {
    out.error = ReadError{ReadError::Kind::notAPlaylist, {}};
    return out;
  }
  // Variables: the text is read (and saved) with their references replaced.
  std::string substituted;
  // A text with neither a definition nor "{$" skips the rewriting and is saved exactly as given.
  if (given.find(n.define) != std::string::npos || given.find("{$") != std::string::npos) {
    // The view points into `given`, so the pointer difference is the line's offset. With
    // "#EXTM3U\n" at the top this is 0 + 7, the newline is found at 7, and the rewriting starts at
    // 8.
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
    // The old views still refer to `given`. `first` remains right, because applyVariables copied
    // everything through the start line unchanged.
    all = hls::lines(*text);
  }
  const std::vector<std::string_view> body(all.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                                           all.end());
  if (isMasterPlaylist(n, body)) {
    out.master = readMasterPlaylist(n, body);
  } else {
    MediaReader reader(n);
    if (auto error = reader.read(body)) {
      // On an error neither `media` nor `text` is filled, so check `error` before using them.
      out.error = std::move(error);
      return out;
    }
    out.media = reader.result();
  }
  out.text = *text;
  return out;
}

}  // namespace hlsget
