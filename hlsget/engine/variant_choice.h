// What a copy takes of a master playlist: the variant, and the renditions that go with it.
//
// Threads: pure functions of their arguments; call them from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hlsget/engine/playlist.h"
#include "hlsget/engine/task_file_list.h"
#include "hlsget/engine/track_choice.h"

namespace hlsget::detail {

// The variant of highest BANDWIDTH not above `maxBandwidth` (when none fits, the one of lowest
// BANDWIDTH); without `maxBandwidth`, the first. None without variants.
const hls::MasterPlaylist::Entry* chooseVariant(const hls::MasterPlaylist& master,
                                                std::optional<std::int64_t> maxBandwidth);

// The renditions that go with `variant`: of the AUDIO group it names those that `tracks` asks
// for (by default the DEFAULT, else the first), the DEFAULT (else the first) of its VIDEO group,
// the SUBTITLES renditions of its group that `tracks` asks for (by default all), and the
// CLOSED-CAPTIONS renditions (carried in the video, so without a file). A rendition whose URI is
// the variant's own playlist gets none. The master's URIs are compared as they are (the loader
// resolves them first).
std::vector<Rendition> renditionsFor(const hls::MasterPlaylist& master,
                                     const hls::MasterPlaylist::Entry& variant,
                                     const TrackChoice& tracks = {});

// The variant's attribute list for the local master: as written, but without SUBTITLES when
// `tracks` left none of its subtitles in `renditions` (a group that no rendition of the master
// names is not allowed).
std::string variantAttributesFor(const hls::MasterPlaylist::Entry& variant,
                                 const std::vector<Rendition>& renditions,
                                 const TrackChoice& tracks);

}  // namespace hlsget::detail
