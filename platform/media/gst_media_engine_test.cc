// The GStreamer engine on real media made by the project's media script, local and over a
// loopback HTTP origin.
#include "platform/media/gst_media_engine.h"
#include "platform/media/gst_subtitles.h"
#include "platform/media/gst_threads.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/engine/main_loop.h"
#include "platform/media/notification_center.h"
#include "platform/media/player_layer.h"
#include "tests/support/eventually.h"
#include "tests/support/main_loop_turn.h"
#include "tests/support/origin/test_origin.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns what the command writes to standard output, and nothing when the pipe cannot be opened.
// The exit status is not reported, so callers judge success by the output or by the files made.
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

const fs::path& mediaDir() {
  // The static initialiser runs the script once per process, at the first call; later calls just
  // return the path. A failed script is noticed in SetUp, which looks for clip.mp4.
  static fs::path dir = [] {
    const char* src = std::getenv("VN_SOURCE_DIR");
    const char* build = std::getenv("VN_BUILD_DIR");
    fs::path out = fs::path(build ? build : "/tmp") / "test-media";
    const std::string script =
        (fs::path(src ? src : ".") / "tests/support/media/make_media.sh").string();
    run("bash '" + script + "' '" + out.string() + "' >/dev/null 2>&1");
    return out;
  }();
  return dir;
}

double ffprobeDuration(const fs::path& file) {
  const std::string out =
      run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file.string() + "'");
  // atof gives 0 for text that is no number, so a missing ffprobe shows up as a failed comparison
  // of durations.
  return std::atof(out.c_str());
}

// The engine's events arrive on the main loop, which turns while a test waits.
::testing::AssertionResult waitFor(const std::function<bool()>& cond,
                                   std::chrono::milliseconds timeout = 15s,
                                   std::source_location where = std::source_location::current()) {
  return testsupport::eventually(cond, timeout, testsupport::turnMainLoop, {}, where);
}

// Follows one player and its item: what a user of the engine sees.
struct Watch {
  std::shared_ptr<MediaPlayer> player;
  std::shared_ptr<MediaItem> item;
  std::vector<std::unique_ptr<KeyValueObservation>> observations;
  NotificationObserverToken endToken, failToken;
  TimeObserverToken timeToken;
  std::vector<double> times;  // periodic observer reports
  std::vector<TimeControlStatus> statuses;
  bool ended = false;
  bool failedToEnd = false;

  // The observers are in place before replaceCurrentItem, so that nothing the start of the item
  // reports is missed. Their callbacks hold this, so a Watch must stay at one address; tests keep
  // it as a local or behind a unique_ptr.
  Watch(MediaEngine& engine, const std::string& url, MediaAssetOptions options = {}) {
    player = engine.makePlayer();
    item = engine.makeItem(MediaAsset::assetWithURL(url, std::move(options)));
    observations.push_back(player->observeTimeControlStatus(
        ObservingOptions::initial | ObservingOptions::newValue,
        [this](const TimeControlStatus& s) { statuses.push_back(s); }));
    timeToken = player->addPeriodicTimeObserver(
        MediaTime::make(250, 1000), [this](MediaTime t) { times.push_back(t.seconds()); });
    auto& nc = NotificationCenter::defaultCenter();
    endToken = nc.addObserver(kMediaItemDidPlayToEndTimeNotification, item.get(),
                              [this](const Notification&) { ended = true; });
    failToken = nc.addObserver(kMediaItemFailedToPlayToEndTimeNotification, item.get(),
                               [this](const Notification&) { failedToEnd = true; });
    player->replaceCurrentItem(item);
  }
  // Observers go before the item is taken out, so that its removal cannot reach the notification
  // and time callbacks. The player is emptied because a test may keep it longer than its Watch.
  ~Watch() {
    auto& nc = NotificationCenter::defaultCenter();
    nc.removeObserver(endToken);
    nc.removeObserver(failToken);
    player->removeTimeObserver(timeToken);
    player->replaceCurrentItem(nullptr);
  }
  bool ready() const { return item->status() == MediaItemStatus::readyToPlay; }
  bool failed() const { return item->status() == MediaItemStatus::failed; }
  // Waiting for this rather than ready() lets a failed item end the wait at once, and the test can
  // then print its error.
  bool settled() const { return ready() || failed(); }
  double now() const { return player->currentTime().seconds(); }
};

class GstEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test waits on media that
    // were not made.
    ASSERT_TRUE(fs::exists(mediaDir() / "clip.mp4")) << "media script failed";
    engine_ = makeGstMediaEngine();
  }
  std::string fileUrl(const std::string& rel) { return "file://" + (mediaDir() / rel).string(); }
  std::shared_ptr<MediaEngine> engine_;
};

TEST_F(GstEngineTest, LocalAndHttpMediaPlayToTheEnd) {
  // Declared before the watches and so destroyed after them: the origin still answers while their
  // items shut down.
  testsupport::TestOrigin origin(mediaDir());
  Watch mp4(*engine_, fileUrl("clip.mp4"));
  Watch mkv(*engine_, fileUrl("clip.mkv"));
  Watch hls(*engine_, origin.url("/hls_ts_aes/index.m3u8"));
  Watch* all[] = {&mp4, &mkv, &hls};
  ASSERT_TRUE(waitFor([&] { return mp4.settled() && mkv.settled() && hls.settled(); }));
  const double expected = ffprobeDuration(mediaDir() / "clip.mp4");
  for (Watch* w : all) {
    ASSERT_TRUE(w->ready()) << w->item->asset()->url() << ": " << w->item->error()->message;
    EXPECT_FALSE(w->item->isPlaybackBufferEmpty());
    EXPECT_NEAR(w->item->duration().seconds(), expected, 0.05) << w->item->asset()->url();
    EXPECT_EQ(w->player->timeControlStatus(), TimeControlStatus::paused);
    w->player->play();
  }
  ASSERT_TRUE(waitFor([&] { return mp4.ended && mkv.ended && hls.ended; }, 20s));
  for (Watch* w : all) {
    SCOPED_TRACE(w->item->asset()->url());
    // paused -> playing -> paused at the end (waiting may come between).
    ASSERT_GE(w->statuses.size(), 3u);
    EXPECT_EQ(w->statuses.front(), TimeControlStatus::paused);
    EXPECT_EQ(w->statuses.back(), TimeControlStatus::paused);
    EXPECT_NE(std::find(w->statuses.begin(), w->statuses.end(), TimeControlStatus::playing),
              w->statuses.end());
    EXPECT_EQ(w->player->rate(), 0.0f);
    // A report about every 0.25 s of the 5 s, in order.
    EXPECT_GE(w->times.size(), 18u);
    // Steps of 0.25 s fit 20 times into 5 s, so asking for 18 leaves room for two missing ones.
    EXPECT_TRUE(std::is_sorted(w->times.begin(), w->times.end()));
    // MPEG-TS audio runs a little past the playlist's duration; the end is never early.
    EXPECT_GE(w->now(), w->item->duration().seconds() - 0.25);
    EXPECT_LE(w->now(), w->item->duration().seconds() + 1.0);
    EXPECT_TRUE(w->item->isPlaybackLikelyToKeepUp());
    EXPECT_FALSE(w->failedToEnd);
    ASSERT_FALSE(w->item->loadedTimeRanges().empty());
    EXPECT_GT(w->item->loadedTimeRanges().back().endSeconds(), 4.0);
    auto frame = w->player->currentVideoFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 640);
    EXPECT_EQ(frame->height, 360);
  }
}

// Every element of a torn-down pipeline goes with it: the messages that the demuxers post (HLS,
// MPEG-TS, MP4) are handed on and let go of, so that none of them keeps its element, and with
// it the clock that the element was given, alive.
TEST_F(GstEngineTest, ATornDownPipelineLeavesNoElementHoldingTheClock) {
  testsupport::TestOrigin origin(mediaDir());
  GstClock* clock = gst_system_clock_obtain();
  const int before = int(GST_OBJECT_REFCOUNT_VALUE(clock));
  {
    Watch hls(*engine_, origin.url("/hls_ts_aes/index.m3u8"));
    Watch mp4(*engine_, fileUrl("clip.mp4"));
    ASSERT_TRUE(waitFor([&] { return hls.settled() && mp4.settled(); }));
    ASSERT_TRUE(hls.ready() && mp4.ready());
    hls.player->play();
    mp4.player->play();
    ASSERT_TRUE(waitFor([&] { return hls.now() > 1.0 && mp4.now() > 1.0; }));
  }
  EXPECT_TRUE(waitFor([&] { return int(GST_OBJECT_REFCOUNT_VALUE(clock)) <= before; }, 5s))
      << GST_OBJECT_REFCOUNT_VALUE(clock) - before << " references left";
  gst_object_unref(clock);

  // The teardown of the plugin that plays media then ends the streaming threads (named after
  // their last task, "element:pad") and the system clock's thread.
  ASSERT_TRUE(waitFor([] { return endMediaThreads(); }, 5s));
  std::vector<std::string> left;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "GstSystemClock" || name.find(':') != std::string::npos) left.push_back(name);
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

TEST_F(GstEngineTest, SeeksLandOnTheTargetAndANewerSeekInterruptsAnOlderOne) {
  Watch w(*engine_, fileUrl("clip.mp4"));
  ASSERT_TRUE(waitFor([&] { return w.settled(); }));
  ASSERT_TRUE(w.ready());

  std::vector<std::pair<int, bool>> done;
  w.player->seekToTime(MediaTime::make(1000, 1000), [&](bool f) { done.push_back({1, f}); });
  w.player->seekToTime(MediaTime::make(3210, 1000), [&](bool f) { done.push_back({2, f}); });
  ASSERT_EQ(done.size(), 1u);  // the older one ends at once, not finished
  EXPECT_EQ(done[0], std::make_pair(1, false));
  // Exact to 1e-9 because the item's position() gives the stored target while a seek is open; once
  // it has landed, the pipeline's own reading counts, hence the wider 0.05 below.
  EXPECT_NEAR(w.now(), 3.21, 1e-9);  // the target while the seek runs
  ASSERT_TRUE(waitFor([&] { return done.size() == 2; }));
  EXPECT_EQ(done[1], std::make_pair(2, true));
  EXPECT_NEAR(w.now(), 3.21, 0.05);

  // A seek while playing lands too, and playback goes on from there.
  w.player->play();
  ASSERT_TRUE(waitFor([&] { return w.player->timeControlStatus() == TimeControlStatus::playing; }));
  bool finished = false;
  w.player->seekToTime(MediaTime::make(1500, 1000), [&](bool f) { finished = f; });
  ASSERT_TRUE(waitFor([&] { return finished; }));
  EXPECT_NEAR(w.now(), 1.5, 0.05);
  const double from = w.now();
  // A seek that landed but left the pipeline paused would pass the checks above and fail here.
  ASSERT_TRUE(waitFor([&] { return w.now() > from + 0.3; }));
  auto frame = w.player->currentVideoFrame();
  ASSERT_TRUE(frame);
  // The picture and the clock are read one after the other while playback goes on, so half a
  // second of difference is allowed.
  EXPECT_NEAR(frame->presentationTime.seconds(), w.now(), 0.5);
}

TEST_F(GstEngineTest, RateTwoRunsMediaTimeTwiceAsFastAsWallTime) {
  Watch w(*engine_, fileUrl("clip.mkv"));
  ASSERT_TRUE(waitFor([&] { return w.settled(); }));
  ASSERT_TRUE(w.ready());
  w.player->playImmediatelyAtRate(2.0f);
  // Startup and the seek that sets the rate are over by 0.5 s of media time, so they stay out of
  // the measurement.
  ASSERT_TRUE(waitFor([&] { return w.now() >= 0.5; }));
  const auto wall0 = std::chrono::steady_clock::now();
  const double media0 = w.now();
  ASSERT_TRUE(waitFor([&] { return w.now() >= media0 + 2.0; }));
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  // At rate 2, 2.0 s of media take about 1.0 s of wall time: 2.0 / 1.05 gives 1.9 and passes,
  // while a rate stuck at 1 gives 1.0 and fails.
  const double ratio = (w.now() - media0) / wall;
  EXPECT_GT(ratio, 1.7);
  EXPECT_LT(ratio, 2.3);
  EXPECT_EQ(w.player->rate(), 2.0f);
}

TEST_F(GstEngineTest, BadSourcesFailTheItemWithAnError) {
  testsupport::TestOrigin origin(mediaDir());
  const fs::path corrupt =
      fs::path(std::getenv("VN_BUILD_DIR") ? std::getenv("VN_BUILD_DIR") : "/tmp") /
      "media-corrupt.mp4";
  {
    // The block closes the file, so all bytes are written out before the engine opens it. They
    // follow a formula, so each run feeds the same ones.
    std::ofstream out(corrupt, std::ios::binary);
    for (int i = 0; i < 50000; ++i) out.put(char((i * 7919) ^ (i >> 3)));
  }
  struct Case {
    std::string url;
    int64_t code;
  };
  // Four routes to failure: the server's answer, content that cannot be decoded, a missing file,
  // and text that start() turns down before it builds a pipeline.
  const std::vector<Case> cases = {
      {origin.url("/missing.mp4"), kMediaErrorNotFound},
      {"file://" + corrupt.string(), kMediaErrorUnsupportedMedia},
      {fileUrl("no-such-file.mp4"), kMediaErrorNotFound},
      {"not a url", kMediaErrorNotFound},
  };
  std::vector<std::unique_ptr<Watch>> watches;
  for (auto& c : cases) watches.push_back(std::make_unique<Watch>(*engine_, c.url));
  ASSERT_TRUE(waitFor([&] {
    for (auto& w : watches)
      if (!w->settled()) return false;
    return true;
  }));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].url);
    ASSERT_TRUE(watches[i]->failed());
    ASSERT_TRUE(watches[i]->item->error().has_value());
    // The expected error is built with the item's own message, so the comparison pins down the
    // rest of the error and leaves the wording free.
    EXPECT_EQ(*watches[i]->item->error(),
              makeMediaError(MediaErrorCode(cases[i].code), watches[i]->item->error()->message));
    EXPECT_FALSE(watches[i]->item->error()->message.empty());
  }
  fs::remove(corrupt);
}

TEST_F(GstEngineTest, LivePlaylistHasIndefiniteDuration) {
  testsupport::TestOrigin origin(mediaDir());
  Watch w(*engine_, origin.url("/live/index.m3u8"));
  ASSERT_TRUE(waitFor([&] { return w.settled(); }));
  ASSERT_TRUE(w.ready()) << w.item->error()->message;
  // onAsyncDone keeps the indefinite value when the duration query gives nothing above 0.
  EXPECT_TRUE(w.item->duration().isIndefinite());
}

// A live subtitles rendition is read again as its window moves on: the cues of its new segments
// reach the track, and a segment read once is not read again.
TEST_F(GstEngineTest, ALiveSubtitlesRenditionIsFollowedAsItsWindowMoves) {
  testsupport::TestOrigin origin;
  const std::string master =
      "#EXTM3U\n#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"en\",DEFAULT=YES,"
      "URI=\"subs/live.m3u8\"\n#EXT-X-STREAM-INF:BANDWIDTH=1000,SUBTITLES=\"s\"\nv.m3u8\n";
  auto publish = [&](int first, int last) {
    std::string text =
        "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
    for (int i = first; i <= last; ++i) text += "#EXTINF:1,\ns" + std::to_string(i) + ".vtt\n";
    origin.addBody("/subs/live.m3u8", text, "application/vnd.apple.mpegurl");
  };
  for (int i = 0; i < 4; ++i) {
    origin.addBody("/subs/s" + std::to_string(i) + ".vtt",
                   "WEBVTT\n\n00:0" + std::to_string(i) + ".000 --> 00:0" + std::to_string(i) +
                       ".900\n<b>cue " + std::to_string(i) + "</b>\n",
                   "text/vtt");
  }
  publish(0, 0);
  auto track = std::make_shared<SubtitleTrack>();
  media_detail::SubtitleLoader loader(master, origin.url("/index.m3u8"), {}, track);
  ASSERT_TRUE(waitFor([&] { return track->cueCount() == 1; })) << track->cueCount();
  publish(0, 1);
  ASSERT_TRUE(waitFor([&] { return track->cueCount() == 2; })) << track->cueCount();
  publish(2, 3);  // the window moved on past s1: s2 and s3 are new
  ASSERT_TRUE(waitFor([&] { return track->cueCount() == 4; })) << track->cueCount();
  EXPECT_EQ(track->markupAt(3.5), "<b>cue 3</b>");
  EXPECT_EQ(track->textAt(2.5), "cue 2");
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(origin.requestCount("/subs/s" + std::to_string(i) + ".vtt"), 1u) << i;
  EXPECT_GE(origin.requestCount("/subs/live.m3u8"), 3u);
}

// Progressive media carry the headers on every request; an HLS stream on its playlist request
// (its demuxer fetches segments and keys with its own headers).
TEST_F(GstEngineTest, RequestHeadersReachTheOrigin) {
  testsupport::TestOrigin origin(mediaDir());
  testsupport::PathRule rule;
  rule.requireHeaderName = "X-Token";
  rule.requireHeaderValue = "abc";
  for (const char* p : {"/clip.mp4", "/clip.mkv", "/hls_ts_aes/index.m3u8"})
    origin.setRule(p, rule);
  MediaAssetOptions withHeaders{
      {kMediaAssetHTTPHeaderFieldsKey, HttpHeaders{{"X-Token", "abc"}, {"Referer", "r"}}}};
  Watch good(*engine_, origin.url("/clip.mp4"), withHeaders);
  Watch hls(*engine_, origin.url("/hls_ts_aes/index.m3u8"), withHeaders);
  Watch refused(*engine_, origin.url("/clip.mkv"));
  ASSERT_TRUE(waitFor([&] { return good.settled() && refused.settled() && hls.settled(); }));
  EXPECT_TRUE(good.ready()) << (good.failed() ? good.item->error()->message : "");
  EXPECT_TRUE(hls.ready()) << (hls.failed() ? hls.item->error()->message : "");
  EXPECT_TRUE(refused.failed());
  auto reqs = origin.requestsFor("/clip.mp4");
  auto playlist = origin.requestsFor("/hls_ts_aes/index.m3u8");
  ASSERT_FALSE(reqs.empty());
  ASSERT_FALSE(playlist.empty());
  reqs.insert(reqs.end(), playlist.begin(), playlist.end());
  for (auto& r : reqs) {
    EXPECT_EQ(r.header("X-Token").value_or(""), "abc") << r.path;
    EXPECT_EQ(r.header("Referer").value_or(""), "r") << r.path;
  }
}

// A body that comes in pieces, with a pause between them, reads as the whole: a playlist still
// types as one, and a progressive file's header is read past the first piece.
TEST_F(GstEngineTest, ABodyThatComesInPiecesReadsWhole) {
  testsupport::TestOrigin origin(mediaDir());
  testsupport::PathRule pieces;
  pieces.stall = true;
  pieces.stallAfterBytes = 40;
  pieces.stallMs = 100;
  for (const char* p : {"/clip.mp4", "/hls_ts_aes/index.m3u8"}) origin.setRule(p, pieces);
  Watch progressive(*engine_, origin.url("/clip.mp4"));
  Watch hls(*engine_, origin.url("/hls_ts_aes/index.m3u8"));
  ASSERT_TRUE(waitFor([&] { return progressive.settled() && hls.settled(); }));
  EXPECT_TRUE(progressive.ready())
      << (progressive.failed() ? progressive.item->error()->message : "");
  EXPECT_TRUE(hls.ready()) << (hls.failed() ? hls.item->error()->message : "");
}

// The next item, of another player, after the first has stopped: nothing of the first item (its
// request headers, its player's picture and volume) reaches it.
TEST_F(GstEngineTest, TheNextItemKeepsNothingOfTheLastOne) {
  testsupport::TestOrigin origin(mediaDir());
  std::shared_ptr<MediaPlayer> first;
  {
    Watch a(*engine_, origin.url("/clip.mp4"),
            {{kMediaAssetHTTPHeaderFieldsKey, HttpHeaders{{"X-Token", "abc"}}}});
    a.player->setVolume(0.25f);
    ASSERT_TRUE(waitFor([&] { return a.settled(); }));
    ASSERT_TRUE(a.ready()) << a.item->error()->message;
    first = a.player;
  }
  const uint64_t firstFrames = first->videoFrameSerial();
  Watch b(*engine_, origin.url("/clip.mkv"));
  ASSERT_TRUE(waitFor([&] { return b.settled(); }));
  ASSERT_TRUE(b.ready()) << b.item->error()->message;
  b.player->play();
  ASSERT_TRUE(waitFor([&] { return b.now() > 0.5; }));
  const auto requests = origin.requestsFor("/clip.mkv");
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) EXPECT_FALSE(r.header("X-Token"));
  EXPECT_TRUE(b.player->currentVideoFrame());
  EXPECT_EQ(first->videoFrameSerial(), firstFrames);
  EXPECT_EQ(gstPipelineVolume(*b.player).value_or(-1), 1.0);
}

// Opening a remote playlist that cannot be read from elsewhere than its start (as the loopback
// server's rewritten playlists) asks the server for it once: the source's look at whether it can
// seek, which the decoding bins make before it starts, reads through the same request. The next
// open asks again.
TEST_F(GstEngineTest, AnOpenRequestsTheRemoteAddressOnce) {
  testsupport::TestOrigin origin(mediaDir());
  testsupport::PathRule whole;
  whole.noRange = true;
  origin.setRule("/hls_ts_aes/index.m3u8", whole);
  // The origin counts requests over both rounds, so the totals should be 1 and 2. A second request
  // within an open gives 2 in round one; an answer kept from the first open gives 1 in round two.
  for (int open = 1; open <= 2; ++open) {
    SCOPED_TRACE(open);
    Watch w(*engine_, origin.url("/hls_ts_aes/index.m3u8"));
    ASSERT_TRUE(waitFor([&] { return w.settled(); }));
    ASSERT_TRUE(w.ready()) << w.item->error()->message;
    EXPECT_EQ(origin.requestsFor("/hls_ts_aes/index.m3u8").size(), size_t(open));
  }
}

// Remote addresses go through the engine's own source on the URL layer: a body with ranges is
// read from where a seek lands (a Range request), one without is read front to back.
TEST_F(GstEngineTest, RemoteBodiesWithAndWithoutRangesPlayAndSeek) {
  testsupport::TestOrigin origin(mediaDir());
  testsupport::PathRule whole;
  whole.noRange = true;
  origin.setRule("/clip.mkv", whole);
  Watch ranged(*engine_, origin.url("/clip.mp4"));
  Watch plain(*engine_, origin.url("/clip.mkv"));
  ASSERT_TRUE(waitFor([&] { return ranged.settled() && plain.settled(); }));
  ASSERT_TRUE(ranged.ready()) << ranged.item->error()->message;
  ASSERT_TRUE(plain.ready()) << plain.item->error()->message;
  bool finished = false;
  ranged.player->seekToTime(MediaTime::make(3500, 1000), [&](bool f) { finished = f; });
  ASSERT_TRUE(waitFor([&] { return finished; }));
  EXPECT_NEAR(ranged.now(), 3.5, 0.05);
  bool sawRange = false;
  for (const auto& r : origin.requestsFor("/clip.mp4"))
    if (r.header("Range")) sawRange = true;
  EXPECT_TRUE(sawRange);
  plain.player->play();
  // Waiting for either outcome lets a failure stop the wait early; the next line then tells which
  // came.
  ASSERT_TRUE(waitFor([&] { return plain.ended || plain.failedToEnd; }, 20s));
  EXPECT_TRUE(plain.ended);
  for (const auto& r : origin.requestsFor("/clip.mkv")) EXPECT_FALSE(r.header("Range"));

  // The server fails the read that a seek needs: the pipeline fails, and the seek still ends.
  testsupport::PathRule down;
  // The item is ready by now, so just the requests that follow the change get the 503.
  down.status = 503;
  origin.setRule("/clip.mp4", down);
  // Empty until the callback runs, which tells a seek not yet ended from one that ended
  // unfinished.
  std::optional<bool> ended;
  ranged.player->seekToTime(MediaTime::make(500, 1000), [&](bool f) { ended = f; });
  ASSERT_TRUE(waitFor([&] { return ended.has_value(); }));
  EXPECT_FALSE(*ended);
  // The item had been ready, so fail() reports through the player and not by a failed status.
  EXPECT_TRUE(ranged.failedToEnd);
}

TEST_F(GstEngineTest, LayerShowsTheDecodedPictureByGravity) {
  Watch w(*engine_, fileUrl("clip.mp4"));
  // Preroll already delivers the first picture, so no play() is needed.
  ASSERT_TRUE(waitFor([&] { return w.ready() && w.player->currentVideoFrame() != nullptr; }));
  PlayerLayer layer;
  layer.setPlayer(w.player);
  auto isBlack = [](const VideoFrame& f, int x, int y) {
    const uint8_t* p = f.pixel(x, y);
    return p[0] < 16 && p[1] < 16 && p[2] < 16;
  };
  // 640x360 into 320x240 with aspect fit: 320x180 picture, bars of 30 rows above and below.
  VideoFrame fit = layer.render(320, 240);
  // Rows 0 to 29 and 210 to 239 are the bars, so 5 and 234 lie well inside them.
  EXPECT_TRUE(isBlack(fit, 160, 5));
  EXPECT_TRUE(isBlack(fit, 160, 234));
  layer.setVideoGravity(VideoGravity::resizeAspectFill);
  VideoFrame fill = layer.render(320, 240);
  // Filling scales by 240 / 360, which makes the picture about 427x240 and crops the sides, so no
  // row is a bar. A row counts as black only if three points are, since one point may fall on a
  // dark part of the picture.
  int blackRows = 0;
  for (int y : {0, 5, 234, 239})
    if (isBlack(fill, 160, y) && isBlack(fill, 40, y) && isBlack(fill, 280, y)) ++blackRows;
  EXPECT_EQ(blackRows, 0);
  // Without a current item the layer is black.
  w.player->replaceCurrentItem(nullptr);
  VideoFrame empty = layer.render(320, 240);
  EXPECT_TRUE(isBlack(empty, 160, 120));
}

}  // namespace
}  // namespace platform
