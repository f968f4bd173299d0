// The record both downloaders keep per task, and the making of task ids.
//
// Threads: plain values and pure functions (the clock is read where noted), usable on any thread.
// The downloaders guard their record maps with their own locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hlsget/front/download_event.h"

namespace hlsget {

struct TaskRecord {
  std::string url;
  std::string fileName;
  std::string saveDir;
  std::string headers;  // JSON object text of request header fields
  // 1 while the task is paused by request; a failure reported while it is 1 is not a failure.
  std::int32_t pausedFlag = 0;
  DownloadStatus status = DownloadStatus::enqueued;
  // The last percentage reported in a running or paused event.
  std::int64_t progress = 0;
};

// Seconds since 1970 as a double in plain decimal notation, with the fewest fraction digits that
// read back as the same value, and ".0" when the value is whole ("1703259512.25", "12.0").
std::string plainSecondsText(double seconds);

// The current time as seconds since 1970 (wall clock, sub-microsecond resolution).
double secondsSince1970();

// An HLS task id: file name, then the time text, then the plus-task marker ".plus".
std::string makePlusTaskId(std::string_view fileName, double seconds);

// Whether a task may write at `saveDir` and `fileName`: the name is one path component (not
// empty, not "." or "..", no "/" and no NUL) and the folder text holds no NUL. A task refused
// here makes no request and touches no file; "remove" with such a name deletes nothing.
bool isUsableDestination(std::string_view saveDir, std::string_view fileName);

}  // namespace hlsget
