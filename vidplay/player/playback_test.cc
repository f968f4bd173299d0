// The plugin on the GStreamer engine, through the engine's channels, with media made by the
// project's media script: every kind of source from "open" to the end, durations against
// ffprobe, seeks, rates, failures, live streams, and the pictures that views show.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/device/music_player.h"
#include "platform/engine/engine.h"
#include "platform/engine/main_loop.h"
#include "platform/media/gst_media_engine.h"
#include "platform/media/gst_threads.h"
#include "platform/media/player_layer_view.h"
#include "platform/media/url_source.h"
#include "tests/support/eventually.h"
#include "tests/support/main_loop_turn.h"
#include "tests/support/origin/test_origin.h"
#include "tests/support/temp_folder.h"
#include "vidplay/player/player_registry.h"
#include "vidplay/player/video_player_plugin.h"
#include "vidplay/server/local_hls_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vidplay;
using Clock = std::chrono::steady_clock;

namespace {

const char kMethods[] = "vidplay/player";
const char kEvents[] = "vidplay/player/events";
const char kViewType[] = "vidplay/player/view";

// Runs a shell command and returns its standard output. The exit status is dropped and a failed
// popen gives an empty string, so callers have to judge success by the result.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

fs::path buildDir() {
  const char* b = std::getenv("VN_BUILD_DIR");
  return b ? fs::path(b) : fs::temp_directory_path();
}

const fs::path& mediaDir() {
  // The static initialiser runs the media script once per process, on the first call; later tests
  // share the finished folder, so they must not write into it. The script's output and status are
  // discarded, which is why SetUp checks that clip.mp4 exists.
  static fs::path dir = [] {
    const char* src = std::getenv("VN_SOURCE_DIR");
    fs::path out = buildDir() / "test-media";
    const std::string script =
        (fs::path(src ? src : ".") / "tests/support/media/make_media.sh").string();
    run("bash '" + script + "' '" + out.string() + "' >/dev/null 2>&1");
    return out;
  }();
  return dir;
}

// The HLS streams of the download tests (make_hls_kinds.sh), among them a master with subtitles.
const fs::path& hlsKindsDir() {
  static fs::path dir = [] {
    const char* src = std::getenv("VN_SOURCE_DIR");
    fs::path out = buildDir() / "test-hls-kinds";
    const std::string script =
        (fs::path(src ? src : ".") / "tests/support/media/make_hls_kinds.sh").string();
    run("bash '" + script + "' '" + out.string() + "' >/dev/null 2>&1");
    return out;
  }();
  return dir;
}

// Takes a path or a URL and gives seconds. If ffprobe fails and prints nothing, atof turns the
// empty text into 0.0 rather than raising an error.
double ffprobeDuration(const std::string& input) {
  return std::atof(
      run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + input + "'").c_str());
}

// A file that cannot be opened reads as an empty string, without a failure of its own.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A downloaded HLS copy as the downloader leaves it: a playlist without an extension that
// names its key and segments by absolute paths in a folder beside it.
fs::path makeDownloadedCopy(const fs::path& dir) {
  const fs::path files = dir / "movie-plus";
  fs::create_directories(files);
  const fs::path from = mediaDir() / "hls_ts_aes";
  std::istringstream lines(readFile(from / "index.m3u8"));
  std::string out, line;
  while (std::getline(lines, line)) {
    const auto uri = line.find("URI=\"");
    // URI=" is five characters long, so the name starts at uri + 5. With URI="k.bin" the name is
    // k.bin, and substr(end) below keeps the closing quote and any attributes after it.
    if (uri != std::string::npos) {
      const auto end = line.find('"', uri + 5);
      const std::string name = line.substr(uri + 5, end - uri - 5);
      fs::copy_file(from / name, files / name);
      line = line.substr(0, uri + 5) + (files / name).string() + line.substr(end);
    } else if (!line.empty() && line[0] != '#') {
      fs::copy_file(from / line, files / line);
      line = (files / line).string();
    }
    out += line + "\n";
  }
  // The temporary stream is closed at the end of this statement, so the playlist is complete on
  // disk before its path is returned.
  std::ofstream(dir / "movie") << out;
  return dir / "movie";
}

// Equal values; integers by value, whichever width the wire chose.
bool same(const FlutterValue& a, const FlutterValue& b) {
  if (a.isInteger() && b.isInteger()) return a.asInt64() == b.asInt64();
  return a == b;
}

// One message from the events channel. The id is -1 if the message has no integer playerId, and
// the arrival time lets a test compare media time with wall time.
struct Event {
  int64_t id = 0;
  std::string name;
  FlutterValue value;
  Clock::time_point at;
};

// One engine with the plugin registered and listened to; the application side's log.
class PlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(mediaDir() / "clip.mp4")) << "media script failed";
    PlayerRegistry::shared().resetForTesting();  // players on the GStreamer engine
    FlutterEngine::setApplicationSide([this](FlutterEngine&, const std::string& channel,
                                             std::vector<uint8_t> message, FlutterBinaryReply) {
      if (channel != kEvents || message.empty()) return;
      auto env = FlutterStandardMethodCodec::sharedInstance().decodeEnvelope(message);
      if (auto* v = std::get_if<FlutterValue>(&env)) {
        events_.push_back({(*v)["playerId"].asInt64().value_or(-1), *(*v)["event"].asString(),
                           (*v)["value"], Clock::now()});
      }
    });
    engine_ = FlutterEngine::initWithName("main");
    engine_->runWithEntrypoint(std::nullopt);
    VideoPlayerPlugin::registerWithRegistrar(engine_->registrarForPlugin("VidplayPlugin"));
    send(kEvents, FlutterMethodCall("listen", {}), nullptr);
  }
  void TearDown() override {
    PlayerRegistry::shared().resetForTesting();
    FlutterEngine::setApplicationSide(nullptr);
    FlutterEngine::destroyAll();
    engine_.reset();
    platform::MainLoop::drain();
  }

  void send(const std::string& channel, const FlutterMethodCall& c,
            std::shared_ptr<std::optional<std::string>> reply) {
    engine_->binaryMessenger()->dispatchFromApplication(
        channel, FlutterStandardMethodCodec::sharedInstance().encodeMethodCall(c),
        [reply](std::vector<uint8_t> bytes) {
          if (!reply) return;
          if (bytes.empty()) {
            reply->emplace("notImplemented");
            return;
          }
          auto env = FlutterStandardMethodCodec::sharedInstance().decodeEnvelope(bytes);
          if (auto* e = std::get_if<FlutterError>(&env)) {
            reply->emplace("error:" + e->code());
          } else {
            reply->emplace(std::get<FlutterValue>(env).description());
          }
        });
  }
  // Sends a call; the reply (its description, or "error:CODE") arrives in the returned slot.
  std::shared_ptr<std::optional<std::string>> call(const std::string& method, int64_t id,
                                                   std::vector<FlutterMap::Entry> more = {}) {
    FlutterMap args;
    args.set(FlutterValue("playerId"), FlutterValue::int64(id));
    for (auto& e : more) args.set(e.first, e.second);
    auto reply = std::make_shared<std::optional<std::string>>();
    send(kMethods, FlutterMethodCall(method, FlutterValue(std::move(args))), reply);
    return reply;
  }
  std::string callAndWait(const std::string& method, int64_t id,
                          std::vector<FlutterMap::Entry> more = {}) {
    auto reply = call(method, id, std::move(more));
    EXPECT_TRUE(waitFor([&] { return reply->has_value(); }, 20s)) << method;
    return reply->value_or("no reply");
  }

  const Event* find(int64_t id, const std::string& name, std::optional<FlutterValue> value = {},
                    size_t from = 0) const {
    for (size_t i = from; i < events_.size(); ++i) {
      const Event& e = events_[i];
      if (e.id == id && e.name == name && (!value || same(e.value, *value))) return &e;
    }
    return nullptr;
  }
  // The player's events arrive on the main loop, which turns while a test waits.
  ::testing::AssertionResult waitFor(const std::function<bool()>& cond,
                                     std::chrono::milliseconds timeout = 30s,
                                     std::source_location where = std::source_location::current()) {
    return testsupport::eventually(cond, timeout, testsupport::turnMainLoop, {}, where);
  }
  bool waitEvent(int64_t id, const std::string& name, std::optional<FlutterValue> value = {},
                 size_t from = 0) {
    return waitFor([&] { return find(id, name, value, from) != nullptr; });
  }
  std::vector<const Event*> eventsOf(int64_t id, const std::string& name = "") const {
    std::vector<const Event*> out;
    for (const Event& e : events_)
      if (e.id == id && (name.empty() || e.name == name)) out.push_back(&e);
    return out;
  }
  std::string trace(int64_t id) const {
    std::string out;
    for (const Event* e : eventsOf(id)) out += e->name + "=" + e->value.description() + " ";
    return out;
  }
  static FlutterMap::Entry arg(const char* key, FlutterValue v) { return {FlutterValue(key), v}; }

  std::shared_ptr<FlutterEngine> engine_;
  std::vector<Event> events_;
  testsupport::TempFolder tmp_{"playback", buildDir()};
  fs::path dir_ = tmp_.path();
};

// Five kinds of source play at the same time as players 1 to 5; the id is the index in `cases`
// plus one, which the alias name and the id lists below rely on.
TEST_F(PlaybackTest, EverySourcePlaysFromOpenToCompleted) {
  testsupport::TestOrigin origin(mediaDir());
  // ffprobe sends no X-Token header, so this has to run before the guard rules are set, or the
  // origin would refuse it.
  const double hlsDuration = ffprobeDuration(origin.url("/hls_ts_aes/index.m3u8"));
  const double mp4Duration = ffprobeDuration((mediaDir() / "clip.mp4").string());
  const double mkvDuration = ffprobeDuration((mediaDir() / "clip.mkv").string());
  ASSERT_GT(hlsDuration, 4.0);

  // The relayed sources sit behind an origin that refuses requests without the header.
  testsupport::PathRule guarded;
  guarded.requireHeaderName = "X-Token";
  guarded.requireHeaderValue = "abc";
  origin.setRule("/hls_ts_aes/*", guarded);
  origin.addBody("/files/clip", readFile(mediaDir() / "clip.mp4"), "video/mp4");
  origin.setRule("/files/clip", guarded);
  const FlutterValue headers = FlutterValue::map({{"X-Token", "abc"}});
  // The check at the end expects the header on each logged request under the guarded paths, and
  // ffprobe's requests above would fail it.
  origin.clearRequests();  // ffprobe's

  const fs::path mkv = dir_ / "film.mkv";
  fs::copy_file(mediaDir() / "clip.mkv", mkv);
  // The number in the alias name is the player's id: the mkv is the second case, hence 2.
  const fs::path alias = mkv.string() + ".vidplay-alias.2.mp4";
  const fs::path downloaded = makeDownloadedCopy(dir_ / "downloads");

  struct Case {
    const char* what;
    std::vector<FlutterMap::Entry> args;
    double duration;
  };
  const std::vector<Case> cases = {
      {"local mp4", {arg("path", (mediaDir() / "clip.mp4").string())}, mp4Duration},
      {"local mkv", {arg("path", mkv.string())}, mkvDuration},
      {"downloaded HLS", {arg("path", downloaded.string())}, hlsDuration},
      {"remote HLS",
       {arg("url", origin.url("/hls_ts_aes/index.m3u8")), arg("headers", headers)},
       hlsDuration},
      {"remote file",
       {arg("url", origin.url("/files/clip")), arg("headers", headers)},
       mp4Duration},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(callAndWait("open", int64_t(i + 1), cases[i].args), "null") << cases[i].what;
  }
  EXPECT_TRUE(fs::exists(alias));
  auto& registry = PlayerRegistry::shared();
  // A plain local file plays without a server. Players 3 to 5, the downloaded copy and the two
  // remote sources, each need one.
  EXPECT_FALSE(registry.existingPlayer(1)->localHLSServer());
  for (int64_t id : {3, 4, 5}) EXPECT_TRUE(registry.existingPlayer(id)->localHLSServer()) << id;

  ASSERT_TRUE(waitFor(
      [&] {
        // An error also ends the wait for that player, so one failing source does not use up the
        // full minute; the loop below then reports it with its trace.
        for (size_t i = 0; i < cases.size(); ++i)
          if (!find(int64_t(i + 1), "completed", true) && !find(int64_t(i + 1), "error"))
            return false;
        return true;
      },
      60s));
  for (size_t i = 0; i < cases.size(); ++i) {
    const int64_t id = int64_t(i + 1);
    SCOPED_TRACE(std::string(cases[i].what) + ": " + trace(id));
    ASSERT_FALSE(find(id, "error"));
    const Event* opened = find(id, "opened", true);
    const Event* ready = find(id, "ready", true);
    const Event* playing = find(id, "playing", true);
    const Event* completed = find(id, "completed", true);
    ASSERT_TRUE(opened && ready && playing && completed);
    // All four pointers lead into the one events_ vector, so comparing them compares the order of
    // arrival.
    EXPECT_TRUE(opened < ready && ready < playing && playing < completed);
    // The duration announced with ready (just before it) against ffprobe's.
    const Event* duration = nullptr;
    // Each earlier match overwrites the last, which leaves the final duration event before
    // "ready".
    for (const Event* e : eventsOf(id, "duration"))
      if (e < ready) duration = e;
    ASSERT_TRUE(duration);
    // Events carry milliseconds and ffprobe gives seconds, so 5000 becomes 5.0; the tolerance is
    // 50 ms.
    EXPECT_NEAR(double(*duration->value.asInt64()) / 1000.0, cases[i].duration, 0.05);
    // Positions while playing, rising, and the end position is the duration.
    std::vector<int64_t> positions;
    // Positions sent before "playing" or after "completed" are left out, since only those of
    // running playback have to rise.
    for (const Event* e : eventsOf(id, "position"))
      if (e > playing && e < completed) positions.push_back(*e->value.asInt64());
    EXPECT_GE(positions.size(), 10u);
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    ASSERT_FALSE(positions.empty());
    EXPECT_GT(positions.back(), 4000);
    // Turns the pointer into an index: if "completed" is entry 40, the end position must be entry
    // 41. The log is shared by all five players, so this also requires that no other player's
    // event comes between the two.
    const size_t next = size_t(completed - events_.data()) + 1;
    ASSERT_LT(next, events_.size());
    EXPECT_EQ(events_[next].name, "position");
    EXPECT_NEAR(double(events_[next].value.asInt64().value_or(0)) / 1000.0, cases[i].duration,
                0.05);
    EXPECT_GT(*eventsOf(id, "buffered").back()->value.asInt64(), 4000);
  }
  // The relay sent the caller's header with every request: playlist, key, segments.
  for (const char* prefix : {"/hls_ts_aes/", "/files/clip"}) {
    // Counts the matching requests, because the header check would pass without testing anything
    // if the relay had fetched nothing.
    size_t seen = 0;
    for (const auto& r : origin.requests()) {
      // rfind with start position 0 can match only at the beginning, which makes this a test for
      // the prefix.
      if (r.path.rfind(prefix, 0) != 0) continue;
      ++seen;
      EXPECT_EQ(r.header("X-Token").value_or(""), "abc") << r.path;
    }
    EXPECT_GT(seen, 0u) << prefix;
  }
  // Stop releases the alias and the servers.
  for (int64_t id = 1; id <= int64_t(cases.size()); ++id)
    EXPECT_EQ(callAndWait("stop", id), "null");
  // Stopping removes the alias but not the file it stands for. The players themselves stay in the
  // registry, only without a server.
  EXPECT_FALSE(fs::exists(alias));
  EXPECT_TRUE(fs::exists(mkv));
  for (int64_t id : {3, 4, 5}) EXPECT_FALSE(registry.existingPlayer(id)->localHLSServer());
}

TEST_F(PlaybackTest, SeekLandsOnItsTargetAndRateTwoRunsTwiceAsFast) {
  const std::string clip = (mediaDir() / "clip.mp4").string();
  // With autoplay off the player stays paused, so position events come from the seeks and not from
  // playback.
  callAndWait("open", 1, {arg("path", clip), arg("autoplay", false)});
  ASSERT_TRUE(waitEvent(1, "ready", true));
  // One seek forward and then one back; the second also sets the starting point of the rate check
  // below.
  for (int64_t target : {3210, 1234}) {
    const size_t from = events_.size();
    EXPECT_EQ(callAndWait("seek", 1, {arg("positionMs", FlutterValue::int64(target))}), "null");
    // The seek's own events: the target at once, the engine's time once it has landed.
    const Event* start = find(1, "position", FlutterValue::int64(target), from);
    ASSERT_TRUE(start) << trace(1);
    // The landed position may follow the reply: only the start events come before it.
    const size_t after = size_t(start - events_.data()) + 1;
    ASSERT_TRUE(waitEvent(1, "position", std::nullopt, after)) << trace(1);
    const Event* landed = find(1, "position", std::nullopt, after);
    EXPECT_NEAR(double(*landed->value.asInt64()), double(target), 50.0) << trace(1);
  }

  // From 1.2 s at rate 2.0: media time against wall time between the positions of playback.
  callAndWait("setRate", 1, {arg("rate", 2.0)});
  const size_t from = events_.size();
  callAndWait("play", 1);
  ASSERT_TRUE(waitEvent(1, "completed", true, from)) << trace(1);
  std::vector<const Event*> positions;
  const Event* playing = find(1, "playing", true, from);
  const Event* completed = find(1, "completed", true, from);
  ASSERT_TRUE(playing && completed);
  // Playback starts near 1234 ms, so leaving out positions below 1750 skips about 516 ms of media,
  // a quarter of a second at rate 2, and keeps the start-up out of the measurement.
  for (const Event* e : eventsOf(1, "position"))
    if (e > playing && e < completed && *e->value.asInt64() >= 1750) positions.push_back(e);
  ASSERT_GE(positions.size(), 4u) << trace(1);
  // Media time between the first and last kept position, in seconds. For example, 1800 to 4800 ms
  // is 3.0 s of media; if the events arrived 1.5 s apart, the ratio is 2.0.
  const double media =
      double(*positions.back()->value.asInt64() - *positions.front()->value.asInt64()) / 1000.0;
  const double wall =
      std::chrono::duration<double>(positions.back()->at - positions.front()->at).count();
  ASSERT_GT(wall, 0.0);
  // The wide bounds allow for uneven delivery of events on a busy machine, yet still rule out
  // normal speed.
  EXPECT_GT(media / wall, 1.4) << media << " s of media in " << wall << " s";
  EXPECT_LT(media / wall, 2.8) << media << " s of media in " << wall << " s";
}

TEST_F(PlaybackTest, BadSourcesGiveAnErrorEventAndLiveStreamsNoDuration) {
  testsupport::TestOrigin origin(mediaDir());
  const fs::path corrupt = dir_ / "corrupt.mp4";
  {
    std::ofstream out(corrupt, std::ios::binary);
    // A fixed formula, so the bytes are the same in each run. The cast keeps the low eight bits: i
    // = 1 gives 7919, or 0x1EEF, and is written as 0xEF. The enclosing block closes the file
    // before it is opened for playback.
    for (int i = 0; i < 50000; ++i) out.put(char((i * 7919) ^ (i >> 3)));
  }
  const std::vector<std::vector<FlutterMap::Entry>> failing = {
      {arg("url", origin.url("/missing.mp4"))},  // straight to the engine
      {arg("url", origin.url("/missing"))},      // through the file relay
      {arg("path", corrupt.string())},
  };
  for (size_t i = 0; i < failing.size(); ++i) callAndWait("open", int64_t(i + 1), failing[i]);
  callAndWait("open", 9, {arg("url", origin.url("/live/index.m3u8"))});
  // The live stream may end the wait with an error too, so that a failure shows up in the checks
  // below instead of as a timeout.
  ASSERT_TRUE(waitFor([&] {
    return find(1, "error") && find(2, "error") && find(3, "error") &&
           (find(9, "ready") || find(9, "error"));
  })) << trace(1)
      << "\n"
      << trace(2) << "\n"
      << trace(3) << "\n"
      << trace(9);
  for (int64_t id : {1, 2, 3}) {
    SCOPED_TRACE(trace(id));
    const FlutterValue& error = find(id, "error")->value;
    EXPECT_FALSE(error["domain"].asString()->empty());
    EXPECT_TRUE(error["code"].isInteger());
    EXPECT_FALSE(error["message"].asString()->empty());
    // A source that fails must not have announced itself as ready at any point before.
    EXPECT_FALSE(find(id, "ready"));
  }
  // The live stream (through the relay): ready with duration 0, and no other duration.
  SCOPED_TRACE(trace(9));
  EXPECT_FALSE(find(9, "error"));
  EXPECT_TRUE(find(9, "ready", true));
  // Without this check the loop below would pass even if no duration had been sent.
  EXPECT_FALSE(eventsOf(9, "duration").empty());
  for (const Event* e : eventsOf(9, "duration")) EXPECT_EQ(e->value.asInt64(), 0);
}

// ---- Seeks, live windows, replaced items ----

fs::path writeCorrupt(const fs::path& path) {
  // The stream is closed when the function returns, so the caller gets the path of a fully written
  // file.
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < 50000; ++i) out.put(char((i * 7919) ^ (i >> 3)));
  return path;
}

// A live stream that grows in real time: a media playlist without an end whose window of the
// newest `window` segments (3 by default) moves on by one segment every second, over the segments
// of the "live" clip (played in a loop, each turn after a discontinuity).
class GrowingLivePlaylist {
 public:
  GrowingLivePlaylist(testsupport::TestOrigin& origin, std::string path, int window = 3)
      : origin_(origin), path_(std::move(path)), window_(window) {
    publish(window_ - 1);
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      for (int n = window_; !cv_.wait_for(lock, 1s, [this] { return stopped_; }); ++n) publish(n);
    });
  }
  ~GrowingLivePlaylist() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  static constexpr int kSegments = 5;  // of the "live" clip
  void publish(int available) {
    const int first = std::max(0, available - window_);
    std::string text =
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" +
        std::to_string(first) +
        "\n#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(first / kSegments) + "\n";
    for (int i = first; i < available; ++i) {
      if (i % kSegments == 0 && i > first) text += "#EXT-X-DISCONTINUITY\n";
      text += "#EXTINF:1.000000,\n/live/seg" + std::to_string(i % kSegments) + ".ts\n";
    }
    origin_.addBody(path_, text, "application/vnd.apple.mpegurl");
  }
  testsupport::TestOrigin& origin_;
  std::string path_;
  int window_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

// Live streams played at 1, 1.5 and 2 for 30 s against live origins whose windows (of three
// 1 s segments, too short for the demuxer to seek in, and of six) move on every second: the
// faster players reach the live edge, wait there for new segments (buffering) and play on; none
// completes. While they play, positions move on at the rate asked (a change of rate needs no
// seek), and over the 30 s they keep up with the edge.
TEST_F(PlaybackTest, ALiveStreamHasNoEndAtAnyRate) {
  testsupport::TestOrigin origin(mediaDir());
  GrowingLivePlaylist short3(origin, "/growing3/index.m3u8", 3);
  GrowingLivePlaylist long6(origin, "/growing6/index.m3u8", 6);
  struct Player {
    std::string path;
    double rate;
  };
  std::vector<Player> players;
  for (const char* path : {"/growing3/index.m3u8", "/growing6/index.m3u8"})
    for (double rate : {1.0, 1.5, 2.0}) players.push_back({path, rate});
  for (size_t i = 0; i < players.size(); ++i) {
    const int64_t id = int64_t(i + 1);
    callAndWait("open", id, {arg("url", origin.url(players[i].path)), arg("autoplay", false)});
    callAndWait("setRate", id, {arg("rate", players[i].rate)});
    callAndWait("play", id);
  }
  const auto start = Clock::now();
  auto lastPosition = [&](int64_t id) {
    const auto positions = eventsOf(id, "position");
    return positions.empty() ? int64_t(0) : *positions.back()->value.asInt64();
  };
  waitFor([&] { return Clock::now() - start > 10s; }, 11s);
  std::vector<int64_t> at10;
  for (size_t i = 0; i < players.size(); ++i) at10.push_back(lastPosition(int64_t(i + 1)));
  waitFor([&] { return Clock::now() - start > 30s; }, 21s);
  for (size_t i = 0; i < players.size(); ++i) {
    const int64_t id = int64_t(i + 1);
    const double rate = players[i].rate;
    // The positions with the time they came, and the stretches of playback between waits.
    std::string timed;
    double best = 0, bestSpan = 0;  // media ms per wall ms over the longest stretch
    const Event* first = nullptr;
    const Event* last = nullptr;
    auto endStretch = [&] {
      if (first && last && last != first) {
        const double span = double(
            std::chrono::duration_cast<std::chrono::milliseconds>(last->at - first->at).count());
        if (span > bestSpan) {
          bestSpan = span;
          best = double(*last->value.asInt64() - *first->value.asInt64()) / span;
        }
      }
      first = last = nullptr;
    };
    bool playing = false;
    for (const Event* e : eventsOf(id)) {
      if (e->name != "position" && e->name != "buffering" && e->name != "playing") continue;
      timed += std::to_string(
                   std::chrono::duration_cast<std::chrono::milliseconds>(e->at - start).count()) +
               ":" + e->name + "=" + e->value.description() + " ";
      if (e->name == "playing") {
        playing = e->value == FlutterValue(true);
        if (!playing) endStretch();
      } else if (e->name == "buffering" && e->value == FlutterValue(true)) {
        playing = false;  // until the next "playing" true
        endStretch();
      } else if (e->name == "position" && playing) {
        if (!first) first = e;
        last = e;
      }
    }
    endStretch();
    SCOPED_TRACE(players[i].path + " at rate " + std::to_string(rate) + ": " + timed);
    EXPECT_FALSE(find(id, "completed", true));
    EXPECT_FALSE(find(id, "error"));
    // From 10 s to 30 s the live edge moved on by 20 s: so did the players, whatever their rate.
    EXPECT_GT(lastPosition(id), at10[i] + 14000);
    // Playing, positions move on at the rate asked.
    EXPECT_GE(bestSpan, 400.0);
    EXPECT_NEAR(best, rate, 0.2 * rate);
    if (rate > 1.0) {
      EXPECT_TRUE(find(id, "buffering", true));
    }
  }
}

TEST_F(PlaybackTest, EverySeekIsAnsweredOnceAndSeeksPastALiveWindowGoToTheEdge) {
  testsupport::TestOrigin origin(mediaDir());
  GrowingLivePlaylist live(origin, "/growing/index.m3u8");
  // A failed item has nothing to seek: the reply comes at once, without events.
  callAndWait("open", 1, {arg("path", writeCorrupt(dir_ / "corrupt.mp4").string())});
  ASSERT_TRUE(waitEvent(1, "error")) << trace(1);
  size_t from = events_.size();
  auto reply = call("seek", 1, {arg("positionMs", FlutterValue::int64(1000))});
  EXPECT_TRUE(waitFor([&] { return reply->has_value(); }, 2s)) << trace(1);
  EXPECT_FALSE(find(1, "position", std::nullopt, from)) << trace(1);

  // A live stream opened at a start position outside its window starts at the live edge.
  callAndWait("open", 2,
              {arg("url", origin.url("/growing/index.m3u8")),
               arg("startPositionMs", FlutterValue::int64(60000))});
  ASSERT_TRUE(waitEvent(2, "playing", true)) << trace(2);
  const Event* start = find(2, "position", FlutterValue::int64(60000));
  EXPECT_FALSE(start) << trace(2);

  // A seek past the live window goes to the live edge: the position sent at its start is the
  // edge, not the target, and so is where it lands; playback goes on.
  from = events_.size();
  reply = call("seek", 2, {arg("positionMs", FlutterValue::int64(60000))});
  ASSERT_TRUE(waitFor([&] { return reply->has_value(); }, 20s)) << trace(2);
  const size_t replied = events_.size();
  std::vector<int64_t> after;
  for (size_t i = from; i < replied; ++i)
    if (events_[i].id == 2 && events_[i].name == "position")
      after.push_back(*events_[i].value.asInt64());
  ASSERT_FALSE(after.empty()) << trace(2);
  for (int64_t p : after) EXPECT_LT(p, 60000) << trace(2);
  ASSERT_TRUE(waitFor([&] {
    for (size_t i = replied; i < events_.size(); ++i)
      if (events_[i].id == 2 && events_[i].name == "position" &&
          *events_[i].value.asInt64() > after.front())
        return true;
    return false;
  })) << trace(2);
  EXPECT_FALSE(find(2, "playing", false, replied)) << trace(2);
  EXPECT_FALSE(find(2, "completed", true)) << trace(2);
}

TEST_F(PlaybackTest, TheSessionVolumeReachesPlayingItemsAtOnce) {
  callAndWait("open", 1, {arg("path", (mediaDir() / "clip.mp4").string())});
  ASSERT_TRUE(waitEvent(1, "playing", true)) << trace(1);
  const auto& player = *PlayerRegistry::shared().existingPlayer(1)->player();
  // Polls while the main loop runs, because the volume may reach the pipeline a little later. A
  // pipeline without a volume yet counts as not there, and the tolerance absorbs rounding.
  auto volumeIs = [&](double want) {
    return waitFor([&] {
      auto v = platform::gstPipelineVolume(player);
      return v && std::abs(*v - want) < 1e-3;
    });
  };
  EXPECT_TRUE(volumeIs(1.0));
  // What deviceutil's "setVolume" does: the application music player's volume.
  auto music = platform::MusicPlayer::applicationMusicPlayer();
  music->setVolume(0.25f);
  EXPECT_TRUE(volumeIs(0.25)) << platform::gstPipelineVolume(player).value_or(-1);
  music->setVolume(1.0f);
  EXPECT_TRUE(volumeIs(1.0));
}

TEST_F(PlaybackTest, RatesAtBothEndsOfTheRangePlayAndOthersAreRefused) {
  callAndWait("open", 1, {arg("path", (mediaDir() / "clip.mp4").string()), arg("autoplay", false)});
  ASSERT_TRUE(waitEvent(1, "ready", true));
  // The highest rate is set while paused and must carry over to the play call, with the clip still
  // reaching its end.
  EXPECT_EQ(callAndWait("setRate", 1, {arg("rate", 16.0)}), "null");
  callAndWait("play", 1);
  ASSERT_TRUE(waitEvent(1, "completed", true)) << trace(1);
  EXPECT_FALSE(find(1, "error")) << trace(1);

  EXPECT_EQ(callAndWait("setRate", 1, {arg("rate", 0.0625)}), "null");
  const size_t from = events_.size();
  callAndWait("play", 1);  // from the start again
  ASSERT_TRUE(waitEvent(1, "playing", true, from)) << trace(1);
  const auto& player = *PlayerRegistry::shared().existingPlayer(1)->player();
  // At a sixteenth of normal speed, 0.05 s of media takes about 0.8 s of wall time, so little
  // progress is asked for.
  ASSERT_TRUE(waitFor([&] { return player.currentTime().seconds() > 0.05; })) << trace(1);
  // The clip had played to its end, so a time below one second shows that playback began again
  // from the start.
  EXPECT_LT(player.currentTime().seconds(), 1.0);
  EXPECT_FLOAT_EQ(player.rate(), 0.0625f);

  // One value for each way to fail: 1e-50 is positive as a double but becomes zero as a float,
  // 16.5 lies just above the upper end, and "inf" arrives as text.
  for (const FlutterValue& rate : {FlutterValue(1e-50), FlutterValue(16.5), FlutterValue("inf")}) {
    EXPECT_EQ(callAndWait("setRate", 1, {arg("rate", rate)}), "error:INVALID_RATE");
  }
  // A refused rate must leave the former one in force. 0.0625 is a power of two, so float holds it
  // exactly.
  EXPECT_FLOAT_EQ(player.rate(), 0.0625f);
  EXPECT_FALSE(find(1, "playing", false, from)) << trace(1);
}

TEST_F(PlaybackTest, PositionsNeverPassAKnownDuration) {
  testsupport::TestOrigin origin(mediaDir());
  const std::vector<std::vector<FlutterMap::Entry>> sources = {
      {arg("url", origin.url("/hls_ts_aes/index.m3u8"))},
      {arg("path", (mediaDir() / "clip.mp4").string())},
  };
  for (size_t i = 0; i < sources.size(); ++i) {
    const int64_t id = int64_t(i + 1);
    auto more = sources[i];
    more.push_back(arg("autoplay", false));
    callAndWait("open", id, more);
    ASSERT_TRUE(waitEvent(id, "ready", true)) << trace(id);
    const int64_t duration = *eventsOf(id, "duration").back()->value.asInt64();
    ASSERT_GT(duration, 4000);
    // Far past the end of either source, yet the seek is answered as a success rather than
    // refused.
    EXPECT_EQ(callAndWait("seek", id, {arg("positionMs", FlutterValue::int64(99999))}), "null");
    callAndWait("play", id);
    ASSERT_TRUE(waitFor([&] { return find(id, "completed", true) || find(id, "error"); }))
        << trace(id);
    // This covers the target announced by the seek as well, so 99999 must not appear even for a
    // moment.
    for (const Event* e : eventsOf(id, "position"))
      EXPECT_LE(*e->value.asInt64(), duration) << trace(id);
  }
}

TEST_F(PlaybackTest, ErrorsTellNetworkNotFoundUnsupportedAndUndecodableApart) {
  testsupport::TestOrigin origin(mediaDir());
  std::string refused;  // an address where nothing listens any more
  {
    // The origin is destroyed at the end of this block and its port closes with it, while the
    // address stays in `refused`. The cases below append their paths to it.
    testsupport::TestOrigin gone;
    refused = gone.url("");
  }
  struct Case {
    const char* what;
    std::vector<FlutterMap::Entry> args;
    const char* domain;
    int64_t code;
  };
  // Each network and not-found failure is tried by three routes, direct, file relay and HLS relay,
  // and must give the same domain and code on all of them.
  const std::vector<Case> cases = {
      {"refused, direct", {arg("url", refused + "/clip.mp4")}, "media.network", 5},
      {"refused, relayed file", {arg("url", refused + "/clip")}, "media.network", 5},
      {"refused, relayed HLS", {arg("url", refused + "/index.m3u8")}, "media.network", 5},
      {"404, direct", {arg("url", origin.url("/missing.mp4"))}, "media.notFound", 2},
      {"404, relayed file", {arg("url", origin.url("/missing"))}, "media.notFound", 2},
      {"404, relayed HLS", {arg("url", origin.url("/missing.m3u8"))}, "media.notFound", 2},
      {"unsupported codec",
       {arg("path", (mediaDir() / "vc2.mkv").string())},
       "media.unsupportedFormat",
       3},
  };
  for (size_t i = 0; i < cases.size(); ++i) callAndWait("open", int64_t(i + 1), cases[i].args);
  const bool allFailed = waitFor([&] {
    for (size_t i = 0; i < cases.size(); ++i)
      if (!find(int64_t(i + 1), "error")) return false;
    return true;
  });
  // Names each player that did not fail and then leaves, because the checks below dereference the
  // result of find() and would meet a null pointer.
  if (!allFailed) {
    for (size_t i = 0; i < cases.size(); ++i)
      if (!find(int64_t(i + 1), "error")) ADD_FAILURE() << cases[i].what << ": " << trace(i + 1);
    return;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const int64_t id = int64_t(i + 1);
    SCOPED_TRACE(std::string(cases[i].what) + ": " + trace(id));
    const FlutterValue& error = find(id, "error")->value;
    EXPECT_EQ(*error["domain"].asString(), cases[i].domain);
    EXPECT_EQ(error["code"].asInt64(), cases[i].code);
    EXPECT_FALSE(error["message"].asString()->empty());  // GStreamer's own
    // A failure may surface at several points in a pipeline, but the application must hear of it
    // once.
    EXPECT_EQ(eventsOf(id, "error").size(), 1u);
  }
}

// Eight players opening at once: under load the demuxer posts "This file is corrupt" while the
// decoding bin still holds its errors back (it has just set the demuxer to PAUSED), and the bin
// drops the error. Each player reports it all the same.
TEST_F(PlaybackTest, ACorruptFileAlwaysEndsInADecodeError) {
  for (int64_t id = 1; id <= 8; ++id) {
    // Waits only for the reply to "open", not for the error, so the eight players overlap in their
    // work.
    callAndWait("open", id, {arg("path", (mediaDir() / "corrupt.mp4").string())});
  }
  for (int64_t id = 1; id <= 8; ++id) {
    ASSERT_TRUE(waitFor([&] { return find(id, "error") != nullptr; })) << trace(id);
    const FlutterValue& error = find(id, "error")->value;
    EXPECT_EQ(*error["domain"].asString(), "media.decode");
    EXPECT_EQ(error["code"].asInt64(), 4);
  }
}
TEST_F(PlaybackTest, TwoPlayersOnOneFileHaveTheirOwnAlias) {
  const fs::path mkv = dir_ / "film.mkv";
  fs::copy_file(mediaDir() / "clip.mkv", mkv);
  for (int64_t id : {1, 2}) callAndWait("open", id, {arg("path", mkv.string())});
  ASSERT_TRUE(waitFor([&] { return find(1, "playing", true) && find(2, "playing", true); }))
      << trace(1) << "\n"
      << trace(2);
  const fs::path alias1 = mkv.string() + ".vidplay-alias.1.mp4";
  const fs::path alias2 = mkv.string() + ".vidplay-alias.2.mp4";
  EXPECT_TRUE(fs::exists(alias1) && fs::exists(alias2));
  // Both aliases stand for the same file, so stopping one player must remove its own alias and
  // leave the other in place while that player is still running.
  callAndWait("stop", 1);
  EXPECT_FALSE(fs::exists(alias1));
  EXPECT_TRUE(fs::exists(alias2));
  // The other player plays on to its end.
  ASSERT_TRUE(waitFor([&] { return find(2, "completed", true) || find(2, "error"); })) << trace(2);
  EXPECT_FALSE(find(2, "error")) << trace(2);
  callAndWait("stop", 2);
  EXPECT_FALSE(fs::exists(alias2));
  EXPECT_TRUE(fs::exists(mkv));
}

TEST_F(PlaybackTest, AnOutageOfARelayedStreamIsANetworkErrorNotTheEnd) {
  testsupport::TestOrigin origin(mediaDir());
  // The origin is down for the last two of the five segments: the relay answers their requests
  // with errors, and the demuxer gives up on them.
  testsupport::PathRule down;
  down.status = 503;
  origin.setRule("/hls_ts_aes/seg3.ts", down);
  origin.setRule("/hls_ts_aes/seg4.ts", down);
  callAndWait("open", 1, {arg("url", origin.url("/hls_ts_aes/index.m3u8"))});
  // Waits for either outcome, so that a wrong "completed" is reported at once by the check below
  // and not as a timeout.
  ASSERT_TRUE(waitFor([&] { return find(1, "error") || find(1, "completed", true); })) << trace(1);
  SCOPED_TRACE(trace(1));
  EXPECT_FALSE(find(1, "completed", true));
  ASSERT_TRUE(find(1, "error"));
  EXPECT_EQ(*find(1, "error")->value["domain"].asString(), "media.network");
  EXPECT_EQ(find(1, "error")->value["code"].asInt64(), 5);
  // The position stays where playback stopped, short of the end.
  EXPECT_LT(*eventsOf(1, "position").back()->value.asInt64(), 4000);
  // Shows that the failing segment was really asked for, so the error comes from the outage.
  EXPECT_GT(origin.requestCount("/hls_ts_aes/seg3.ts"), 0u);
}

// A file whose data stops before its stated duration (its index intact, cut at a share of its
// size) ends in an error, of decoding for a local file and of the network for a remote one
// (opened directly or relayed), never in completed, and no position passes what was played.
TEST_F(PlaybackTest, AFileCutShortEndsInAnErrorWherePlaybackStopped) {
  testsupport::TestOrigin origin;
  const std::string whole = readFile(mediaDir() / "clip.mp4");
  const int64_t durationMs =
      int64_t(std::lround(ffprobeDuration((mediaDir() / "clip.mp4").string()) * 1000));
  ASSERT_GT(durationMs, 4000);
  struct Case {
    std::string what;
    std::vector<FlutterMap::Entry> args;
    const char* domain;
    int64_t code;
  };
  std::vector<Case> cases;
  for (int percent : {30, 60, 85}) {
    const std::string cut = whole.substr(0, whole.size() * size_t(percent) / 100);
    const std::string name = "cut" + std::to_string(percent);
    std::ofstream(dir_ / (name + ".mp4"), std::ios::binary) << cut;
    origin.addBody("/" + name + ".mp4", cut, "video/mp4");
    origin.addBody("/" + name, cut, "video/mp4");
    cases.push_back(
        {name + " local", {arg("path", (dir_ / (name + ".mp4")).string())}, "media.decode", 4});
    cases.push_back(
        {name + " remote", {arg("url", origin.url("/" + name + ".mp4"))}, "media.network", 5});
    cases.push_back({name + " relayed", {arg("url", origin.url("/" + name))}, "media.network", 5});
  }
  for (size_t i = 0; i < cases.size(); ++i) callAndWait("open", int64_t(i + 1), cases[i].args);
  ASSERT_TRUE(waitFor(
      [&] {
        for (size_t i = 0; i < cases.size(); ++i)
          if (!find(int64_t(i + 1), "error") && !find(int64_t(i + 1), "completed", true))
            return false;
        return true;
      },
      60s));
  for (size_t i = 0; i < cases.size(); ++i) {
    const int64_t id = int64_t(i + 1);
    SCOPED_TRACE(cases[i].what + ": " + trace(id));
    EXPECT_FALSE(find(id, "completed", true));
    const Event* error = find(id, "error");
    ASSERT_TRUE(error);
    EXPECT_EQ(*error->value["domain"].asString(), cases[i].domain);
    EXPECT_EQ(error->value["code"].asInt64(), cases[i].code);
    // No jump to the duration: every position is short of it, and none after the error passes
    // the last one before it by more than a tick of playback.
    int64_t before = 0;
    for (const Event* e : eventsOf(id, "position")) {
      EXPECT_LT(*e->value.asInt64(), durationMs - 500);
      if (e < error) before = std::max(before, *e->value.asInt64());
      if (e > error) {
        EXPECT_LE(*e->value.asInt64(), before + 300);
      }
    }
  }
}

// A remote file (and a local one) opened at a start position past its end: the positions from
// ready to completed never step back.
TEST_F(PlaybackTest, AFileOpenedPastItsEndCompletesWithoutSteppingBack) {
  testsupport::TestOrigin origin(mediaDir());
  const std::vector<std::vector<FlutterMap::Entry>> sources = {
      {arg("url", origin.url("/clip.mp4"))},
      {arg("path", (mediaDir() / "clip.mp4").string())},
  };
  for (size_t i = 0; i < sources.size(); ++i) {
    auto more = sources[i];
    more.push_back(arg("startPositionMs", FlutterValue::int64(99999)));
    callAndWait("open", int64_t(i + 1), more);
  }
  for (size_t i = 0; i < sources.size(); ++i) {
    const int64_t id = int64_t(i + 1);
    ASSERT_TRUE(waitFor([&] { return find(id, "completed", true) || find(id, "error"); }))
        << trace(id);
    SCOPED_TRACE(trace(id));
    EXPECT_FALSE(find(id, "error"));
    const Event* ready = find(id, "ready", true);
    ASSERT_TRUE(ready);
    std::vector<int64_t> positions;
    for (const Event* e : eventsOf(id, "position"))
      if (e > ready) positions.push_back(*e->value.asInt64());
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  }
}

// A remote file whose origin ignores Range, opened at a start position: the engine cannot seek
// there, so playback starts from the beginning, reading forward, and the position sent says so.
TEST_F(PlaybackTest, AStartPositionTheSourceCannotSeekToStartsFromTheBeginning) {
  testsupport::TestOrigin origin(mediaDir());
  testsupport::PathRule noRange;
  noRange.noRange = true;
  origin.setRule("*", noRange);
  origin.addBody("/files/clip", readFile(mediaDir() / "clip.mp4"), "video/mp4");
  const std::vector<std::string> urls = {origin.url("/clip.mp4"), origin.url("/files/clip")};
  for (size_t i = 0; i < urls.size(); ++i) {
    callAndWait("open", int64_t(i + 1),
                {arg("url", urls[i]), arg("startPositionMs", FlutterValue::int64(4000))});
  }
  for (size_t i = 0; i < urls.size(); ++i) {
    const int64_t id = int64_t(i + 1);
    ASSERT_TRUE(waitFor([&] { return find(id, "completed", true) || find(id, "error"); }))
        << urls[i] << ": " << trace(id);
    SCOPED_TRACE(urls[i] + ": " + trace(id));
    const Event* ready = find(id, "ready", true);
    ASSERT_TRUE(ready);
    // The position after ready: where playback starts (the beginning), not the 4000 asked for.
    const Event* start = find(id, "position", std::nullopt, size_t(ready - events_.data()));
    ASSERT_TRUE(start);
    EXPECT_LT(*start->value.asInt64(), 1000);
    EXPECT_TRUE(find(id, "playing", true));
  }
}

// An origin that stops sending in the middle of a body: once no byte has come for the stall
// bound (shortened here), the item fails with a network error that says so.
TEST_F(PlaybackTest, AStalledOriginIsANetworkErrorAfterTheStallBound) {
  testsupport::TestOrigin origin(mediaDir());
  testsupport::PathRule stall;
  stall.stall = true;
  stall.stallAfterBytes = 30000;
  origin.setRule("/clip.mp4", stall);
  origin.setRule("/hls_ts_aes/seg2.ts", stall);
  platform::setUrlSourceStallBoundForTesting(2s);
  struct Reset {
    ~Reset() { platform::setUrlSourceStallBoundForTesting(platform::kUrlSourceStallBound); }
  } reset;
  const std::vector<std::string> urls = {origin.url("/clip.mp4"),
                                         origin.url("/hls_ts_aes/index.m3u8")};
  for (size_t i = 0; i < urls.size(); ++i)
    callAndWait("open", int64_t(i + 1), {arg("url", urls[i])});
  for (size_t i = 0; i < urls.size(); ++i) {
    const int64_t id = int64_t(i + 1);
    ASSERT_TRUE(waitFor([&] { return find(id, "completed", true) || find(id, "error"); }))
        << urls[i] << ": " << trace(id);
    SCOPED_TRACE(urls[i] + ": " + trace(id));
    EXPECT_FALSE(find(id, "completed", true));
    const Event* error = find(id, "error");
    ASSERT_TRUE(error);
    EXPECT_EQ(*error->value["domain"].asString(), "media.network");
    EXPECT_NE(error->value["message"].asString()->find("No data"), std::string::npos);
  }
}

// A live stream whose origin goes down while it plays is a network error.
TEST_F(PlaybackTest, ALiveOutageIsANetworkError) {
  testsupport::TestOrigin origin(mediaDir());
  GrowingLivePlaylist live(origin, "/growing/index.m3u8");
  callAndWait("open", 1, {arg("url", origin.url("/growing/index.m3u8"))});
  ASSERT_TRUE(waitEvent(1, "playing", true)) << trace(1);
  testsupport::PathRule down;
  down.status = 503;
  origin.setRule("*", down);
  ASSERT_TRUE(waitEvent(1, "error")) << trace(1);
  SCOPED_TRACE(trace(1));
  EXPECT_FALSE(find(1, "completed", true));
  EXPECT_EQ(*find(1, "error")->value["domain"].asString(), "media.network");
  EXPECT_EQ(find(1, "error")->value["code"].asInt64(), 5);
}

// A count of runs from the environment variable `name` (at least 1), else `fallback`.
int runsFromEnvironment(const char* name, int fallback) {
  const char* n = std::getenv(name);
  return n ? std::max(1, std::atoi(n)) : fallback;
}

// How many times the live-404 replacement runs: VN_LIVE404_RUNS, 3 by default.
int live404Runs() {
  return runsFromEnvironment("VN_LIVE404_RUNS", 3);
}

// A relayed live stream whose segments all answer 404, opened paused, played, then replaced by
// a local file while the demuxer is still failing to start it: the new "open" is answered, the
// local file plays, and "stop" is answered too.
TEST_F(PlaybackTest, ReplacingALiveStreamWhoseSegmentsAreMissingIsAnswered) {
  testsupport::TestOrigin origin(mediaDir());
  testsupport::PathRule missing;
  missing.status = 404;
  origin.setRule("/live/seg*", missing);
  const std::string local = (mediaDir() / "clip.mp4").string();
  for (int run = 0; run < live404Runs(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const int64_t id = 1 + run % 4;
    const size_t from = events_.size();
    auto replies = std::vector{
        call("open", id, {arg("url", origin.url("/live/index.m3u8")), arg("autoplay", false)}),
        call("play", id)};
    // Replaced at a moment of the start that differs from run to run.
    if (run % 3 != 0) {
      const size_t segs = origin.requestCount();
      waitFor([&] { return origin.requestCount() > segs + size_t(run % 3); }, 5s);
    }
    replies.push_back(call("open", id, {arg("path", local)}));
    ASSERT_TRUE(waitFor(
        [&] {
          for (auto& r : replies)
            if (!r->has_value()) return false;
          return true;
        },
        20s))
        << "a call got no reply: " << trace(id);
    for (auto& r : replies) EXPECT_EQ(r->value_or(""), "null");
    ASSERT_TRUE(waitFor(
        [&] { return find(id, "playing", true, from) || find(id, "error", {}, from); }, 20s))
        << trace(id);
    EXPECT_EQ(callAndWait("stop", id), "null") << trace(id);
  }
}

// An origin that holds back its answer while items start: their sources wait for it on the
// start's own thread, so every call is answered at once and the main thread goes on. A stop, a
// dispose or another open replace the start: it ends at once, without the origin's answer, and
// nothing of the replaced item is sent afterwards. A seek and a rate asked during a start apply
// once it has ended.
TEST_F(PlaybackTest, AStartWaitingForItsOriginHoldsNoCallBack) {
  testsupport::TestOrigin origin(mediaDir());
  testsupport::PathRule hold;
  hold.stall = true;
  origin.setRule("/clip.mp4", hold);
  const std::string url = origin.url("/clip.mp4");
  const std::string local = (mediaDir() / "clip.mp4").string();
  // Releases the origin when the test says so, or after 15 s at most (a start that held the main
  // thread would hold the test's calls until then).
  std::mutex mutex;
  std::condition_variable cv;
  bool go = false;
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 15s, [&] { return go; });
    released = true;
    origin.clearRules();
    origin.releaseAll();
  });
  auto release = [&] {
    {
      std::lock_guard lock(mutex);
      go = true;
    }
    cv.notify_all();
    releaser.join();
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::vector<FlutterMap::Entry>>> then;  // after the open
  };
  const std::vector<Case> replaced = {
      {"stop", {{"stop", {}}}},
      {"dispose", {{"dispose", {}}}},
      {"another open", {{"open", {arg("path", local)}}}},
  };
  const size_t before = events_.size();
  bool answered = true;
  for (size_t i = 0; i < replaced.size(); ++i) {
    const int64_t id = int64_t(i + 2);
    if (!call("open", id, {arg("url", url)})->has_value()) answered = false;
    ASSERT_TRUE(origin.waitForRequests("/clip.mp4", i + 1));
    for (auto& [method, more] : replaced[i].then)
      if (!call(method, id, more)->has_value()) answered = false;
  }
  // Answered within each call, and every replaced start has ended, while the origin holds back.
  const bool ended = platform::waitForStoppedPipelines(10s);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(ended) << "a replaced start waited for its origin";
  EXPECT_FALSE(released) << "the calls were answered only once the origin answered";

  // A start that goes on: a rate and a seek asked meanwhile are answered (the seek once it has
  // landed) and apply when the origin answers.
  std::vector<std::shared_ptr<std::optional<std::string>>> replies = {
      call("open", 1, {arg("url", url)}), call("setRate", 1, {arg("rate", 2.0)}),
      call("seek", 1, {arg("positionMs", FlutterValue::int64(2000))})};
  ASSERT_TRUE(origin.waitForRequests("/clip.mp4", replaced.size() + 1));
  EXPECT_TRUE(replies[0]->has_value() && replies[1]->has_value());
  EXPECT_FALSE(released) << "the calls were answered only once the origin answered";
  release();
  ASSERT_TRUE(waitFor([&] { return replies[2]->has_value(); })) << trace(1);
  for (auto& r : replies) EXPECT_EQ(r->value_or(""), "null");
  ASSERT_TRUE(waitEvent(1, "playing", true)) << trace(1);
  ASSERT_TRUE(waitFor([&] {
    const auto positions = eventsOf(1, "position");
    return !positions.empty() && *positions.back()->value.asInt64() > 2500;
  })) << trace(1);
  EXPECT_TRUE(find(1, "rate", FlutterValue(2.0))) << trace(1);
  EXPECT_FALSE(find(1, "error")) << trace(1);
  // The other open plays the local file; nothing of the stopped and disposed starts comes.
  ASSERT_TRUE(waitEvent(4, "playing", true)) << trace(4);
  EXPECT_FALSE(find(4, "error")) << trace(4);
  for (int64_t id : {2, 3}) {
    EXPECT_FALSE(find(id, "ready", true, before)) << trace(id);
    EXPECT_FALSE(find(id, "error")) << trace(id);
  }
}

// "stop" and "dispose" of a playing item send the documented burst and nothing else: not the
// engine's pause, not the item's last position or duration, before or after it. Each call is
// made from the main queue, behind the events already on their way, so that what follows its
// reply is what the call caused.
TEST_F(PlaybackTest, StopAndDisposeSendExactlyTheirBurst) {
  const std::vector<std::string> kBurst = {"playing=false", "buffering=false", "completed=false",
                                           "position=0",    "duration=0",      "buffered=0",
                                           "opened=false"};
  const std::string clip = (mediaDir() / "clip.mp4").string();
  for (const char* method : {"stop", "dispose"}) {
    for (int run = 0; run < 20; ++run) {
      SCOPED_TRACE(std::string(method) + " run " + std::to_string(run));
      const int64_t id = 1;
      const size_t opened = events_.size();
      EXPECT_EQ(callAndWait("open", id, {arg("path", clip)}), "null");
      // Playing, with a periodic position past the start.
      ASSERT_TRUE(waitFor([&] {
        const Event* playing = find(id, "playing", true, opened);
        if (!playing) return false;
        for (size_t i = size_t(playing - events_.data()); i < events_.size(); ++i)
          if (events_[i].id == id && events_[i].name == "position" &&
              events_[i].value.asInt64().value_or(0) > 0)
            return true;
        return false;
      })) << trace(id);
      size_t replied = 0;
      bool answered = false;
      platform::runOnMain([&] {
        auto reply = call(method, id);
        ASSERT_TRUE(reply->has_value());  // answered within the call
        replied = events_.size();
        answered = true;
      });
      ASSERT_TRUE(waitFor([&] { return answered; }));
      auto sinceReply = [&] {
        std::vector<std::string> out;
        for (size_t i = replied; i < events_.size(); ++i)
          if (events_[i].id == id)
            out.push_back(events_[i].name + "=" + events_[i].value.description());
        return out;
      };
      ASSERT_TRUE(waitFor([&] { return sinceReply().size() >= kBurst.size(); })) << trace(id);
      // Nothing more comes: the stopped item's late reports are not sent either.
      EXPECT_FALSE(waitFor([&] { return sinceReply().size() > kBurst.size(); }, 300ms));
      EXPECT_EQ(sinceReply(), kBurst);
    }
  }
}

// The engine names the loopback addresses it read in its messages; the application hears of the
// address it opened, never of the relay's port or secret.
TEST_F(PlaybackTest, RelayedErrorsNameTheOpenedAddress) {
  testsupport::TestOrigin origin(mediaDir());
  testsupport::PathRule down;
  down.status = 503;
  origin.setRule("/hls_ts_aes/seg*", down);
  const std::vector<std::string> addresses = {
      origin.url("/missing.m3u8"),           // the entry playlist is not found
      origin.url("/hls_ts_aes/index.m3u8"),  // its segments fail
      origin.url("/missing"),                // a relayed file that is not found
  };
  std::vector<std::string> aliases;
  for (size_t i = 0; i < addresses.size(); ++i) {
    const int64_t id = int64_t(i + 1);
    callAndWait("open", id, {arg("url", addresses[i])});
    auto server = PlayerRegistry::shared().existingPlayer(id)->localHLSServer();
    ASSERT_TRUE(server);
    aliases.push_back(
        server->remoteStreamAliasURL().value_or(server->remoteFileAliasURL().value_or("")));
  }
  for (size_t i = 0; i < addresses.size(); ++i) {
    const int64_t id = int64_t(i + 1);
    ASSERT_TRUE(waitEvent(id, "error")) << trace(id);
    const std::string message = *find(id, "error")->value["message"].asString();
    SCOPED_TRACE(addresses[i] + ": " + message);
    // "http://127.0.0.1:PORT/SECRET/...": neither the port nor the secret.
    const std::string hostPort = aliases[i].substr(7, aliases[i].find('/', 7) - 7);
    const std::string secret = aliases[i].substr(8 + hostPort.size(), 32);
    EXPECT_EQ(message.find(hostPort), std::string::npos);
    EXPECT_EQ(message.find(secret), std::string::npos);
    if (message.find("http") != std::string::npos) {
      EXPECT_NE(message.find(addresses[i]), std::string::npos);
    }
  }
}

// A local copy of the "master" stream as the downloader leaves one: the playlist (no extension)
// a local master that names its one variant and its renditions by absolute paths in the folder
// beside it. `subtitles` rewrites the attributes of the English subtitles rendition (DEFAULT=YES
// in the source).
fs::path makeCopyWithSubtitles(const fs::path& dir, const std::string& name,
                               const std::string& englishMarks) {
  const fs::path from = hlsKindsDir() / "master";
  const fs::path files = dir / (name + "-plus");
  fs::create_directories(files);
  for (const char* sub : {"v0", "audio", "subs_en", "subs_fr"}) {
    fs::copy(from / sub, files / sub, fs::copy_options::recursive);
  }
  std::istringstream lines(readFile(from / "master.m3u8"));
  std::string out, line;
  bool skipVariant = false;
  while (std::getline(lines, line)) {
    if (line.rfind("#EXT-X-STREAM-INF", 0) == 0 && line.find("160x90") != std::string::npos) {
      skipVariant = true;  // one variant, as in a copy
      continue;
    }
    if (skipVariant) {
      skipVariant = false;
      continue;
    }
    if (line.find("NAME=\"English\"") != std::string::npos) {
      const auto at = line.find("DEFAULT=YES,AUTOSELECT=YES");
      line = line.substr(0, at) + englishMarks + line.substr(at + 26);
    }
    const auto uri = line.find("URI=\"");
    if (uri != std::string::npos) {
      line = line.substr(0, uri + 5) + files.string() + "/" + line.substr(uri + 5);
    } else if (!line.empty() && line[0] != '#') {
      line = (files / line).string();
    }
    out += line + "\n";
  }
  std::ofstream(dir / name) << out;
  return dir / name;
}

// The subtitles rendition marked DEFAULT (or FORCED) is drawn into the view's picture where its
// cue is; unmarked subtitles are not: that picture is the one of the variant alone.
TEST_F(PlaybackTest, DefaultOrForcedSubtitlesOfACopyAreShownInTheView) {
  // The same stream relayed from an origin: a master of one variant with the subtitles.
  testsupport::TestOrigin origin(hlsKindsDir());
  std::string remote = readFile(hlsKindsDir() / "master" / "master.m3u8");
  remote = remote.substr(0, remote.find("#EXT-X-STREAM-INF:BANDWIDTH=150000"));
  origin.addBody("/master/one.m3u8", remote, "application/vnd.apple.mpegurl");
  struct Player {
    const char* what;
    std::string key;  // "path" or "url"
    std::string source;
    bool shows;
  };
  const std::vector<Player> players = {
      {"default", "path",
       makeCopyWithSubtitles(dir_, "default", "DEFAULT=YES,AUTOSELECT=YES").string(), true},
      {"forced", "path", makeCopyWithSubtitles(dir_, "forced", "DEFAULT=NO,FORCED=YES").string(),
       true},
      {"none marked", "path",
       makeCopyWithSubtitles(dir_, "plain", "DEFAULT=NO,AUTOSELECT=YES").string(), false},
      // The variant's own playlist: the picture without subtitles.
      {"variant alone", "path", (dir_ / "plain-plus" / "v0" / "index.m3u8").string(), false},
      {"remote stream, default", "url", origin.url("/master/one.m3u8"), true},
  };
  std::vector<std::shared_ptr<platform::PlayerLayerView>> views;
  for (size_t i = 0; i < players.size(); ++i) {
    const int64_t id = int64_t(i + 1);
    auto params = FlutterValue::map({{"playerId", int32_t(id)}, {"fit", "fill"}});
    EXPECT_FALSE(engine_->createPlatformView(
        kViewType, 100 + id, FlutterStandardMessageCodec::sharedInstance().encode(params),
        {320, 180}));
    views.push_back(
        std::dynamic_pointer_cast<platform::PlayerLayerView>(engine_->platformView(100 + id)));
    ASSERT_TRUE(views.back());
    EXPECT_EQ(callAndWait("open", id,
                          {arg(players[i].key.c_str(), players[i].source), arg("autoplay", false)}),
              "null");
  }
  for (size_t i = 0; i < players.size(); ++i)
    ASSERT_TRUE(waitEvent(int64_t(i + 1), "ready", true)) << trace(int64_t(i + 1));

  // Pixels of a region that differ clearly from the picture without subtitles.
  auto differing = [](const platform::Image& a, const platform::Image& b, int x0, int y0, int x1,
                      int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        const platform::Color p = a.pixel(x, y), q = b.pixel(x, y);
        if (std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b) > 120) ++n;
      }
    return n;
  };
  // "en cue 0" shows from 0 to 1.5 s, at the bottom of the picture (the demuxer lands a seek on
  // the start of its segment: 1 s). The cues arrive a moment after the copy is ready: the
  // pictures at 1 s are taken again until they show.
  std::vector<platform::Image> shots;
  const auto deadline = Clock::now() + 20s;
  do {
    for (size_t i = 0; i < players.size(); ++i) {
      EXPECT_EQ(callAndWait("seek", int64_t(i + 1), {arg("positionMs", FlutterValue::int64(1000))}),
                "null");
    }
    shots.clear();
    for (const auto& v : views) shots.push_back(v->snapshot());
    bool allShown = true;
    for (size_t i = 0; i < players.size(); ++i)
      if (players[i].shows && differing(shots[i], shots[3], 0, 100, 320, 180) < 40)
        allShown = false;
    if (allShown) break;
  } while (Clock::now() < deadline);
  for (size_t i = 0; i < players.size(); ++i) {
    SCOPED_TRACE(players[i].what);
    // The same picture above the cue's region.
    EXPECT_LT(differing(shots[i], shots[3], 0, 0, 320, 100), 10);
    const int below = differing(shots[i], shots[3], 0, 100, 320, 180);
    if (players[i].shows) {
      EXPECT_GE(below, 40);
    } else {
      EXPECT_LT(below, 10);
    }
  }
}

// A local copy of the "tracks" stream (three audio languages, two subtitles) as the downloader
// leaves one for the audio languages `audio` ("" for every one): a local master that lists the
// kept renditions, with their attributes, by absolute paths in the folder beside it.
fs::path makeTracksCopy(const fs::path& dir, const std::string& name,
                        const std::vector<std::string>& audio) {
  const fs::path from = hlsKindsDir() / "tracks";
  const fs::path files = dir / (name + "-plus");
  fs::create_directories(files);
  std::istringstream lines(readFile(from / "master.m3u8"));
  std::string out, line;
  while (std::getline(lines, line)) {
    if (line.rfind("#EXT-X-MEDIA:TYPE=AUDIO", 0) == 0 && !audio.empty()) {
      bool kept = false;
      for (const auto& lang : audio)
        kept = kept || line.find("LANGUAGE=\"" + lang + "\"") != std::string::npos;
      if (!kept) continue;
    }
    const auto uri = line.find("URI=\"");
    std::string sub;
    if (uri != std::string::npos) {
      const auto end = line.find('"', uri + 5);
      sub = line.substr(uri + 5, end - uri - 5);
      line = line.substr(0, uri + 5) + (files / sub).string() + line.substr(end);
    } else if (!line.empty() && line[0] != '#') {
      sub = line;
      line = (files / line).string();
    }
    if (!sub.empty()) {
      const fs::path folder = fs::path(sub).parent_path();
      if (!fs::exists(files / folder)) fs::copy(from / folder, files / folder);
    }
    out += line + "\n";
  }
  std::ofstream(dir / name) << out;
  return dir / name;
}

// Each copy and the relayed stream list the tracks they hold; a switch of audio changes the tone
// that reaches the audio sink (each language has its own); a switch of subtitles shows the
// chosen rendition's cue in the picture at its time, and none shows nothing.
TEST_F(PlaybackTest, TracksOfCopiesAndARelayedStreamAreListedAndSwitched) {
  testsupport::TestOrigin origin(hlsKindsDir());
  struct Source {
    const char* what;
    std::string key, source;
    std::vector<std::string> languages;  // of the audio tracks, in order
    double tone;                         // of the default audio
    int switchTo;                        // an audio track to switch to; -1: none
    double switchedTone;
  };
  const std::map<std::string, double> tones = {{"en", 440}, {"fr", 660}, {"de", 880}};
  const std::vector<Source> sources = {
      {"copy fr", "path", makeTracksCopy(dir_, "fr", {"fr"}).string(), {"fr"}, 660, -1, 0},
      {"copy en de",
       "path",
       makeTracksCopy(dir_, "ende", {"en", "de"}).string(),
       {"en", "de"},
       440,
       1,
       880},
      {"copy all",
       "path",
       makeTracksCopy(dir_, "all", {}).string(),
       {"en", "fr", "de"},
       440,
       1,
       660},
      {"copy default",
       "path",
       makeTracksCopy(dir_, "default", {"en"}).string(),
       {"en"},
       440,
       -1,
       0},
      {"relayed stream", "url", origin.url("/tracks/master.m3u8"), {"en", "fr", "de"}, 440, 2, 880},
  };
  std::vector<std::shared_ptr<platform::PlayerLayerView>> views;
  for (size_t i = 0; i < sources.size(); ++i) {
    const int64_t id = int64_t(i + 1);
    auto params = FlutterValue::map({{"playerId", int32_t(id)}, {"fit", "fill"}});
    EXPECT_FALSE(engine_->createPlatformView(
        kViewType, 100 + id, FlutterStandardMessageCodec::sharedInstance().encode(params),
        {320, 180}));
    views.push_back(
        std::dynamic_pointer_cast<platform::PlayerLayerView>(engine_->platformView(100 + id)));
    EXPECT_EQ(callAndWait("open", id,
                          {arg(sources[i].key.c_str(), sources[i].source), arg("autoplay", false)}),
              "null");
  }
  // The languages of a list of tracks, and the index of the selected one.
  auto languages = [](const FlutterValue& list) {
    std::vector<std::string> out;
    for (const FlutterValue& t : *list.getIf<FlutterList>())
      out.push_back(*t["language"].asString());
    return out;
  };
  auto selected = [](const FlutterValue& list) {
    int at = -1, n = 0;
    for (const FlutterValue& t : *list.getIf<FlutterList>()) {
      if (t["selected"] == FlutterValue(true)) at = at < 0 ? n : -2;  // -2: more than one
      ++n;
    }
    return at;
  };
  for (size_t i = 0; i < sources.size(); ++i) {
    SCOPED_TRACE(sources[i].what);
    const int64_t id = int64_t(i + 1);
    ASSERT_TRUE(waitEvent(id, "tracks")) << trace(id);
    const Event* ready = find(id, "ready");
    const Event* tracks = find(id, "tracks");
    ASSERT_TRUE(ready);
    EXPECT_LT(ready, tracks);  // after ready
    EXPECT_EQ(languages(tracks->value["audio"]), sources[i].languages);
    EXPECT_EQ(selected(tracks->value["audio"]), 0);
    EXPECT_EQ(languages(tracks->value["subtitles"]), (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(selected(tracks->value["subtitles"]), 0);  // en is DEFAULT
    const FlutterValue first = tracks->value["subtitles"].getIf<FlutterList>()->at(0);
    EXPECT_EQ(first["name"], FlutterValue("English"));
  }
  // The tone the sink receives, once it is near `want`.
  // The tone is measured where every rendition is decoded in real time: under ThreadSanitizer's
  // slowdown (on two cores) the sink was seen to go on with a mixture of two tones for good, so
  // there the switches are made and checked by their events only.
#if defined(__SANITIZE_THREAD__)
  constexpr bool kMeasureTone = false;
#else
  constexpr bool kMeasureTone = true;
#endif
  // The stream is short: where it ends before the tone has settled (a slow machine, with the
  // second of audio the sink already holds), it is played again from its start.
  auto toneNear = [&](int64_t id, double want) {
    auto player = PlayerRegistry::shared().existingPlayer(id)->player();
    std::optional<double> f;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const size_t from = events_.size();
      const bool near = waitFor(
          [&] {
            f = platform::gstAudioSinkFrequency(*player);
            return (f && std::abs(*f - want) < 25) || find(id, "completed", true, from);
          },
          20s);
      if (f && std::abs(*f - want) < 25) return std::string("near");
      if (!near || !find(id, "completed", true, from)) break;
      callAndWait("seek", id, {arg("positionMs", FlutterValue::int64(0))});
      callAndWait("play", id);
    }
    return "tone " + (f ? std::to_string(*f) : "none");
  };
  // One player after the other (the stream lasts 4 s): the default's tone, then the other's.
  for (size_t i = 0; i < sources.size(); ++i) {
    SCOPED_TRACE(sources[i].what);
    const int64_t id = int64_t(i + 1);
    callAndWait("play", id);
    if (kMeasureTone) {
      EXPECT_EQ(toneNear(id, sources[i].tone), "near");
    }
    if (sources[i].switchTo >= 0) {
      EXPECT_EQ(callAndWait("seek", id, {arg("positionMs", FlutterValue::int64(0))}), "null");
      const size_t from = events_.size();
      EXPECT_EQ(callAndWait("selectAudio", id,
                            {arg("trackId", FlutterValue::int64(sources[i].switchTo))}),
                "null");
      if (kMeasureTone) {
        EXPECT_EQ(toneNear(id, sources[i].switchedTone), "near") << trace(id);
      }
      ASSERT_TRUE(waitEvent(id, "tracks", std::nullopt, from));
      EXPECT_EQ(selected(find(id, "tracks", std::nullopt, from)->value["audio"]),
                sources[i].switchTo);
    }
    callAndWait("pause", id);
  }
  {
    // A switch while paused: answered at once, made when playback goes on; a seek in between
    // is a seek as any other.
    const int64_t id = 3;  // "copy all", paused on French
    EXPECT_EQ(callAndWait("selectAudio", id, {arg("trackId", FlutterValue::int64(2))}), "null");
    EXPECT_EQ(callAndWait("seek", id, {arg("positionMs", FlutterValue::int64(0))}), "null");
    callAndWait("play", id);
    if (kMeasureTone) {
      EXPECT_EQ(toneNear(id, 880), "near");
    }
    callAndWait("pause", id);
  }
  // Subtitles, paused at a cue of both renditions (2.0 to 2.5 s: "en cue 1", "de cue 1").
  auto pictureAt2s = [&](int64_t id) {
    EXPECT_EQ(callAndWait("seek", id, {arg("positionMs", FlutterValue::int64(2000))}), "null");
    return views[size_t(id - 1)]->snapshot();
  };
  auto differing = [](const platform::Image& a, const platform::Image& b, int y0, int y1,
                      int by = 120) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = 0; x < 320; ++x) {
        const platform::Color p = a.pixel(x, y), q = b.pixel(x, y);
        if (std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b) > by) ++n;
      }
    return n;
  };
  for (size_t i = 0; i < sources.size(); ++i) {
    SCOPED_TRACE(sources[i].what);
    const int64_t id = int64_t(i + 1);
    const platform::Image english = pictureAt2s(id);
    EXPECT_EQ(callAndWait("selectSubtitles", id, {arg("trackId", FlutterValue())}), "null");
    const platform::Image none = pictureAt2s(id);
    const size_t from = events_.size();
    EXPECT_EQ(callAndWait("selectSubtitles", id, {arg("trackId", FlutterValue::int64(1))}), "null");
    ASSERT_TRUE(waitEvent(id, "tracks", std::nullopt, from));
    EXPECT_EQ(selected(find(id, "tracks", std::nullopt, from)->value["subtitles"]), 1);
    const platform::Image german = pictureAt2s(id);
    EXPECT_LT(differing(english, none, 0, 100), 10);  // the same picture above the cue
    EXPECT_GE(differing(english, none, 100, 180), 40);
    EXPECT_GE(differing(german, none, 100, 180), 40);
    // "de cue 1" where "en cue 1" was: two letters of small text.
    EXPECT_GE(differing(german, english, 100, 180, 30), 15);
  }
}

// Switches that cannot be made are refused with their error, and every call is answered once.
TEST_F(PlaybackTest, BadTrackSwitchesGetTheirErrorsOnce) {
  auto counted = [&](const std::string& method, int64_t id, std::vector<FlutterMap::Entry> more) {
    FlutterMap args;
    args.set(FlutterValue("playerId"), FlutterValue::int64(id));
    for (auto& e : more) args.set(e.first, e.second);
    auto replies = std::make_shared<std::vector<std::string>>();
    engine_->binaryMessenger()->dispatchFromApplication(
        kMethods,
        FlutterStandardMethodCodec::sharedInstance().encodeMethodCall(
            FlutterMethodCall(method, FlutterValue(std::move(args)))),
        [replies](std::vector<uint8_t> bytes) {
          auto env = FlutterStandardMethodCodec::sharedInstance().decodeEnvelope(bytes);
          auto* e = std::get_if<FlutterError>(&env);
          replies->push_back(e ? "error:" + e->code() : std::get<FlutterValue>(env).description());
        });
    return replies;
  };
  const std::string copy = makeTracksCopy(dir_, "all", {}).string();
  callAndWait("create", 2);
  struct Case {
    const char* method;
    int64_t id;
    std::vector<FlutterMap::Entry> args;
    const char* reply;
  };
  const std::vector<Case> before = {
      {"selectAudio", 1, {arg("trackId", FlutterValue::int64(0))}, "error:UNKNOWN_PLAYER"},
      {"selectSubtitles", 1, {}, "error:UNKNOWN_PLAYER"},
      {"selectAudio", 2, {arg("trackId", FlutterValue::int64(0))}, "error:NOT_READY"},
      {"selectSubtitles", 2, {arg("trackId", FlutterValue::int64(0))}, "error:NOT_READY"},
      {"selectAudio", 2, {}, "error:INVALID_TRACK"},
      {"selectAudio", 2, {arg("trackId", FlutterValue("en"))}, "error:INVALID_TRACK"},
      {"selectSubtitles", 2, {arg("trackId", FlutterValue::list({0}))}, "error:INVALID_TRACK"},
  };
  std::vector<std::pair<const Case*, std::shared_ptr<std::vector<std::string>>>> asked;
  for (const Case& c : before) asked.emplace_back(&c, counted(c.method, c.id, c.args));
  EXPECT_EQ(callAndWait("open", 2, {arg("path", copy), arg("autoplay", false)}), "null");
  ASSERT_TRUE(waitEvent(2, "tracks")) << trace(2);
  const std::vector<Case> after = {
      {"selectAudio", 2, {arg("trackId", FlutterValue::int64(3))}, "error:UNKNOWN_TRACK"},
      {"selectAudio", 2, {arg("trackId", FlutterValue::int64(-1))}, "error:UNKNOWN_TRACK"},
      {"selectSubtitles", 2, {arg("trackId", FlutterValue::int64(2))}, "error:UNKNOWN_TRACK"},
      {"selectAudio", 2, {arg("trackId", FlutterValue::int64(0))}, "null"},  // plays already
      {"selectAudio", 2, {arg("trackId", FlutterValue("2"))}, "null"},
      {"selectSubtitles", 2, {arg("trackId", FlutterValue())}, "null"},
  };
  for (const Case& c : after) asked.emplace_back(&c, counted(c.method, c.id, c.args));
  ASSERT_TRUE(waitFor([&] {
    for (auto& [c, replies] : asked)
      if (replies->empty()) return false;
    return true;
  }));
  // A switch asked as the item goes is answered too.
  auto late = counted("selectAudio", 2, {arg("trackId", FlutterValue::int64(1))});
  callAndWait("stop", 2);
  ASSERT_TRUE(waitFor([&] { return !late->empty(); }));
  platform::MainLoop::runUntil([] { return false; }, 300ms);  // room for a second reply
  for (auto& [c, replies] : asked) {
    SCOPED_TRACE(std::string(c->method) + " " + c->reply);
    EXPECT_EQ(*replies, std::vector<std::string>{c->reply});
  }
  EXPECT_EQ(late->size(), 1u);
}

// ---- Random orders of commands ----

// Seeds of the random stress test: VN_STRESS_SEEDS (how many, from seed 1), 2 by default; the
// long run is `./dev test stress`.
int stressSeeds() {
  return runsFromEnvironment("VN_STRESS_SEEDS", 2);
}

// Four players, twenty rounds of opens (a local file, a remote file opened directly, a remote
// file that answers 404, a relayed HLS stream, a relayed live stream whose segments all answer
// 404, opened paused and played at once), seeks, rates, pauses and disposals in an order and at
// intervals that the seed decides: nothing crashes and every call is answered once.
TEST_F(PlaybackTest, RandomCommandsOfFourPlayersAreEachAnsweredOnce) {
  testsupport::TestOrigin origin(mediaDir());
  testsupport::PathRule notFound;
  notFound.status = 404;
  origin.setRule("/live/seg*", notFound);
  const std::string local = (mediaDir() / "clip.mp4").string();
  for (int seed = 1; seed <= stressSeeds(); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto pick = [&](int n) { return int(random() % unsigned(n)); };
    std::vector<std::pair<std::string, std::shared_ptr<std::optional<std::string>>>> calls;
    auto send = [&](const std::string& method, int64_t id, std::vector<FlutterMap::Entry> more) {
      calls.emplace_back(method + " " + std::to_string(id), call(method, id, std::move(more)));
    };
    for (int round = 0; round < 20; ++round) {
      const int ops = 3 + pick(5);
      for (int op = 0; op < ops; ++op) {
        const int64_t id = 1 + pick(4);
        switch (pick(10)) {
          case 0:
            send("open", id, {arg("path", local)});
            break;
          case 1:
            send("open", id, {arg("url", origin.url("/clip.mp4"))});
            break;
          case 2:
            send("open", id, {arg("url", origin.url("/missing.mp4"))});
            break;
          case 3:
            send("open", id, {arg("url", origin.url("/hls_ts_aes/index.m3u8"))});
            break;
          case 4:
            send("seek", id, {arg("positionMs", FlutterValue::int64(pick(6000)))});
            break;
          case 5:
            send("setRate", id, {arg("rate", 0.5 + pick(4) * 0.5)});
            break;
          case 6:
            send("pause", id, {});
            break;
          case 7:
            send("play", id, {});
            break;
          case 8:
            send("dispose", id, {});
            break;
          case 9:
            send("open", id, {arg("url", origin.url("/live/index.m3u8")), arg("autoplay", false)});
            send("play", id, {});
            break;
        }
        // Let the engine get on with it for a while before the next command.
        bool due = false;
        platform::runOnMainAfter(std::chrono::milliseconds(pick(100)), [&due] { due = true; });
        waitFor([&] { return due; }, 5s);
      }
    }
    for (int64_t id = 1; id <= 4; ++id) send("dispose", id, {});
    const bool answered = waitFor(
        [&] {
          for (auto& c : calls)
            if (!c.second->has_value()) return false;
          return true;
        },
        30s);
    std::string missing;
    for (auto& c : calls)
      if (!c.second->has_value()) missing += c.first + "; ";
    EXPECT_TRUE(answered) << "no reply: " << missing;
    for (auto& c : calls) EXPECT_NE(c.second->value_or(""), "notImplemented") << c.first;
  }
}

// ---- Views on decoded pictures ----

// How far a snapshot is from the picture drawn with each scaling (mean difference per channel,
// sampled on a grid away from the borders of the drawn picture).
struct Scaling {
  const char* name;
  double x, y, w, h;  // where the 640x360 picture lands in 320x240
};
// The smaller of 320/640 and 240/360 is 0.5, so the picture becomes 320x180 and leaves (240 - 180)
// / 2 = 30 rows above and below.
const Scaling kContain{"contain", 0, 30, 320, 180};
// The larger factor, 2/3, gives 426.667x240. The excess width is split between both sides, so the
// left edge lies at (320 - 426.667) / 2 = -53.333.
const Scaling kCover{"cover", -53.333, 0, 426.667, 240};
const Scaling kFill{"fill", 0, 0, 320, 240};

// Compares 20 by 15 sample points, three channels each; 0 means identical and 255 is the largest
// possible result.
double distance(const platform::Image& img, const platform::VideoFrame& f, const Scaling& s) {
  double sum = 0;
  int n = 0;
  for (int y = 8; y < 240; y += 16) {
    for (int x = 8; x < 320; x += 16) {
      // Maps the centre of a view pixel back into the frame. With "contain", the point (8, 120)
      // gives fx = 8.5 / 320 * 640 = 17 and fy = 90.5 / 180 * 360 = 181; at y = 8, fy is -43,
      // which lies in the bar.
      const double fx = (x + 0.5 - s.x) / s.w * f.width, fy = (y + 0.5 - s.y) / s.h * f.height;
      uint8_t want[3] = {0, 0, 0};  // outside the picture: black
      // The range is tested on the doubles, because converting to int truncates toward zero and
      // would turn -0.5 into the valid column 0.
      if (fx >= 0 && fy >= 0 && fx < f.width && fy < f.height) {
        const uint8_t* p = f.pixel(int(fx), int(fy));
        std::copy(p, p + 3, want);
      }
      const platform::Color c = img.pixel(x, y);
      sum += std::abs(c.r - want[0]) + std::abs(c.g - want[1]) + std::abs(c.b - want[2]);
      n += 3;
    }
  }
  return sum / n;
}

// Looks at each fourth pixel in both directions and tolerates channel values up to 8. An image
// without pixels also counts as black, so check the size where that matters.
bool allBlack(const platform::Image& img) {
  for (int y = 0; y < img.height; y += 4)
    for (int x = 0; x < img.width; x += 4) {
      const platform::Color c = img.pixel(x, y);
      if (c.r > 8 || c.g > 8 || c.b > 8) return false;
    }
  return true;
}

// Checks each pixel of one row, with the same tolerance as allBlack; `y` must lie inside the
// image.
bool rowBlack(const platform::Image& img, int y) {
  for (int x = 0; x < img.width; ++x) {
    const platform::Color c = img.pixel(x, y);
    if (c.r > 8 || c.g > 8 || c.b > 8) return false;
  }
  return true;
}

TEST_F(PlaybackTest, ViewsScaleThePictureByFitAndGoBlackOnDispose) {
  auto makeView = [&](int64_t viewId, const char* fit) {
    auto params = FlutterValue::map({{"playerId", int32_t{1}}, {"fit", fit}});
    auto error = engine_->createPlatformView(
        kViewType, viewId, FlutterStandardMessageCodec::sharedInstance().encode(params),
        {320, 240});
    EXPECT_FALSE(error);
    // The cast gives null if the view is missing or of another type; the assertion after both
    // calls catches that.
    return std::dynamic_pointer_cast<platform::PlayerLayerView>(engine_->platformView(viewId));
  };
  auto a = makeView(100, "contain");
  auto b = makeView(101, "contain");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(allBlack(a->snapshot()));
  callAndWait("open", 1, {arg("path", (mediaDir() / "clip.mp4").string()), arg("autoplay", false)});
  auto player = PlayerRegistry::shared().existingPlayer(1)->player();
  // Both conditions are needed: the comparison reads the decoded frame, and "ready" alone does not
  // show that one is there.
  ASSERT_TRUE(waitFor([&] { return find(1, "ready", true) && player->currentVideoFrame(); }));
  const auto frame = player->currentVideoFrame();  // paused: the picture stays
  ASSERT_EQ(frame->width, 640);
  ASSERT_EQ(frame->height, 360);

  struct Case {
    const char* fit;
    // A reference and not a copy, because the loop below recognises a scaling by its address.
    const Scaling& want;
  } cases[] = {{"contain", kContain}, {"cover", kCover}, {"fill", kFill}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fit);
    callAndWait("setBoxFit", 1, {arg("fit", c.fit)});
    // One setBoxFit call on the player must change both of its views.
    for (const auto& view : {a, b}) {
      const platform::Image img = view->snapshot();
      ASSERT_EQ(img.width, 320);
      ASSERT_EQ(img.height, 240);
      // Black bars above and below only with contain.
      const bool bars =
          rowBlack(img, 2) && rowBlack(img, 26) && rowBlack(img, 213) && rowBlack(img, 237);
      // With "contain" the picture covers rows 30 to 209, so the sampled rows 2, 26, 213 and 237
      // lie in the bars, a few pixels clear of its edge. The other two fits fill the full height.
      EXPECT_EQ(bars, &c.want == &kContain);
      EXPECT_FALSE(rowBlack(img, 120));
      // The snapshot is nearest to the picture drawn the way the fit asks.
      const double own = distance(img, *frame, c.want);
      EXPECT_LT(own, 12.0);
      for (const Scaling* other : {&kContain, &kCover, &kFill}) {
        if (other != &c.want) {
          // The margin of 10 makes the match unambiguous: a picture drawn with another fit has to
          // be clearly further away, not just slightly.
          EXPECT_GT(distance(img, *frame, *other), own + 10.0) << other->name;
        }
      }
    }
  }
  callAndWait("dispose", 1);
  // The views still exist after the player is disposed of, and must not go on showing its last
  // picture.
  EXPECT_TRUE(allBlack(a->snapshot()));
  EXPECT_TRUE(allBlack(b->snapshot()));
}

}  // namespace

// A live stream's rate after a seek in its window: what was asked last, before and after the
// seek (the demuxer takes changes in place relative to its latest seek's rate).
TEST_F(PlaybackTest, ALiveStreamKeepsTheRateAskedAcrossASeek) {
  testsupport::TestOrigin origin(mediaDir());
  GrowingLivePlaylist live(origin, "/growing8/index.m3u8", 8);
  callAndWait("open", 1, {arg("url", origin.url("/growing8/index.m3u8"))});
  ASSERT_TRUE(waitEvent(1, "playing", true)) << trace(1);
  auto position = [&] { return *eventsOf(1, "position").back()->value.asInt64(); };
  // Media milliseconds per wall millisecond over 1.5 s from now.
  auto measure = [&] {
    const auto t0 = Clock::now();
    const int64_t p0 = position();
    waitFor([&] { return Clock::now() - t0 > 1500ms; }, 2s);
    return double(position() - p0) /
           double(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
  };
  callAndWait("setRate", 1, {arg("rate", 1.5)});
  EXPECT_NEAR(measure(), 1.5, 0.3) << trace(1);
  callAndWait("setRate", 1, {arg("rate", 2.0)});
  EXPECT_NEAR(measure(), 2.0, 0.4) << trace(1);
  EXPECT_EQ(callAndWait(
                "seek", 1,
                {arg("positionMs", FlutterValue::int64(std::max<int64_t>(0, position() - 4000)))}),
            "null");
  EXPECT_NEAR(measure(), 2.0, 0.4) << trace(1);
  callAndWait("setRate", 1, {arg("rate", 1.0)});
  EXPECT_NEAR(measure(), 1.0, 0.2) << trace(1);
  EXPECT_FALSE(find(1, "completed", true)) << trace(1);
  EXPECT_FALSE(find(1, "error")) << trace(1);
}
