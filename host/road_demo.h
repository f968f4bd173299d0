// `vidhost demo`: the road of one HLS video on this machine alone. Before the script runs, the
// demo makes (or reuses) the sample under DEMO_DIR/media, starts a loopback origin that refuses
// requests without the demo header, and writes the script; while it runs it draws a progress bar
// on standard error from the download events; afterwards it stops the origin and prints a short
// summary. The JSON lines of the run go to DEMO_DIR/run/trace.jsonl (or to standard output with
// --json).
//
// Threads: main thread only (the origin runs its own threads).
#pragma once

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/json_value.h"
#include "host/road.h"

namespace vidhost {

class DemoOrigin;

class RoadDemo {
 public:
  // `demoDir` holds the cached sample (media/) and the files of the last run (run/).
  RoadDemo(std::filesystem::path demoDir, bool json);
  ~RoadDemo();

  // Makes the sample, starts the origin and writes the script; false (with a note on standard
  // error) when that cannot be done.
  bool prepare();
  const std::string& script() const { return script_; }
  // Where the JSON lines go.
  std::ostream& trace();
  // Sees every output line as it is written.
  void observe(const Json& line);
  // Stops the origin and prints the summary (not with --json).
  void finish(int status, const std::vector<Json>& lines);

 private:
  void drawProgress(int percent, long long bytes, bool done);

  std::filesystem::path dir_;
  bool json_;
  road::Settings settings_;
  road::Sample sample_;
  std::unique_ptr<DemoOrigin> origin_;
  std::unique_ptr<std::ofstream> traceFile_;
  std::filesystem::path tracePath_;
  std::string script_;
  std::string taskId_;
  bool tty_ = false;
  using Clock = std::chrono::steady_clock;
  Clock::time_point start_;
  Clock::time_point enqueued_{};
  Clock::time_point completed_{};
  Clock::time_point localOpened_{};
  Clock::time_point localCompleted_{};
  long long downloadedBytes_ = 0;
  std::map<std::string, int> downloadEvents_;                        // status name -> count
  std::map<std::int64_t, std::map<std::string, int>> playerEvents_;  // player -> event -> count
  long long localDurationMs_ = -1;
  long long remotePositionMs_ = 0;
  Json firstTracks_, lastTracks_;      // the local copy's first and last "tracks" values
  std::vector<std::string> switches_;  // the replies of the two switches
};

}  // namespace vidhost
