// Turns the address of an HLS playlist into the task's file list (task_file_list.h): downloads it
// with the task's headers (request_headers.h), reads it (PlaylistReader, playlist_reader.h), and
// for a master playlist loads the chosen variant (the first, or the one of highest BANDWIDTH not
// above maxBandwidth), at most kMaxVariantDepth levels deep, and the renditions that go with it:
// by default the DEFAULT (else the first) rendition of each AUDIO and VIDEO group the variant
// names and every SUBTITLES rendition of its group; LoadOptions::tracks chooses other audio
// languages and subtitles (track_choice.h). Every address is resolved against the final address
// of the playlist that writes it (RFC 3986). The variant's playlist text is saved at the task's
// playlist path, and the file list goes to the caller.
//
// Threads: stateless; several tasks may load playlists at the same time. loadPlaylist returns at
// once; its completion runs exactly once: at once on the caller's thread when `url` is not an
// address, otherwise on the delivery queue of the URL session that loads it (LoadOptions).
// parsePlaylist runs on the caller's thread and calls the completion there, unless it follows a
// variant. parseText is a pure function.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hlsget/engine/cancellation.h"
#include "hlsget/engine/playlist.h"
#include "hlsget/engine/task_file_list.h"
#include "hlsget/engine/track_choice.h"
#include "platform/net/url/url_error.h"

namespace platform {
class UrlSession;
}

namespace hlsget {

class PlaylistLoader {
 public:
  // Exactly one of the two is present.
  using Completion = std::function<void(const std::optional<platform::UrlError>& error,
                                        std::shared_ptr<TaskFileList> files)>;

  // Nested variant playlists followed before the load fails with badServerResponse.
  static constexpr int kMaxVariantDepth = 8;

  // What the task asks of the choice of variant.
  struct LoadOptions {
    // The highest BANDWIDTH wanted; none: the first variant. When no variant fits, the one of
    // lowest BANDWIDTH.
    std::optional<std::int64_t> maxBandwidth;
    // The URL session that loads the playlists: the task's own, so that its playlists and files
    // share connections (none: the session that tasks without one of their own share).
    std::shared_ptr<platform::UrlSession> session;
    // The audio languages and subtitles the copy keeps of a master's renditions.
    TrackChoice tracks;
  };

  // Errors reported: badURL (url or a variant address is not an address), the platform's error
  // of the request unchanged (time-out after 60 s, no connection, ...), badServerResponse (status
  // outside 200-299, no body, not UTF-8, empty body, a body over 32 MiB, variants nested too
  // deeply, a rendition that is a master), unknown (the text is not a playlist), unsupportedURL
  // (what a copy cannot carry: see playlist_reader.h and TaskFileList::build), cancelled (below).
  //
  // Setting `cancellation` stops the request in flight; from then on nothing is saved at
  // plusFileSavePath, and the completion gets the cancelled error.
  static void loadPlaylist(const std::string& url, const std::string& plusFileSavePath,
                           const std::string& subFileSavePath, const std::string& headers,
                           Completion completion,
                           std::shared_ptr<Cancellation> cancellation = nullptr,
                           LoadOptions options = {});

  // Reads a downloaded playlist text whose final address was `baseAddress`. May load a variant
  // and renditions, handing on `completion`; a media playlist completes on the caller's thread.
  static void parsePlaylist(const std::string& baseAddress, const std::string& subFileSavePath,
                            const std::string& plusFileSavePath, const std::string& text,
                            const std::string& headers, Completion completion, int depth = 0,
                            std::shared_ptr<Cancellation> cancellation = nullptr,
                            LoadOptions options = {});

  // What a playlist text says, without any input or output: an error (badURL for a base that is
  // not an address, else the reading's), or a master with its URIs resolved (and the address of
  // the variant that `options` chooses in `variant`), or the media playlist's file list in
  // `subFileSavePath`; with the text to save and the variables it defined (PlaylistReader::read,
  // which takes `imported`).
  struct ParseOutcome {
    std::optional<platform::UrlError> error;
    std::optional<std::string> variant;
    std::shared_ptr<const hls::MasterPlaylist> master;
    std::shared_ptr<TaskFileList> info;
    std::string text;
    hls::Variables variables;
  };
  static ParseOutcome parseText(const std::string& baseAddress, const std::string& subFileSavePath,
                                const std::string& text, const LoadOptions& options = {},
                                const hls::Variables* imported = nullptr);

  // The absolute address of a URI written in a playlist whose address is `baseURL` (RFC 3986
  // section 5); `line` itself when it cannot be resolved (it then fails in its sub-file
  // operation).
  static std::string resolveUri(const std::string& line, const std::string& baseURL);

 private:
  struct Job;
  static void fetch(const std::shared_ptr<Job>& job, const std::string& url, int depth);
  static void parseFetched(const std::shared_ptr<Job>& job, const std::string& base,
                           const std::string& text, int depth);
  static void fetchNextRendition(const std::shared_ptr<Job>& job, int depth);
  static void finishJob(const std::shared_ptr<Job>& job);
};

}  // namespace hlsget
