/*
 * Checks the screen, audio session, music player and storage statistics through their public
 * interfaces. The screen tests imitate backlights with small text files in a temporary folder,
 * point the main screen at it and compare the brightness with what the files hold. The screen and
 * the session are single objects shared by the whole process, so the tests point the screen back
 * at its default folder and reset the session when they finish. The music player is checked
 * against the session in both directions, and the storage figures against the standard library.
 */
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/device/audio_session.h"
#include "platform/device/music_player.h"
#include "platform/device/screen.h"
#include "platform/device/storage.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using testsupport::TempFolder;

void writeFile(const fs::path& file, const std::string& text) {
  std::ofstream(file) << text;
}

// Returns the first line without its newline, so "100" matches whether or not the writer ended it
// with one. A missing file gives an empty text.
std::string readFile(const fs::path& file) {
  std::ifstream in(file);
  std::string s;
  std::getline(in, s);
  return s;
}

// Lays out a folder as the kernel does, one number per file. The maximum may be 0 or negative, to
// make a backlight that must be passed over.
void makeBacklight(const fs::path& dir, long level, long maximum) {
  fs::create_directories(dir);
  writeFile(dir / "brightness", std::to_string(level) + "\n");
  writeFile(dir / "max_brightness", std::to_string(maximum) + "\n");
}

}  // namespace

using platform::Screen;

TEST(ScreenBacklight, FirstUsableBacklightInNameOrderIsReadAndWritten) {
  TempFolder tmp;
  // "a" has no maximum, "b" a zero maximum: neither is usable; "c" is, "d" comes later.
  fs::create_directories(tmp.path() / "a");
  writeFile(tmp.path() / "a" / "brightness", "3\n");
  makeBacklight(tmp.path() / "b", 1, 0);
  makeBacklight(tmp.path() / "c", 50, 200);
  makeBacklight(tmp.path() / "d", 7, 10);
  writeFile(tmp.path() / "plainfile", "x");

  auto& screen = Screen::mainScreen();
  screen.setBacklightFolder(tmp.path());
  ASSERT_EQ(screen.backlight(), tmp.path() / "c");
  // Level 50 of maximum 200 is 0.25.
  EXPECT_DOUBLE_EQ(screen.brightness(), 0.25);

  screen.setBrightness(0.5);
  EXPECT_EQ(readFile(tmp.path() / "c" / "brightness"), "100");
  EXPECT_EQ(readFile(tmp.path() / "d" / "brightness"), "7");
  EXPECT_DOUBLE_EQ(screen.brightness(), 0.5);

  // A value between hardware steps reads back as given while the level is still ours...
  screen.setBrightness(0.3333);
  // 0.3333 × 200 is 66.66, which rounds to 67. Read back from the level it would be 0.335, so the
  // next check shows that the given value was remembered.
  EXPECT_EQ(readFile(tmp.path() / "c" / "brightness"), "67");
  EXPECT_DOUBLE_EQ(screen.brightness(), 0.3333);
  // ...and as the level once something else changed it.
  writeFile(tmp.path() / "c" / "brightness", "20\n");
  // The file now holds 20 and not the 67 written before, so the remembered value no longer counts
  // and 20 / 200 gives 0.1.
  EXPECT_DOUBLE_EQ(screen.brightness(), 0.1);

  // Out of range values clamp; NaN changes nothing.
  screen.setBrightness(7.0);
  EXPECT_EQ(readFile(tmp.path() / "c" / "brightness"), "200");
  screen.setBrightness(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(readFile(tmp.path() / "c" / "brightness"), "200");
  screen.setBrightness(-1.0);
  EXPECT_EQ(readFile(tmp.path() / "c" / "brightness"), "0");
  EXPECT_DOUBLE_EQ(screen.brightness(), 0.0);

  // The screen outlives this test while the temporary folder does not, so it must not be left
  // pointing there.
  screen.setBacklightFolder(Screen::kDefaultBacklightFolder);
}

TEST(ScreenBacklight, WithoutBacklightTheInMemoryScreenKeepsTheValue) {
  TempFolder tmp;
  // A negative maximum makes this backlight unusable, so the brightness set below stays in memory
  // and the level file keeps its 5.
  makeBacklight(tmp.path() / "broken", 5, -1);
  auto& screen = Screen::mainScreen();
  screen.setBacklightFolder(tmp.path());
  EXPECT_FALSE(screen.backlight());
  screen.setBrightness(0.5);
  EXPECT_DOUBLE_EQ(screen.brightness(), 0.5);
  EXPECT_EQ(readFile(tmp.path() / "broken" / "brightness"), "5");

  // A folder that does not exist is no error either.
  screen.setBacklightFolder(tmp.path() / "missing");
  screen.setBrightness(0.75);
  EXPECT_DOUBLE_EQ(screen.brightness(), 0.75);

  // A backlight that appears later is followed.
  makeBacklight(tmp.path() / "missing" / "panel", 10, 10);
  // The folder is searched again on each call, so the new panel takes over without another
  // `setBacklightFolder`: 10 / 10 gives 1.0 in place of the 0.75 held in memory.
  EXPECT_DOUBLE_EQ(screen.brightness(), 1.0);
  screen.setBacklightFolder(Screen::kDefaultBacklightFolder);
}

TEST(AudioSession, RecordsStateAndClampsVolume) {
  auto& session = platform::AudioSession::shared();
  // Other tests in this process use the same session, so the defaults are put back before they are
  // checked.
  session.reset();
  EXPECT_DOUBLE_EQ(session.outputVolume(), 1.0);
  EXPECT_FALSE(session.isActive());
  EXPECT_TRUE(session.setCategory(platform::AudioSession::kCategoryPlayback));
  // An empty category is refused and the one set before it stays, as the next line checks.
  EXPECT_FALSE(session.setCategory(""));
  EXPECT_EQ(session.category(), "playback");
  EXPECT_TRUE(session.setMode(platform::AudioSession::kModeMoviePlayback));
  EXPECT_EQ(session.mode(), "moviePlayback");
  EXPECT_TRUE(session.setActive(true));
  EXPECT_TRUE(session.isActive());

  // Only the first element names std::pair; the braced ones after it take their type from it. The
  // last pair leaves the volume at 0.0, which the NaN check below relies on.
  for (auto [in, out] : {std::pair{0.25, 0.25}, {-3.0, 0.0}, {1.5, 1.0}, {0.0, 0.0}}) {
    session.setOutputVolume(in);
    EXPECT_DOUBLE_EQ(session.outputVolume(), out) << in;
  }
  session.setOutputVolume(std::nan(""));
  EXPECT_DOUBLE_EQ(session.outputVolume(), 0.0);
  session.reset();
}

TEST(AudioSession, VolumeObserversHearEachChangeUntilDropped) {
  auto& session = platform::AudioSession::shared();
  session.reset();
  std::vector<double> heard, other;
  // The session keeps only a weak reference, so these two pointers keep the observers alive. They
  // are declared after the vectors that the lambdas write to, and so are destroyed before them.
  auto observer = std::make_shared<platform::AudioSession::VolumeObserver>(
      [&](double v) { heard.push_back(v); });
  auto second = std::make_shared<platform::AudioSession::VolumeObserver>(
      [&](double v) { other.push_back(v); });
  session.addOutputVolumeObserver(observer);
  session.addOutputVolumeObserver(second);
  // From 1.0, the first 0.5 is a change and the second is not, 2.0 is clamped to 1.0 and is a
  // change, NaN is ignored, and 0.25 is a change: three calls to each observer.
  for (double v : {0.5, 0.5, 2.0, std::nan(""), 0.25}) session.setOutputVolume(v);
  second.reset();
  // Going from 0.25 back to 1.0 is a fourth change, heard only by the observer that is still held.
  session.reset();
  EXPECT_EQ(heard, (std::vector<double>{0.5, 1.0, 0.25, 1.0}));  // unchanged values are no change
  EXPECT_EQ(other, (std::vector<double>{0.5, 1.0, 0.25}));
}

TEST(MusicPlayer, VolumeIsTheSessionOutputVolume) {
  auto player = platform::MusicPlayer::applicationMusicPlayer();
  EXPECT_EQ(player, platform::MusicPlayer::applicationMusicPlayer());
  player->setVolume(0.5f);
  EXPECT_DOUBLE_EQ(platform::AudioSession::shared().outputVolume(), 0.5);
  // The other direction: a volume set on the session is what the player reports, so the player
  // keeps no copy of its own.
  platform::AudioSession::shared().setOutputVolume(0.25);
  EXPECT_FLOAT_EQ(player->volume(), 0.25f);
  platform::AudioSession::shared().reset();
}

TEST(Storage, MatchesTheFileSystemAndFailsOnMissingPath) {
  TempFolder tmp;
  auto st = platform::fileSystemStatistics(tmp.path().string());
  ASSERT_TRUE(st);
  EXPECT_GT(st->blockSize, 0u);
  EXPECT_GT(st->blockCount, 0u);
  EXPECT_LE(st->blocksAvailable, st->blocksFree);
  EXPECT_LE(st->blocksFree, st->blockCount);
  // std::filesystem::space reads the same statistics through statvfs.
  auto space = fs::space(tmp.path());
  // Only the capacity is compared, since free space can change between the two readings.
  EXPECT_EQ(st->totalBytes(), space.capacity);
  EXPECT_FALSE(platform::fileSystemStatistics((tmp.path() / "no" / "such").string()));
}
