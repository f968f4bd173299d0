#include "host/road_demo.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "host/demo_origin.h"

namespace fs = std::filesystem;

namespace vidhost {
namespace {

// The same pair goes to the origin that demands it, to the settings the script is built from, and
// to finish, which counts the requests that carried it.
constexpr char kHeaderName[] = "X-Demo-Pass";
constexpr char kHeaderValue[] = "road-of-one-video";

std::string milliseconds(std::chrono::steady_clock::duration d) {
  const double ms =
      std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(d).count();
  char text[32];
  std::snprintf(text, sizeof text, ms < 10 ? "%.1f ms" : "%.0f ms", ms);
  return text;
}

std::string seconds(std::chrono::steady_clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s",
                std::chrono::duration_cast<std::chrono::duration<double>>(d).count());
  return text;
}

std::string kilobytes(long long bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  return text;
}

// The names double as keys of downloadEvents_, so numbers without a name here are counted together
// under "other".
const char* statusName(int status) {
  switch (status) {
    case 1:
      return "enqueued";
    case 2:
      return "running";
    case 3:
      return "complete";
    case 4:
      return "failed";
    case 5:
      return "canceled";
    case 6:
      return "paused";
  }
  return "other";
}

// "audio en*, fr; subtitles "subtitle_0"" of a tracks event's value (the language, else the
// name): * marks the selected track.
std::string tracksText(const Json& value) {
  std::string out;
  for (const char* kind : {"audio", "subtitles"}) {
    if (!out.empty()) out += "; ";
    out += kind;
    const Json list = value.value(kind, Json::array());
    if (!list.is_array() || list.empty()) out += " none";
    for (size_t i = 0; i < list.size(); ++i) {
      std::string label = list[i].value("language", std::string());
      if (label.empty()) label = "\"" + list[i].value("name", std::string()) + "\"";
      out += (i ? ", " : " ") + label;
      if (list[i].value("selected", false)) out += "*";
    }
  }
  return out + " (* playing or shown)";
}

// A std::map iterates in key order, so the text is alphabetical and not in order of arrival: four
// running events and then one complete give "complete 1, running 4".
std::string counts(const std::map<std::string, int>& m) {
  std::string out;
  for (const auto& [name, n] : m) {
    if (!out.empty()) out += ", ";
    out += name + " " + std::to_string(n);
  }
  return out.empty() ? "none" : out;
}

}  // namespace

RoadDemo::RoadDemo(fs::path demoDir, bool json)
    : dir_(std::move(demoDir)), json_(json), start_(Clock::now()) {
  // Descriptor 2 is standard error, the stream drawProgress writes to, so piping standard output
  // does not change how the bar is drawn.
  tty_ = isatty(2) == 1;
}

// Defined here because the header only forward-declares DemoOrigin, and unique_ptr needs the
// complete type to delete it.
RoadDemo::~RoadDemo() = default;

bool RoadDemo::prepare() {
  std::string error;
  std::cerr << "vidhost demo: making the sample (reused after the first run)...\n";
  auto sample = road::makeSample(dir_ / "media" / "sample", &error);
  if (!sample) {
    std::cerr << "vidhost demo: cannot make the sample: " << error << "\n";
    return false;
  }
  sample_ = *sample;
  fs::path originRoot = dir_ / "origin";
  if (!road::makeOriginRoot(sample_, originRoot, &error)) {
    std::cerr << "vidhost demo: " << error << "\n";
    return false;
  }
  fs::path run = fs::absolute(dir_ / "run").lexically_normal();
  std::error_code ec;
  fs::remove_all(run, ec);
  fs::create_directories(run / "downloads", ec);
  if (ec) {
    std::cerr << "vidhost demo: cannot make " << run.string() << ": " << ec.message() << "\n";
    return false;
  }

  origin_ = std::make_unique<DemoOrigin>(originRoot, kHeaderName, kHeaderValue);
  if (!origin_->listening()) {
    std::cerr << "vidhost demo: " << origin_->error() << "\n";
    return false;
  }

  settings_ = road::settingsFor(origin_->url(""), run, kHeaderName, kHeaderValue);
  script_ = road::script(settings_);
  std::ofstream(run / "road.jsonl") << script_;

  tracePath_ = run / "trace.jsonl";
  if (!json_) {
    traceFile_ = std::make_unique<std::ofstream>(tracePath_);
    if (!*traceFile_) {
      std::cerr << "vidhost demo: cannot write " << tracePath_.string() << "\n";
      return false;
    }
  }
  std::cerr << "vidhost demo: origin at " << origin_->url("/") << " (wants " << kHeaderName
            << ")\n";
  return true;
}

std::ostream& RoadDemo::trace() {
  return traceFile_ ? *traceFile_ : std::cout;
}

void RoadDemo::drawProgress(int percent, long long bytes, bool done) {
  constexpr int kWidthChars = 30;
  // Division rounds down and the clamp keeps both repeat counts from going negative: 50 percent
  // fills 15 of 30 cells, 99 fills 29, and anything above 100 fills 30.
  int filled = std::max(0, std::min(kWidthChars, percent * kWidthChars / 100));
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidthChars - filled), '-');
  char text[128];
  std::snprintf(text, sizeof text, "  downloading [%s] %3d%%  %s", bar.c_str(), percent,
                kilobytes(bytes).c_str());
  if (tty_)
    std::cerr << "\r" << text << (done ? "\n" : "") << std::flush;
  else
    std::cerr << text << "\n";
}

void RoadDemo::observe(const Json& line) {
  auto now = Clock::now();
  if (line.value("reply", Json()) == "enqueue" && line.contains("result") &&
      line["result"].is_string()) {
    taskId_ = line["result"].get<std::string>();
    enqueued_ = now;
    return;
  }
  if (line.value("invoke", "") == road::kDispatcherChannel &&
      line.value("method", "") == "downloadEvent") {
    if (!line.contains("args")) return;
    const Json& a = line["args"];
    if (!a.is_array() || a.size() != 5 || !a[1].is_number_integer()) return;
    int status = a[1].get<int>();
    downloadEvents_[statusName(status)]++;
    long long bytes = a[3].is_number_integer() ? a[3].get<long long>() : 0;
    int percent = a[2].is_number_integer() ? a[2].get<int>() : 0;
    if (status == 2) drawProgress(percent, bytes, false);
    if (status == 3) {
      completed_ = now;
      downloadedBytes_ = bytes;
      drawProgress(100, bytes, true);
    }
    if (status == 4 || status == 5) {
      if (tty_) std::cerr << "\n";
      std::cerr << "  the download " << statusName(status) << "\n";
    }
    return;
  }
  if (line.value("reply", Json()) == "open local") {
    localOpened_ = now;
    return;
  }
  for (const char* tag : {"select audio", "select subtitles"}) {
    if (line.value("reply", Json()) == tag)
      switches_.push_back(std::string(tag) + ": " +
                          (line.contains("error") ? dumpLine(line["error"]) : std::string("done")));
  }
  if (line.value("event", "") == road::kPlayerEvents && line.contains("value") &&
      line["value"].is_object()) {
    const Json& v = line["value"];
    std::int64_t player = v.value("playerId", std::int64_t{0});
    std::string event = v.value("event", "");
    Json value = v.value("value", Json());
    // Boolean events are counted by value ("completed true", "completed false").
    playerEvents_[player]
                 [value.is_boolean() ? event + (value.get<bool>() ? " true" : " false") : event]++;
    long long ms = value.is_number_integer() ? value.get<long long>() : -1;
    if (player == road::kLocalPlayer && event == "duration" && ms > 0) localDurationMs_ = ms;
    if (player == road::kLocalPlayer && event == "completed" && value == true)
      localCompleted_ = now;
    if (player == road::kRemotePlayer && event == "position")
      remotePositionMs_ = std::max(remotePositionMs_, ms);
    if (player == road::kLocalPlayer && event == "tracks") {
      if (firstTracks_.is_null()) firstTracks_ = value;
      lastTracks_ = value;
    }
    if (event == "error")
      std::cerr << "  player " << player << " error: " << dumpLine(value) << "\n";
  }
}

void RoadDemo::finish(int status, const std::vector<Json>& lines) {
  size_t downloadRequests = 0, streamRequests = 0, withHeader = 0, all = 0;
  std::string originUrl;
  if (origin_) {
    originUrl = origin_->url("/");
    for (const auto& r : origin_->requests()) {
      ++all;
      if (r.header(kHeaderName) == std::optional<std::string>(kHeaderValue)) ++withHeader;
      if (r.path.rfind("/download/", 0) == 0) ++downloadRequests;
      if (r.path.rfind("/stream/", 0) == 0) ++streamRequests;
    }
    origin_->stop();
    origin_.reset();
  }
  if (traceFile_) traceFile_->flush();
  if (json_) return;

  std::ostream& o = std::cerr;
  o << "\nvidhost demo: the road of one HLS video\n";
  o << "  sample     " << sample_.master.string()
    << "\n             6 s of colour bars; audio in English (440 Hz) and French (660 Hz), English"
       " subtitles;\n             one variant, AES-128 TS segments\n";
  o << "  origin     " << originUrl << " wanted " << kHeaderName << " on every request: " << all
    << " requests (" << downloadRequests << " by the downloader, " << streamRequests
    << " through the relay), " << withHeader << " carried it\n";
  if (completed_ != Clock::time_point{}) {
    fs::path playlist = settings_.saveDir + settings_.fileName;
    size_t files = 1;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(playlist.string() + "-plus", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec) && it->path().filename().string()[0] != '.') ++files;
    o << "  download   task " << taskId_ << ": " << files
      << " files (playlists, keys, segments of both languages), " << kilobytes(downloadedBytes_)
      << " in " << milliseconds(completed_ - enqueued_) << " from enqueue to complete\n"
      << "             local playlist " << playlist.string() << "\n";
  } else {
    o << "  download   did not complete\n";
  }
  o << "  events     download: " << counts(downloadEvents_) << "\n";
  for (const auto& [player, events] : playerEvents_)
    o << "             player " << player
      << (player == road::kLocalPlayer ? " (local copy): " : " (relay): ") << counts(events)
      << "\n";
  if (localCompleted_ != Clock::time_point{})
    o << "  playback   the local copy (" << localDurationMs_ << " ms) played to completed in "
      << seconds(localCompleted_ - localOpened_) << "\n";
  if (remotePositionMs_ > 0)
    o << "  relay      the remote stream played to " << remotePositionMs_
      << " ms through the player's loopback relay\n";
  if (!firstTracks_.is_null()) {
    o << "  tracks     at ready: " << tracksText(firstTracks_) << "\n"
      << "             after the switches (" << (switches_.empty() ? "none" : "");
    for (size_t i = 0; i < switches_.size(); ++i) o << (i ? ", " : "") << switches_[i];
    o << "): " << tracksText(lastTracks_) << "\n";
  }
  bool snapped = false;
  for (const auto& l : lines)
    if (l.contains("snapshot")) snapped = true;
  if (snapped) o << "  snapshot   " << settings_.snapshotPath << "\n";
  o << "  trace      " << tracePath_.string() << "\n";
  o << "  total      " << seconds(Clock::now() - start_) << ", "
    << (status == 0 ? "all done" : "FAILED") << "\n";
  if (status != 0) {
    for (const auto& l : lines)
      if (l.contains("failed")) o << "  failure    " << dumpLine(l) << "\n";
  }
}

}  // namespace vidhost
