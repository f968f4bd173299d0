// A media asset: one URL to play and an options map, fixed at creation.
//
// URL: a "file://", "http://" or "https://" URL (an absolute path is taken as a file).
// Options, by key:
//   kMediaAssetHTTPHeaderFieldsKey ("MediaAssetHTTPHeaderFieldsKey"): the request header fields
//       (HttpHeaders), sent with every HTTP request for a progressive file. For an HLS stream
//       they go with the request for its playlist only: GStreamer's HLS demuxer fetches
//       segments and keys itself, with its own User-Agent and the playlist as Referer. A stream
//       whose segments need the headers is served through the loopback relay instead.
//   kMediaAssetPreferPreciseDurationAndTimingKey ("MediaAssetPreferPreciseDurationAndTimingKey"):
//       true to have the engine find an exact duration before the item is ready.
// Other keys are kept and ignored.
//
// Threads: immutable after creation; any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <variant>

#include "platform/net/http/http_headers.h"

namespace platform {

using MediaAssetOptionValue = std::variant<bool, std::string, HttpHeaders>;
using MediaAssetOptions = std::map<std::string, MediaAssetOptionValue>;

inline constexpr char kMediaAssetHTTPHeaderFieldsKey[] = "MediaAssetHTTPHeaderFieldsKey";
inline constexpr char kMediaAssetPreferPreciseDurationAndTimingKey[] =
    "MediaAssetPreferPreciseDurationAndTimingKey";

class MediaAsset {
 public:
  static std::shared_ptr<MediaAsset> assetWithURL(std::string url, MediaAssetOptions options = {}) {
    return std::shared_ptr<MediaAsset>(new MediaAsset(std::move(url), std::move(options)));
  }

  const std::string& url() const { return url_; }
  const MediaAssetOptions& options() const { return options_; }

  // The header fields given under kMediaAssetHTTPHeaderFieldsKey, or none.
  HttpHeaders httpHeaderFields() const {
    auto it = options_.find(kMediaAssetHTTPHeaderFieldsKey);
    if (it == options_.end()) return {};
    if (auto* m = std::get_if<HttpHeaders>(&it->second)) return *m;
    return {};
  }
  bool prefersPreciseDurationAndTiming() const {
    auto it = options_.find(kMediaAssetPreferPreciseDurationAndTimingKey);
    if (it == options_.end()) return false;
    auto* b = std::get_if<bool>(&it->second);
    return b && *b;
  }

 private:
  MediaAsset(std::string url, MediaAssetOptions options)
      : url_(std::move(url)), options_(std::move(options)) {}
  std::string url_;
  MediaAssetOptions options_;
};

}  // namespace platform
