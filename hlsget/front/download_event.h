// The download event: the five-value list that carries one change of a download task to the
// application side, and the progress rules the two downloaders apply before sending one.
//
// Threads: plain values and pure functions, usable on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/engine/value.h"

namespace hlsget {

// Status codes of a task, as the application side reads them.
enum class DownloadStatus : std::int32_t {
  enqueued = 1,  // never sent: the state of a record from enqueue until its first pause
  running = 2,
  complete = 3,
  failed = 4,
  canceled = 5,
  paused = 6,
};

// [task id, status, progress, bytes, paused flag]. Progress is a percentage 0..100, or -1 in
// failed and canceled events; the paused flag is 1 in paused events and 0 in all others.
struct DownloadEvent {
  std::string taskId;
  DownloadStatus status = DownloadStatus::running;
  std::int64_t progress = 0;
  std::int64_t bytes = 0;
  std::int32_t pausedFlag = 0;

  // The list sent as the arguments of one delivery. Integers travel as int32 when they fit.
  FlutterValue toValue() const;

  static DownloadEvent running(std::string id, std::int64_t percent, std::int64_t bytes);
  static DownloadEvent complete(std::string id, std::int64_t bytes);
  // `bytes` is -1 for HLS tasks and 0 for single-file tasks.
  static DownloadEvent failed(std::string id, std::int64_t bytes);
  static DownloadEvent canceled(std::string id);
  static DownloadEvent paused(std::string id, std::int64_t percent, std::int64_t bytes);

  friend bool operator==(const DownloadEvent&, const DownloadEvent&) = default;
};

// Rounds to the nearest integer, halves away from zero (0.5 -> 1, -0.5 -> -1).
std::int64_t roundHalfAway(double value);

// HLS tasks: whether progress `p` is reported after `last` was. Reported progress never falls
// once above 0, repeats are dropped, and 100 is always reported once.
bool plusProgressIsReported(std::int64_t last, std::int64_t p);

// Single-file tasks: after the first report, only steps of more than 5 points, or 100.
bool normalProgressIsReported(std::int64_t last, std::int64_t p);

}  // namespace hlsget
