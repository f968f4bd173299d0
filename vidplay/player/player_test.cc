// The player plugin on the scripted media engine: argument conversion and dispatch, the
// registry and views, and the exact event sequences of players.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/engine/engine.h"
#include "platform/engine/main_loop.h"
#include "platform/media/fake_media_engine.h"
#include "tests/support/temp_folder.h"
#include "vidplay/player/arguments.h"
#include "vidplay/player/player_platform_view.h"
#include "vidplay/player/player_registry.h"
#include "vidplay/player/video_player.h"
#include "vidplay/player/video_player_plugin.h"

namespace fs = std::filesystem;
using namespace vidplay;
using platform::FakeMediaEngine;
using platform::FakeMediaItem;
using platform::FakeMediaPlayer;
using platform::MediaError;
using platform::MediaTime;
using platform::MediaTimeRange;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Events = std::vector<std::string>;

namespace {

// The timescale of 1000 makes the count milliseconds, the unit of the event values, so ms(1500)
// matches "position=1500".
MediaTime ms(int64_t v) {
  return MediaTime::make(v, 1000);
}

// "name=value" of an event map; the player id is checked separately.
std::string brief(const FlutterValue& event) {
  // Compares printed forms, not typed values. A map prints as {key: value, ...}, which is how the
  // error events in Failures are matched.
  return event["event"].description() + "=" + event["value"].description();
}

// ---- Arguments ----

TEST(Arguments, Integers) {
  // A double loses its fraction toward zero (-4.7 gives -4), while a text with a fraction is
  // refused. The range is lopsided: -2^63 is the smallest 64-bit integer and passes, but 2^63 is
  // one past the largest and does not.
  struct Case {
    FlutterValue value;
    std::optional<int64_t> want;
  } cases[] = {
      {FlutterValue(int32_t{42}), 42},
      {FlutterValue::int64(1LL << 40), 1LL << 40},
      {FlutterValue("42"), 42},
      {FlutterValue("+42"), 42},
      {FlutterValue("-7"), -7},
      {FlutterValue(" 42"), std::nullopt},
      {FlutterValue("4.2"), std::nullopt},
      {FlutterValue(4.7), 4},
      {FlutterValue(-4.7), -4},
      {FlutterValue(std::nan("")), std::nullopt},
      {FlutterValue(HUGE_VAL), std::nullopt},
      // Doubles are ids only within the signed 64-bit range, as texts are.
      {FlutterValue(1e300), std::nullopt},
      {FlutterValue(-1e300), std::nullopt},
      {FlutterValue(1e30), std::nullopt},
      {FlutterValue(9223372036854775808.0), std::nullopt},  // 2^63
      {FlutterValue("9223372036854775808"), std::nullopt},
      {FlutterValue(-9223372036854775808.0), INT64_MIN},
      {FlutterValue(9.2e18), int64_t{9200000000000000000}},
      {FlutterValue("9223372036854775807"), INT64_MAX},
      {FlutterValue(true), std::nullopt},
      {FlutterValue(), std::nullopt},
      {FlutterValue::list({1}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(integerArgument(&c.value), c.want) << c.value.description();
  }
  // A null pointer is an absent argument and reads as no value.
  EXPECT_EQ(integerArgument(nullptr), std::nullopt);
  FlutterValue text("42");
  EXPECT_EQ(numericIntegerArgument(&text), std::nullopt);  // views never read texts
}

TEST(Arguments, NumbersTextsBooleansHeaders) {
  FlutterValue r1("1.5"), r2(int32_t{2}), r3(" 1.5"), r4(false);
  // Numbers follow the text rule of the integers: "1.5" is read, but a leading space makes the
  // text no number.
  EXPECT_EQ(numberArgument(&r1), 1.5);
  EXPECT_EQ(numberArgument(&r2), 2.0);
  EXPECT_EQ(numberArgument(&r3), std::nullopt);
  EXPECT_EQ(numberArgument(&r4), std::nullopt);
  EXPECT_EQ(textArgument(&r2), std::nullopt);
  // The fallback is true in these three checks to tell the cases apart: a real false overrides it,
  // while a number or an absent argument gives way to it.
  EXPECT_FALSE(boolArgument(&r4, true));
  EXPECT_TRUE(boolArgument(&r2, true));
  EXPECT_TRUE(boolArgument(nullptr, true));

  FlutterValue plain = FlutterValue::map({{"Referer", "https://app"}, {"X-N", int32_t{5}}});
  EXPECT_EQ(headersArgument(&plain),
            (platform::HttpHeaders{{"Referer", "https://app"}, {"X-N", "5"}}));
  // Names and values that are not texts are converted, so the integer 1 and the boolean true
  // arrive as "1" and "true".
  FlutterValue odd = FlutterValue::map({{int32_t{1}, true}});
  EXPECT_EQ(headersArgument(&odd), (platform::HttpHeaders{{"1", "true"}}));
  // In the order of their names; what cannot be sent as a header field is left out.
  FlutterValue unsafe = FlutterValue::map(
      {{"X-Z", "z"}, {"X-Evil", "a\r\nX-Injected: 1"}, {"Bad Name", "v"}, {"X-A", "a"}});
  // A line break in a value would end the header field early, and a space is not allowed in a
  // field name. Those two entries go, and the rest of the map survives.
  EXPECT_EQ(headersArgument(&unsafe), (platform::HttpHeaders{{"X-A", "a"}, {"X-Z", "z"}}));
  // Something other than a map yields no headers rather than an error.
  EXPECT_TRUE(headersArgument(&r1).empty());
}

// ---- Players on the scripted engine ----

class PlayerTest : public ::testing::Test {
 protected:
  // Opening needs an existing file, not a real movie: SourceResolution shows a missing path and a
  // folder being refused, so any bytes will do here.
  void SetUp() override {
    engine_ = std::make_shared<FakeMediaEngine>();
    clip_ = (dir_ / "clip.mp4").string();
    std::ofstream(clip_) << "not really a movie";
  }
  // The event closure writes to events_, which is destroyed before player_ because members go in
  // reverse order. Disposing here lets the final burst land while the list still exists. A test
  // that has already disposed its player is fine, as a second dispose sends nothing.
  void TearDown() override {
    if (player_) player_->dispose();
    player_.reset();
  }

  // Events arrive while create() is still running, before player_ is assigned, so the closure must
  // not use player_. The default id of 7 also appears in the alias file names below.
  std::shared_ptr<VideoPlayer> makePlayer(int64_t id = 7) {
    player_ = VideoPlayer::create(
        id,
        [this, id](FlutterValue e) {
          EXPECT_EQ(e["playerId"], FlutterValue::int64(id));
          events_.push_back(brief(e));
        },
        engine_);
    return player_;
  }
  FakeMediaPlayer& fake() { return *engine_->lastPlayer(); }
  // The newest item, so it changes with the next successful open. A test that needs the earlier
  // one must keep its pointer first, as OldItemReportsNothingAfterNewOpen does.
  FakeMediaItem& item() { return *engine_->lastItem(); }
  // Empties the list, so an expectation covers just the events since the previous call. A call
  // whose result is dropped discards the events of the setup steps.
  Events take() { return std::exchange(events_, {}); }
  void openClip(int64_t startMs = 0, bool autoplay = true) {
    player_->open(std::nullopt, clip_, {}, startMs, autoplay);
  }

  std::shared_ptr<FakeMediaEngine> engine_;
  std::shared_ptr<VideoPlayer> player_;
  Events events_;
  // Must stay above dir_, whose initializer reads it: members are initialized in the order of
  // declaration.
  testsupport::TempFolder tmp_{"vidplay-player"};
  fs::path dir_ = tmp_.path();
  std::string clip_;
};

// The order is part of the check. The tests that compare this burst expect one more buffered=0
// after it.
const Events kOpenBurst = {"opened=true", "buffering=false", "position=0",      "duration=0",
                           "buffered=0",  "playing=false",   "completed=false", "rate=1"};
// Sent by stop and by the first dispose, even if the player is already stopped. Here opened comes
// last, and the rate is not mentioned.
const Events kStopBurst = {"playing=false", "buffering=false", "completed=false", "position=0",
                           "duration=0",    "buffered=0",      "opened=false"};

Events concat(std::initializer_list<Events> parts) {
  Events out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The state is reported before anything is opened, which is why tests that compare the events of
// an open call take() first.
TEST_F(PlayerTest, CreationReportsPausedEngine) {
  makePlayer();
  EXPECT_THAT(take(), ElementsAre("playing=false", "buffering=false"));
  EXPECT_EQ(fake().actionAtItemEnd(), platform::ActionAtItemEnd::pause);
  EXPECT_FALSE(fake().allowsExternalPlayback());
  EXPECT_TRUE(fake().automaticallyWaitsToMinimizeStalling());
}

TEST_F(PlayerTest, OpenReadyPlayPositionsAndEnd) {
  makePlayer();
  take();
  openClip();
  EXPECT_THAT(take(), ElementsAreArray(concat({kOpenBurst, {"buffered=0"}})));
  EXPECT_EQ(item().asset()->url(), "file://" + clip_);
  EXPECT_TRUE(item().asset()->options().empty());

  // A 2000 ms clip with its first second loaded, hence buffered=1000. Autoplay is on, so
  // playing=true follows ready=true without a call to play.
  item().becomeReady(ms(2000), {{ms(0), ms(1000)}});
  EXPECT_THAT(take(), ElementsAre("buffered=1000", "duration=2000", "buffered=1000", "ready=true",
                                  "playing=true", "buffering=false", "position=0", "duration=2000",
                                  "buffering=false"));
  // Positions come every 250 ms of played time, so half a second gives 250 and 500, with the
  // duration repeated after both.
  fake().advance(0.5);
  EXPECT_THAT(take(),
              ElementsAre("position=250", "duration=2000", "position=500", "duration=2000"));
  // Playback stands at 500 ms with 1500 ms left, so two seconds are enough to pass the end.
  fake().advance(2.0);  // plays to the end
  Events end = take();
  // Stops the test if the list is too short, since end.end() - 4 below would otherwise point
  // before its beginning.
  ASSERT_GE(end.size(), 5u);
  // The closing position=2000 is the duration sent as endPosition, a kind that shares its text
  // with position. It comes after completed=true.
  EXPECT_THAT(Events(end.end() - 4, end.end()),
              ElementsAre("playing=false", "buffering=false", "completed=true", "position=2000"));

  // Play after the end: completed false twice, the seek to 0, then playback again.
  player_->play();
  EXPECT_THAT(take(), ElementsAre("completed=false", "completed=false", "position=0"));
  // Playback resumes only when the seek to 0 has finished, so playing=true must not show up before
  // this call.
  fake().completeSeek();
  // The time jump at the seek's end reports no position while the seek is still in progress.
  EXPECT_THAT(take(), ElementsAre("duration=2000", "position=0", "playing=true", "buffering=false",
                                  "position=0", "duration=2000"));
}

TEST_F(PlayerTest, NoAutoplayWaitsForPlay) {
  makePlayer();
  openClip(0, /*autoplay=*/false);
  take();
  item().becomeReady(ms(3000));
  // Without autoplay the item becomes ready but neither playing=true nor a position follows until
  // play is called.
  EXPECT_THAT(take(), ElementsAre("duration=3000", "buffered=0", "ready=true", "buffering=false"));
  EXPECT_EQ(fake().timeControlStatus(), platform::TimeControlStatus::paused);
  player_->play();
  EXPECT_THAT(take(),
              ElementsAre("playing=true", "buffering=false", "position=0", "duration=3000"));
}

TEST_F(PlayerTest, StartPositionSeeksBeforePlaying) {
  makePlayer();
  openClip(1500);
  take();
  item().becomeReady(ms(3000));
  // The item is ready while the start seek still runs, but playing=true is held back until the
  // seek ends, so playback does not begin at 0.
  EXPECT_THAT(take(), ElementsAre("duration=3000", "buffered=0", "ready=true", "buffering=false"));
  EXPECT_TRUE(fake().hasRunningSeek());
  EXPECT_EQ(fake().runningSeekTarget(), ms(1500));
  fake().completeSeek();
  EXPECT_THAT(take(), ElementsAre("position=1500", "duration=3000", "position=1500", "playing=true",
                                  "buffering=false", "position=1500", "duration=3000"));

  // A start position past the duration is the end.
  openClip(99999);
  take();
  item().becomeReady(ms(3000));
  // The target is limited to the duration: 99999 ms on a 3000 ms item becomes 3000.
  EXPECT_EQ(fake().runningSeekTarget(), ms(3000));
  fake().completeSeek();
  const Events atEnd = take();
  // Just the reported position matters here, so the rest of the sequence at the end of the item is
  // left open.
  EXPECT_THAT(atEnd, ::testing::Contains("position=3000"));
  EXPECT_THAT(atEnd, ::testing::Not(::testing::Contains("position=99999")));

  // A negative start position is no start position.
  openClip(-20);
  take();
  item().becomeReady(ms(3000));
  // -20 is dropped rather than turned into a seek to 0, so no seek is running once the item is
  // ready.
  EXPECT_FALSE(fake().hasRunningSeek());
}

TEST_F(PlayerTest, PauseSeekAndInterruptedSeek) {
  makePlayer();
  openClip();
  item().becomeReady(ms(20000));
  take();
  player_->pause();
  // The doubled playing=false and buffering=false are expected: events are not filtered for
  // unchanged values.
  EXPECT_THAT(take(), ElementsAre("playing=false", "buffering=false", "position=0",
                                  "duration=20000", "playing=false", "buffering=false"));

  int replies = 0;
  player_->seek(12345, [&] { ++replies; });
  // The target is reported as the position at once, while the reply waits for the engine to finish
  // the seek.
  EXPECT_THAT(take(), ElementsAre("completed=false", "position=12345"));
  EXPECT_EQ(replies, 0);
  fake().completeSeek();
  EXPECT_EQ(replies, 1);
  EXPECT_THAT(take(), ElementsAre("duration=20000", "position=12345"));

  // A second seek interrupts the first: its reply comes without a final position.
  int first = 0, second = 0;
  player_->seek(1000, [&] { ++first; });
  player_->seek(-5, [&] { ++second; });
  // The first reply comes during the second seek call, before any completeSeek, so a caller is not
  // left waiting for a seek that was replaced.
  EXPECT_EQ(first, 1);
  // A negative target is raised to the start of the item: -5 gives 0.
  EXPECT_EQ(fake().runningSeekTarget(), ms(0));
  EXPECT_THAT(take(),
              ElementsAre("completed=false", "position=1000", "completed=false", "position=0"));
  fake().completeSeek();
  EXPECT_EQ(second, 1);
  EXPECT_THAT(take(), ElementsAre("duration=20000", "position=0"));
}

TEST_F(PlayerTest, PeriodicPositionsSuppressedWhileSeeking) {
  makePlayer();
  openClip();
  item().becomeReady(ms(20000));
  take();
  player_->seek(5000, [] {});
  take();
  fake().advance(1.0);  // the fake does not move time while seeking
  fake().completeSeek();
  fake().advance(0.25);
  // The sequence opens with the seek's own end at 5000; the later quarter second then gives 5250.
  // Nothing is reported from the second advanced during the seek.
  EXPECT_THAT(take(),
              ElementsAre("duration=20000", "position=5000", "position=5250", "duration=20000"));
}

TEST_F(PlayerTest, SetRateWhilePausedAndPlaying) {
  makePlayer();
  openClip(0, false);
  item().becomeReady(ms(20000));
  take();
  // Drops the engine calls made while opening, so the list below holds only what setRate and play
  // cause.
  fake().clearCalls();
  player_->setRate(2.0);
  EXPECT_THAT(take(), ElementsAre("rate=2"));
  EXPECT_EQ(player_->desiredRate(), 2.0f);
  EXPECT_TRUE(fake().calls().empty());  // paused: nothing starts
  player_->play();
  // The rate chosen while paused was remembered, and play starts the engine directly with it.
  EXPECT_THAT(fake().calls(), ElementsAre("rate 2"));
  take();
  player_->setRate(0.5);
  // During playback a new rate goes to the engine at once. The list was not cleared in between, so
  // the earlier call is still in it.
  EXPECT_THAT(fake().calls(), ElementsAre("rate 2", "rate 0.5"));
  EXPECT_THAT(take(), ElementsAre("rate=0.5"));
}

TEST_F(PlayerTest, StopThenPlayAndDisposeTwice) {
  makePlayer();
  player_->play();  // nothing to play
  openClip();
  item().becomeReady(ms(2000));
  take();
  // 600 ms lies between the reports at 500 and 750, so a position leaking from the stopped item
  // would stand out from the 0 in the burst.
  fake().advance(0.6);  // playing, at 600 ms
  take();
  // Only the burst: not the engine's pause or the stopped item's last position and duration.
  player_->stop();
  EXPECT_EQ(fake().currentItem(), nullptr);
  EXPECT_THAT(take(), ElementsAreArray(kStopBurst));
  player_->play();
  // Stop removed the item, so play has nothing to resume and must stay silent.
  EXPECT_TRUE(take().empty());

  player_->dispose();
  Events dispose = take();
  EXPECT_THAT(dispose, ElementsAreArray(kStopBurst));
  player_->dispose();
  player_->play();
  player_->pause();
  player_->setRate(3);
  int replies = 0;
  player_->seek(100, [&] { ++replies; });
  // A disposed player still answers a seek, so a caller waiting for the reply is not left hanging.
  EXPECT_EQ(replies, 1);
  openClip();
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(fake().currentItem(), nullptr);
}

TEST_F(PlayerTest, LiveItem) {
  makePlayer();
  openClip();
  take();
  item().becomeReadyLive();
  // A live item has no length: duration is 0 in the first report, and the duration that otherwise
  // accompanies a position is absent.
  EXPECT_THAT(take(), ElementsAre("duration=0", "buffered=0", "ready=true", "playing=true",
                                  "buffering=false", "position=0", "buffering=false"));
  fake().advance(0.5);
  EXPECT_THAT(take(), ElementsAre("position=250", "position=500"));
  fake().reachEnd();
  // With no duration there is no end position to send, so completed=true is the last event, unlike
  // the end of the 2000 ms clip.
  EXPECT_THAT(take(),
              ElementsAre("position=500", "playing=false", "buffering=false", "completed=true"));
}

TEST_F(PlayerTest, Failures) {
  makePlayer();
  openClip();
  take();
  // An error given by the engine passes through with its domain, code and message unchanged.
  item().fail(MediaError{"gst-resource-error-quark", 3, "Not found"});
  EXPECT_THAT(take(), ElementsAre("error={domain: gst-resource-error-quark, code: 3, message: "
                                  "Not found}"));
  openClip();
  take();
  // With no error given, makeErrorValue supplies the fallback texts and the code -1.
  item().fail(std::nullopt);
  EXPECT_THAT(take(),
              ElementsAre("error={domain: vidplay.player, code: -1, message: Playback failed}"));
  openClip();
  item().becomeReady(ms(2000));
  take();
  // These failures strike an item that was already ready. Both are reported, so the first does not
  // silence the second.
  item().failToPlayToEnd(MediaError{"net", 5, "Connection reset"});
  item().failToPlayToEnd(std::nullopt);
  EXPECT_THAT(take(), ElementsAre("error={domain: net, code: 5, message: Connection reset}",
                                  "error={domain: vidplay.player, code: -1, message: Playback "
                                  "failed}"));
}

TEST_F(PlayerTest, BufferingAndLoadedRanges) {
  makePlayer();
  openClip();
  item().becomeReady(ms(60000));
  take();
  // The ends are 10000 and 30000 + 15500 = 45500; the third range has no finite end and is
  // skipped, although it starts later than the others.
  item().setLoaded(
      {{ms(0), ms(10000)}, {ms(30000), ms(15500)}, {ms(50000), MediaTime::indefinite()}});
  EXPECT_THAT(take(), ElementsAre("buffered=45500"));
  item().setLikelyToKeepUp(false);
  // A stall is not a pause: buffering=true is sent, but no playing=false.
  EXPECT_THAT(take(),
              ElementsAre("buffering=true", "buffering=true", "position=0", "duration=60000"));
  item().setBufferEmpty(true);
  EXPECT_THAT(take(), ElementsAre("buffering=true"));
  item().setLikelyToKeepUp(true);
  // Recovery reports playing=true again although no playing=false came before it, and the test
  // makes no call to play.
  EXPECT_THAT(take(), ElementsAre("buffering=false", "playing=true", "buffering=false",
                                  "position=0", "duration=60000"));
}

TEST_F(PlayerTest, OldItemReportsNothingAfterNewOpen) {
  makePlayer();
  openClip();
  // Kept here because item() refers to the new item after the next open.
  auto old = engine_->lastItem();
  openClip();
  take();
  old->becomeReady(ms(1000));
  old->fail(std::nullopt);
  old->postEnd();
  EXPECT_TRUE(take().empty());

  // The start seek of a replaced item ends with the replacement: its position is not reported.
  openClip(2000);
  item().becomeReady(ms(5000));
  // Without a running seek the check below would pass without testing anything, so the test stops
  // here.
  ASSERT_TRUE(fake().hasRunningSeek());
  take();
  openClip();
  // The exact match also proves that position=2000, the target of the abandoned seek, is not sent.
  EXPECT_THAT(take(), ElementsAreArray(concat({kOpenBurst, {"buffered=0"}})));
}

// ---- Source resolution through open ----

TEST_F(PlayerTest, SourceResolution) {
  makePlayer();
  using Code = PlayerOpenError::Code;
  // Gives the code of a refused open, or nothing if the open succeeded. An exception of another
  // type is not caught and fails the test.
  auto openError = [&](std::optional<std::string> url, std::optional<std::string> path) {
    try {
      player_->open(url, path, {}, 0, true);
    } catch (const PlayerOpenError& e) {
      return std::optional<Code>(e.code());
    }
    return std::optional<Code>();
  };
  EXPECT_EQ(openError(std::nullopt, std::nullopt), Code::missingSource);
  // Empty texts count as absent, so this is a missing source and not an invalid one.
  EXPECT_EQ(openError("", ""), Code::missingSource);
  EXPECT_EQ(openError(std::nullopt, (dir_ / "missing.mp4").string()), Code::invalidSource);
  EXPECT_EQ(openError(std::nullopt, dir_.string()), Code::invalidSource);
  EXPECT_EQ(openError("not a url", std::nullopt), Code::invalidSource);
  EXPECT_TRUE(engine_->items().empty());  // failed opens made no item
  take();

  // Path wins over a valid address; an empty path lets the address through.
  player_->open("https://cdn.test/a.mp4", clip_, {}, 0, true);
  EXPECT_EQ(item().asset()->url(), "file://" + clip_);
  player_->open("https://cdn.test/a.mp4", "", {}, 0, true);
  EXPECT_EQ(item().asset()->url(), "https://cdn.test/a.mp4");
  EXPECT_TRUE(item().asset()->options().empty());
  player_->open("https://cdn.test/a.MOV", std::nullopt, {{"Referer", "https://app"}}, 0, true);
  // The upper-case extension still counts as a direct one. Headers travel with the asset itself,
  // so no local server is started for them.
  EXPECT_EQ(item().asset()->httpHeaderFields(),
            (platform::HttpHeaders{{"Referer", "https://app"}}));
  EXPECT_EQ(player_->localHLSServer(), nullptr);

  // Upper-case playable extension: played as it is.
  const std::string upper = (dir_ / "UP.MP4").string();
  std::ofstream(upper) << "x";
  player_->open(std::nullopt, upper, {}, 0, true);
  EXPECT_EQ(item().asset()->url(), "file://" + upper);
  EXPECT_FALSE(player_->localPlayableAliasPath());
}

TEST_F(PlayerTest, AliasOfOtherContainersIsReleased) {
  makePlayer();
  const std::string mkv = (dir_ / "film.mkv").string();
  std::ofstream(mkv) << "matroska bytes";
  // The name is the source path, the separator, the player id and the playable extension. With the
  // id in it, players with different ids do not share an alias for one file.
  const std::string alias = mkv + ".vidplay-alias.7.mp4";
  std::ofstream(alias) << "stale";  // an earlier alias left behind is replaced

  auto expectAlias = [&] {
    // ASSERT leaves only this lambda, not the test, but that is enough to keep the next line from
    // reading an empty optional.
    ASSERT_TRUE(player_->localPlayableAliasPath());
    EXPECT_EQ(*player_->localPlayableAliasPath(), alias);
    EXPECT_EQ(item().asset()->url(), "file://" + alias);
    EXPECT_TRUE(fs::equivalent(mkv, alias));  // a hard link
  };
  player_->open(std::nullopt, mkv, {}, 0, true);
  expectAlias();
  player_->open(std::nullopt, clip_, {}, 0, true);  // next open
  // The alias lives as long as its item: the next open, stop and dispose are checked in turn to
  // remove it.
  EXPECT_FALSE(fs::exists(alias));
  player_->open(std::nullopt, mkv, {}, 0, true);
  expectAlias();
  player_->stop();
  EXPECT_FALSE(fs::exists(alias));
  player_->open(std::nullopt, mkv, {}, 0, true);
  expectAlias();
  player_->dispose();
  EXPECT_FALSE(fs::exists(alias));
  // Removing a hard link takes away one name of the file; the source keeps its own name and its
  // bytes.
  EXPECT_TRUE(fs::exists(mkv));
}

TEST_F(PlayerTest, AliasThatCannotBeReplacedIsAFileError) {
  makePlayer();
  const std::string mkv = (dir_ / "film.mkv").string();
  std::ofstream(mkv) << "x";
  // Something that is no earlier alias and cannot be removed sits at the alias path.
  fs::create_directories(mkv + ".vidplay-alias.7.mp4/inside");
  take();
  // A file system failure reaches the caller as std::system_error, not as a PlayerOpenError, so
  // code that calls open must be ready for both.
  EXPECT_THROW(player_->open(std::nullopt, mkv, {}, 0, true), std::system_error);
  // The failure comes before the open burst, so the application sees no events from this open.
  EXPECT_TRUE(take().empty());
  // The folder is not empty, and its content must survive: replacing an old alias must not delete
  // a whole tree.
  EXPECT_TRUE(fs::exists(mkv + ".vidplay-alias.7.mp4/inside"));
}

}  // namespace
