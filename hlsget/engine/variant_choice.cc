/*
 * Decides what a copy takes from a master playlist. chooseVariant() picks one variant by
 * bandwidth, renditionsFor() collects the renditions of the groups this variant names, filtered by
 * the track choice, and variantAttributesFor() uses that result to write an attribute list that
 * fits what was kept. The last two must be given the same variant and track choice, or the
 * attributes may not agree with the renditions.
 */
#include "hlsget/engine/variant_choice.h"

#include <algorithm>
#include <optional>

#include "common/scramble.h"
#include "common/text.h"
#include "hlsget/engine/hls_grammar.h"

namespace hlsget::detail {

namespace {

using Entry = hls::MasterPlaylist::Entry;

// A missing or unreadable value counts as 0, so such a variant fits under a limit of zero or more
// and ranks lowest.
std::int64_t bandwidthOf(const std::string& bandwidth, const Entry& e) {
  auto v = hls::decimalInteger(e.parsed.get(bandwidth).value_or(""));
  return v ? static_cast<std::int64_t>(*v) : 0;
}

}  // namespace

// Takes the highest bandwidth within the limit, or the lowest of all when none fits. With 800000,
// 2000000 and 5000000, a limit of 3000000 gives 2000000 and a limit of 500000 gives 800000. The
// result points into `master`, which must outlive it unchanged.
const Entry* chooseVariant(const hls::MasterPlaylist& master,
                           std::optional<std::int64_t> maxBandwidth) {
  if (master.variants.empty()) return nullptr;
  if (!maxBandwidth) return &master.variants.front();
  const std::string n = UNSCRAMBLE("BANDWIDTH");
  const Entry* best = nullptr;
  const Entry* lowest = nullptr;
  for (const auto& v : master.variants) {
    const std::int64_t b = bandwidthOf(n, v);
    // Both comparisons are strict, so among equal bandwidths the variant listed first wins.
    if (b <= *maxBandwidth && (!best || b > bandwidthOf(n, *best))) best = &v;
    if (!lowest || b < bandwidthOf(n, *lowest)) lowest = &v;
  }
  return best ? best : lowest;
}

std::vector<Rendition> renditionsFor(const hls::MasterPlaylist& master, const Entry& variant,
                                     const TrackChoice& tracks) {
  std::vector<Rendition> renditions;
  const std::string type = UNSCRAMBLE("TYPE");
  const std::string group = UNSCRAMBLE("GROUP-ID");
  const std::string isDefault = UNSCRAMBLE("DEFAULT");
  const std::string language = UNSCRAMBLE("LANGUAGE");
  const std::string yes = UNSCRAMBLE("YES");
  // Must stay alive through the loop below, because `kinds` holds pointers into its lists.
  const TrackChoice choice = tracks.normalized();
  enum class Keep { defaultOnly, all, languages, defaultFirst };
  struct Kind {
    std::string type;
    Keep keep;
    const std::vector<std::string>* languages;
  };
  const Kind kinds[] = {{UNSCRAMBLE("AUDIO"), choice.audio ? Keep::defaultFirst : Keep::defaultOnly,
                         choice.audio ? &*choice.audio : nullptr},
                        {UNSCRAMBLE("VIDEO"), Keep::defaultOnly, nullptr},
                        {UNSCRAMBLE("SUBTITLES"), choice.subtitles ? Keep::languages : Keep::all,
                         choice.subtitles ? &*choice.subtitles : nullptr},
                        {UNSCRAMBLE("CLOSED-CAPTIONS"), Keep::all, nullptr}};
  const std::string closedCaptions = UNSCRAMBLE("CLOSED-CAPTIONS");
  auto matches = [&](const Entry* m, const std::vector<std::string>& ranges) {
    const auto tag = m->parsed.get(language);
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const std::string& r) { return languageMatches(r, tag); });
  };
  for (const auto& kind : kinds) {
    auto wanted = variant.parsed.get(kind.type);
    if (!wanted) continue;
    std::vector<const Entry*> members;
    for (const auto& m : master.media) {
      if (m.parsed.get(type) == kind.type && m.parsed.get(group) == wanted) members.push_back(&m);
    }
    // Reached when the variant names a group that has no entries in the playlist.
    if (members.empty()) continue;
    const Entry* pick = members.front();
    for (const auto* m : members) {
      if (m->parsed.get(isDefault) == yes) {
        pick = m;
        break;
      }
    }
    if (kind.keep == Keep::defaultOnly) {
      members = {pick};
    } else if (kind.keep == Keep::languages) {
      // May leave no members at all; variantAttributesFor() then drops the reference to the group.
      std::erase_if(members, [&](const Entry* m) { return !matches(m, *kind.languages); });
    } else if (kind.keep == Keep::defaultFirst) {
      // With en (the default), fr and de in the playlist, the ranges {"de", "en"} keep en, de;
      // {"fr", "de"} keep fr, de; {"ja"} matches nothing and keeps en. The order of the ranges has
      // no effect.
      std::vector<const Entry*> kept;
      if (matches(pick, *kind.languages)) kept.push_back(pick);
      for (const auto* m : members) {
        if (m != pick && matches(m, *kind.languages)) kept.push_back(m);
      }
      if (kept.empty()) kept.push_back(pick);
      members = std::move(kept);
    }
    for (const auto* m : members) {
      Rendition r;
      r.type = kind.type;
      r.attributes = m->attributes;
      r.uri = m->uri;
      // The variant's own playlist is no rendition of its own; closed captions are carried in
      // the video, and a URI written on them (against the format) is never fetched.
      if (r.uri == variant.uri || kind.type == closedCaptions) r.uri.clear();
      renditions.push_back(std::move(r));
    }
  }
  return renditions;
}

std::string variantAttributesFor(const Entry& variant, const std::vector<Rendition>& renditions,
                                 const TrackChoice& tracks) {
  const std::string subtitles = UNSCRAMBLE("SUBTITLES");
  // Without a subtitle list nothing was filtered out, so the attributes can stay as written.
  if (tracks.normalized().subtitles == std::nullopt || !variant.parsed.get(subtitles)) {
    return variant.attributes;
  }
  for (const auto& r : renditions) {
    // One subtitle rendition left is enough for the group reference to remain valid.
    if (r.type == subtitles) return variant.attributes;
  }
  std::string text;
  for (const auto& a : variant.parsed.attributes()) {
    if (a.name == subtitles) continue;
    if (!text.empty()) text += ",";
    // Puts back the quotes around values that had them. Without its subtitles,
    // BANDWIDTH=800000,SUBTITLES="s" becomes BANDWIDTH=800000.
    text += a.quoted ? a.name + "=\"" + a.value + "\"" : a.name + "=" + a.value;
  }
  return text;
}

}  // namespace hlsget::detail
