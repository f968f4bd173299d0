// Engine-independent behaviour of players and items (observation, notifications, seeks, time
// observers, the end of an item), exercised through the scripted engine, and the layer's
// scaling of pictures.
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "platform/engine/main_loop.h"
#include "platform/media/fake_media_engine.h"
#include "platform/media/notification_center.h"
#include "platform/media/player_layer.h"
#include "platform/media/player_layer_view.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
// Drives a scripted player and item by hand and compares what observers record with exact, ordered
// lists. Most tests share a fixture that builds a new engine, player and item: a test makes the
// item current, scripts its readiness, buffering or failure, and moves playback with advance()
// instead of waiting for a real clock. A seek without an item is the exception, since its
// completion needs the main loop to run. The picture test at the end renders a known frame at
// several gravities and reads single pixels back.
constexpr auto kInitialNew = ObservingOptions::initial | ObservingOptions::newValue;

MediaTime ms(int64_t v) {
  return MediaTime::make(v, 1000);
}

TEST(MediaTimeTest, ConversionsAndSpecialValues) {
  EXPECT_EQ(MediaTime::withSeconds(1.5, 1000), ms(1500));
  EXPECT_EQ(MediaTime::make(3, 2), ms(1500));  // equal across time scales
  // NaN becomes invalid but infinity becomes indefinite; the reverse conversions below keep the
  // two apart. NaN compares unequal to itself, hence isnan there instead of EXPECT_EQ.
  EXPECT_FALSE(MediaTime::withSeconds(NAN, 1000).isValid());
  EXPECT_TRUE(MediaTime::withSeconds(INFINITY, 1000).isIndefinite());
  EXPECT_FALSE(MediaTime::make(1, 0).isValid());
  EXPECT_TRUE(std::isinf(MediaTime::indefinite().seconds()));
  EXPECT_TRUE(std::isnan(MediaTime::invalid().seconds()));
  // 1,234,567,890 ns is 1234.57 thousandths of a second, so 1235 shows rounding where truncation
  // would give 1234.
  EXPECT_EQ(MediaTime::withNanoseconds(1'234'567'890).value, 1235);
  EXPECT_EQ(ms(-250).nanoseconds(), -250'000'000);
}

class FakeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory returns the base type; the cast gives access to the scripting calls such as
    // advance() and completeSeek(). It is unchecked, and holds because this engine makes the fake
    // types.
    player = std::static_pointer_cast<FakeMediaPlayer>(engine.makePlayer());
    item = std::static_pointer_cast<FakeMediaItem>(
        engine.makeItem(MediaAsset::assetWithURL("file:///a.mp4")));
  }
  // What the observers of the player saw, in order.
  void watch() {
    // Status changes and time reports go into one log, so a test can check how they interleave.
    // Without the initial option, nothing is logged for the status at registration.
    obs.push_back(player->observeTimeControlStatus(
        ObservingOptions::newValue, [this](const TimeControlStatus& s) {
          log.push_back(s == TimeControlStatus::playing  ? "playing"
                        : s == TimeControlStatus::paused ? "paused"
                                                         : "waiting");
        }));
    timeToken = player->addPeriodicTimeObserver(
        ms(250), [this](MediaTime t) { log.push_back("time " + std::to_string(t.value)); });
  }
  // Declared before the player and the item, so it is destroyed after them.
  FakeMediaEngine engine;
  std::shared_ptr<FakeMediaPlayer> player;
  std::shared_ptr<FakeMediaItem> item;
  std::vector<std::unique_ptr<KeyValueObservation>> obs;
  std::vector<std::string> log;
  TimeObserverToken timeToken;
};

TEST_F(FakeEngineTest, ObservationReportsInitialValueAndChangesUntilInvalidated) {
  std::vector<MediaItemStatus> seen;
  auto token =
      item->observeStatus(kInitialNew, [&](const MediaItemStatus& s) { seen.push_back(s); });
  std::vector<bool> keepUp;
  auto quiet = item->observePlaybackLikelyToKeepUp(ObservingOptions::newValue,
                                                   [&](const bool& v) { keepUp.push_back(v); });
  // The initial call runs inside observe(), so the entry is there before anything has changed.
  EXPECT_EQ(seen, std::vector<MediaItemStatus>{MediaItemStatus::unknown});
  EXPECT_TRUE(keepUp.empty());  // no initial report without the option
  player->replaceCurrentItem(item);
  // Once this returns, the keep-up value is already true, so the next call sets an equal value and
  // set() returns early.
  item->becomeReady(ms(10000));
  item->setLikelyToKeepUp(true);  // unchanged: no report
  EXPECT_EQ(seen,
            (std::vector<MediaItemStatus>{MediaItemStatus::unknown, MediaItemStatus::readyToPlay}));
  EXPECT_EQ(keepUp, std::vector<bool>{true});
  token->invalidate();
  EXPECT_FALSE(token->isValid());
  // The status does change here, but the entry has left the list, so seen stays at two.
  item->fail(std::nullopt);
  EXPECT_EQ(seen.size(), 2u);
  // The token does not keep the item; ending it after the item has gone is harmless.
  std::weak_ptr<MediaItem> weak = item;
  // A player still holding the item would keep it alive past item.reset(), and the weak pointer
  // would not expire.
  player->replaceCurrentItem(nullptr);
  item.reset();
  EXPECT_TRUE(weak.expired());
  // Nobody invalidated this token; it reads as invalid because the item took the observer list
  // with it.
  EXPECT_FALSE(quiet->isValid());
  quiet->invalidate();
}

TEST_F(FakeEngineTest, HandlersMayEndObservationsWhileAChangeIsReported) {
  // Declared ahead of the handlers, which capture them by reference: a's handler uses b and late
  // before either has been assigned.
  std::unique_ptr<KeyValueObservation> a, b, late;
  int aCalls = 0, bCalls = 0, lateCalls = 0;
  a = item->observeDuration(ObservingOptions::newValue, [&](const MediaTime&) {
    ++aCalls;
    // set() walks a snapshot that still contains b's entry. Erasing it from the live list would
    // not be enough; the cleared active flag is what makes the loop skip it.
    b->invalidate();  // ends the next observer before it is told
    late =
        item->observeDuration(ObservingOptions::newValue, [&](const MediaTime&) { ++lateCalls; });
  });
  // Must be registered after a. Handlers run in order of registration, so the other way round b
  // would be told before a could end it.
  b = item->observeDuration(ObservingOptions::newValue, [&](const MediaTime&) { ++bCalls; });
  item->becomeReady(ms(5000));
  EXPECT_EQ(aCalls, 1);
  EXPECT_EQ(bCalls, 0);
  EXPECT_EQ(lateCalls, 0);  // added during the change: sees only later ones
}

TEST_F(FakeEngineTest, NotificationsReachOnlyObserversOfThatItem) {
  auto other = std::static_pointer_cast<FakeMediaItem>(
      engine.makeItem(MediaAsset::assetWithURL("file:///b.mp4")));
  // The centre outlives this test and the handlers capture locals by reference, so the tokens have
  // to be removed before the test returns.
  auto& nc = NotificationCenter::defaultCenter();
  std::vector<std::string> got;
  auto t1 = nc.addObserver(kMediaItemDidPlayToEndTimeNotification, item.get(),
                           [&](const Notification&) { got.push_back("item end"); });
  auto t2 = nc.addObserver(
      kMediaItemFailedToPlayToEndTimeNotification, item.get(), [&](const Notification& n) {
        auto it = n.userInfo.find(kMediaItemFailedToPlayToEndTimeErrorKey);
        // The pointer form of any_cast gives null for a value of another type instead of throwing,
        // so a missing key and a wrong type both log "failed without error".
        const MediaError* e =
            it == n.userInfo.end() ? nullptr : std::any_cast<MediaError>(&it->second);
        got.push_back(e ? "failed " + e->message : "failed without error");
      });
  auto t3 = nc.addObserver(kMediaItemDidPlayToEndTimeNotification, nullptr,
                           [&](const Notification&) { got.push_back("any end"); });
  // Reaches t3 alone, which was added with a null object and so hears every sender; t1 is bound to
  // the other item.
  other->postEnd();
  item->postEnd();
  item->failToPlayToEnd(MediaError{"d", 7, "broken"});
  item->failToPlayToEnd(std::nullopt);
  nc.removeObserver(t1);
  nc.removeObserver(t3);
  // t2 is still registered but listens for the failure notification, so this adds nothing to the
  // list.
  item->postEnd();
  nc.removeObserver(t2);
  EXPECT_EQ(got, (std::vector<std::string>{"any end", "item end", "any end", "failed broken",
                                           "failed without error"}));
}

TEST_F(FakeEngineTest, StatusFollowsReadinessAndBuffering) {
  player->replaceCurrentItem(item);
  watch();
  player->play();  // not ready yet: waits
  item->becomeReady(ms(10000), {{ms(0), ms(4000)}});
  item->setLikelyToKeepUp(false);  // stalls
  item->setLikelyToKeepUp(true);
  player->pause();
  player->playImmediatelyAtRate(1.5f);
  // The first "waiting" has no time after it because the item is not ready yet. From readiness on,
  // each status change is followed by a time report, even though the position stays at 0.
  EXPECT_EQ(
      log, (std::vector<std::string>{"waiting", "playing", "time 0", "waiting", "time 0", "playing",
                                     "time 0", "paused", "time 0", "playing", "time 0"}));
  EXPECT_EQ(player->rate(), 1.5f);
  EXPECT_EQ(item->loadedTimeRanges().size(), 1u);
  // Commands to the player are recorded, play() as "rate 1"; the changes scripted on the item do
  // not appear.
  EXPECT_EQ(player->calls(),
            (std::vector<std::string>{"replaceCurrentItem", "rate 1", "pause", "rate 1.5"}));
}

TEST_F(FakeEngineTest, TimeObserversReportEachIntervalOfMediaTime) {
  player->replaceCurrentItem(item);
  item->becomeReady(ms(2000));
  watch();
  player->playImmediatelyAtRate(2.0f);
  player->advance(0.3);  // 0.6 s of media at rate 2
  player->removeTimeObserver(timeToken);
  // Another 0.2 s of media moves the position from 600 to 800, past the 750 mark, which would have
  // been logged had the observer not been removed.
  player->advance(0.1);
  EXPECT_EQ(log, (std::vector<std::string>{"playing", "time 0", "time 250", "time 500"}));
  EXPECT_EQ(player->currentTime(), ms(800));
}

TEST_F(FakeEngineTest, TheEndPausesReportsTheStopThenNotifies) {
  player->replaceCurrentItem(item);
  // 600 is not a multiple of the 250 interval, so the final "time 600" can come only from the stop
  // itself.
  item->becomeReady(ms(600));
  watch();
  auto token = NotificationCenter::defaultCenter().addObserver(
      kMediaItemDidPlayToEndTimeNotification, item.get(),
      [&](const Notification&) { log.push_back("end"); });
  player->play();
  // Far more than the item's length: playback stops at the duration, and the rest of the time has
  // no effect.
  player->advance(5.0);
  NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_EQ(log, (std::vector<std::string>{"playing", "time 0", "time 250", "time 500", "paused",
                                           "time 600", "end"}));
  EXPECT_EQ(player->rate(), 0.0f);
}

TEST_F(FakeEngineTest, ANewerSeekInterruptsAnOlderOneAndTimeJumpsBeforeTheCompletion) {
  player->replaceCurrentItem(item);
  item->becomeReady(ms(10000));
  watch();
  player->seekToTime(ms(1000), [&](bool f) { log.push_back(f ? "seek1 done" : "seek1 cut"); });
  // Starting this seek completes the first one with false at once, so "seek1 cut" is logged before
  // anything about the second.
  player->seekToTime(ms(-5), [&](bool f) { log.push_back(f ? "seek2 done" : "seek2 cut"); });
  EXPECT_EQ(player->runningSeekTarget(), ms(0));  // negative targets become 0
  player->seekToTime(ms(4000), [&](bool f) { log.push_back(f ? "seek3 done" : "seek3 cut"); });
  // The position already reads as the target while the seek is running; the time report waits for
  // completeSeek(), which logs "time 4000" and then "seek3 done".
  EXPECT_EQ(player->currentTime(), ms(4000));
  player->completeSeek();
  player->seekToTime(ms(2000), [&](bool f) { log.push_back(f ? "seek4 done" : "seek4 cut"); });
  // An interrupted seek completes with false and reports no time, so "time 2000" is absent from
  // the list.
  player->interruptSeek();
  player->seekToTime(ms(3000), [&](bool f) { log.push_back(f ? "seek5 done" : "seek5 cut"); });
  player->replaceCurrentItem(nullptr);  // ends the running seek
  EXPECT_EQ(log, (std::vector<std::string>{"seek1 cut", "seek2 cut", "time 4000", "seek3 done",
                                           "seek4 cut", "seek5 cut"}));
  EXPECT_FALSE(player->hasRunningSeek());
  // Without an item the completion comes later, not finished.
  bool called = false, finished = true;
  player->seekToTime(ms(100), [&](bool f) { called = true, finished = f; });
  // The completion must not run inside seekToTime, so a caller can finish its own bookkeeping
  // first.
  EXPECT_FALSE(called);
  ASSERT_TRUE(MainLoop::runUntil([&] { return called; }, 5s));
  // finished starts as true, so false here shows that the handler really delivered it.
  EXPECT_FALSE(finished);
}

TEST_F(FakeEngineTest, ItemsFailWithOrWithoutAnError) {
  auto other = std::static_pointer_cast<FakeMediaItem>(
      engine.makeItem(MediaAsset::assetWithURL("file:///b.mp4")));
  item->fail(MediaError{"net", -1004, "Could not connect"});
  other->fail(std::nullopt);
  EXPECT_EQ(item->status(), MediaItemStatus::failed);
  EXPECT_EQ(item->error(), (MediaError{"net", -1004, "Could not connect"}));
  EXPECT_EQ(other->status(), MediaItemStatus::failed);
  // A failed item may carry no error, so code must test the status and not the presence of an
  // error.
  EXPECT_FALSE(other->error().has_value());
  item->becomeReady(ms(1000));  // failed is final
  EXPECT_EQ(item->status(), MediaItemStatus::failed);
}

TEST(MediaAssetTest, OptionsCarryHeadersAndPreciseTiming) {
  auto plain = MediaAsset::assetWithURL("http://h/a.mp4");
  EXPECT_TRUE(plain->httpHeaderFields().empty());
  EXPECT_FALSE(plain->prefersPreciseDurationAndTiming());
  // The accessors look for one exact type per key: a bool for precise timing, HttpHeaders for the
  // fields. A value of another type counts as not given.
  auto opts = MediaAsset::assetWithURL(
      "http://h/a", {{kMediaAssetHTTPHeaderFieldsKey, HttpHeaders{{"Cookie", "c=1"}}},
                     {kMediaAssetPreferPreciseDurationAndTimingKey, true}});
  EXPECT_EQ(opts->httpHeaderFields(), (HttpHeaders{{"Cookie", "c=1"}}));
  EXPECT_TRUE(opts->prefersPreciseDurationAndTiming());
}

// A 16:9 picture (160x90): red with a 16-pixel blue stripe on the left, drawn into 320x240.
TEST(PlayerLayerTest, GravityPlacesA16By9PictureIn320x240) {
  auto frame = std::make_shared<VideoFrame>(VideoFrame::filled(160, 90, 255, 0, 0));
  for (int y = 0; y < 90; ++y)
    for (int x = 0; x < 16; ++x) {
      // Rows are stride bytes apart and pixels four bytes; clearing byte 0 (red) and setting byte
      // 2 (blue) leaves green and alpha as they were.
      uint8_t* p = frame->pixels.data() + y * frame->stride + x * 4;
      p[0] = 0, p[2] = 255;
    }
  FakeMediaEngine engine;
  auto player = std::static_pointer_cast<FakeMediaPlayer>(engine.makePlayer());
  player->replaceCurrentItem(engine.makeItem(MediaAsset::assetWithURL("file:///x")));
  player->setVideoFrame(frame);
  auto colour = [](const VideoFrame& f, int x, int y) {
    const uint8_t* p = f.pixel(x, y);
    // The limits leave room for slight blending by the scaler; a stronger mix gives '?', which
    // matches no expected string.
    if (p[0] > 200 && p[1] < 50 && p[2] < 50) return 'R';
    if (p[0] < 50 && p[1] < 50 && p[2] > 200) return 'B';
    if (p[0] < 10 && p[1] < 10 && p[2] < 10) return 'K';
    return '?';
  };
  struct Case {
    VideoGravity gravity;
    std::string row0, row120;  // colours at x = 0, 40, 160, 319 in rows 0 and 120
  };
  // At 320 wide the stripe covers 32 columns, so x = 0 is blue and x = 40 red. Filling scales by
  // 240/90, about 2.67: the stripe grows to about 43 columns, but about 53 are cut from the left.
  const std::vector<Case> cases = {
      {VideoGravity::resizeAspect, "KKKK", "BRRR"},      // 320x180 picture, 30-row bars
      {VideoGravity::resizeAspectFill, "RRRR", "RRRR"},  // 427x240, the stripe cut off
      {VideoGravity::resize, "BRRR", "BRRR"},            // stretched: no bars, stripe kept
  };
  PlayerLayer layer;
  layer.setPlayer(player);
  for (auto& c : cases) {
    layer.setVideoGravity(c.gravity);
    VideoFrame out = layer.render(320, 240);
    std::string r0, r120;
    for (int x : {0, 40, 160, 319}) r0 += colour(out, x, 0), r120 += colour(out, x, 120);
    EXPECT_EQ(r0, c.row0) << int(c.gravity);
    EXPECT_EQ(r120, c.row120) << int(c.gravity);
  }
  layer.setVideoGravity(VideoGravity::resizeAspect);
  VideoFrame fit = layer.render(320, 240);
  // The bars are (240 - 180) / 2 = 30 rows high, so the picture covers rows 30 to 209. Both edges
  // are checked to catch a shift by one row.
  EXPECT_EQ(colour(fit, 160, 29), 'K');
  EXPECT_EQ(colour(fit, 160, 30), 'R');
  EXPECT_EQ(colour(fit, 160, 209), 'R');
  EXPECT_EQ(colour(fit, 160, 210), 'K');

  // The view: black until it has a player with a picture, black again when detached.
  PlayerLayerView view(Rect{0, 0, 320, 240});
  EXPECT_EQ(view.snapshot().pixel(160, 120), Color::black());
  view.setPlayer(player);
  view.setVideoGravity(VideoGravity::resize);
  // Row 0 would be a black bar under resizeAspect, so red here shows that both the player and the
  // gravity reached the view's layer.
  EXPECT_EQ(view.snapshot().pixel(160, 0), (Color{255, 0, 0, 255}));
  view.setPlayer(nullptr);
  EXPECT_EQ(view.snapshot().pixel(160, 120), Color::black());
}

}  // namespace
}  // namespace platform
