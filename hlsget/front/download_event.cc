/*
 * Builds download events and decides which progress values become one. The factories fix the
 * fields that a status implies, and toValue turns the event into the list sent on the channel. The
 * progress gates keep no state: the caller holds the last reported value and stores the new one
 * when a gate lets it through.
 */
#include "hlsget/front/download_event.h"

#include <cmath>

namespace hlsget {

namespace {
FlutterValue integer(std::int64_t v) {
  if (v >= INT32_MIN && v <= INT32_MAX) return FlutterValue(static_cast<std::int32_t>(v));
  return FlutterValue(v);
}
}  // namespace

FlutterValue DownloadEvent::toValue() const {
  return FlutterValue(FlutterList{FlutterValue(taskId), integer(static_cast<std::int32_t>(status)),
                                  integer(progress), integer(bytes), integer(pausedFlag)});
}

DownloadEvent DownloadEvent::running(std::string id, std::int64_t percent, std::int64_t bytes) {
  return {std::move(id), DownloadStatus::running, percent, bytes, 0};
}
DownloadEvent DownloadEvent::complete(std::string id, std::int64_t bytes) {
  return {std::move(id), DownloadStatus::complete, 100, bytes, 0};
}
DownloadEvent DownloadEvent::failed(std::string id, std::int64_t bytes) {
  return {std::move(id), DownloadStatus::failed, -1, bytes, 0};
}
DownloadEvent DownloadEvent::canceled(std::string id) {
  return {std::move(id), DownloadStatus::canceled, -1, 0, 0};
}
DownloadEvent DownloadEvent::paused(std::string id, std::int64_t percent, std::int64_t bytes) {
  return {std::move(id), DownloadStatus::paused, percent, bytes, 1};
}

std::int64_t roundHalfAway(double value) {
  // Casting NaN or an infinity to an integer is undefined, so they count as 0.
  if (!std::isfinite(value)) return 0;
  return static_cast<std::int64_t>(std::round(value));
}

bool plusProgressIsReported(std::int64_t last, std::int64_t p) {
  return p != last && (p > last || last == 0 || p == 100);
}

bool normalProgressIsReported(std::int64_t last, std::int64_t p) {
  // From 10, 15 is held back and 16 passes; 100 skips this test.
  if (last != 0 && p != 100 && p <= last + 5) return false;
  return p != last;
}

}  // namespace hlsget
