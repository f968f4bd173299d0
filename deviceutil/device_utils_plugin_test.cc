#include "deviceutil/device_utils_plugin.h"

#include <stdlib.h>
#include <sys/vfs.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/device/audio_session.h"
#include "platform/device/screen.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;
using deviceutil::DeviceUtilsPlugin;

namespace {

// Calls the plugin directly and returns its one reply.
FlutterReply call(DeviceUtilsPlugin& plugin, const std::string& method, FlutterValue args = {}) {
  std::optional<FlutterReply> reply;
  int replies = 0;
  // The callback captures locals by reference, so the plugin must reply before handleMethodCall
  // returns and must not keep the callback for later.
  plugin.handleMethodCall(FlutterMethodCall(method, std::move(args)),
                          FlutterResult([&](FlutterReply r) {
                            reply = std::move(r);
                            ++replies;
                          }));
  EXPECT_EQ(replies, 1) << method;
  // Without a reply the count above has already failed the test; the empty value lets the caller
  // go on without reading an empty optional.
  return reply.value_or(FlutterReply(FlutterValue()));
}

// A reply of another kind is recorded as a failure here, so the test fails even if the empty value
// returned happens to equal the expected one.
FlutterValue value(const FlutterReply& reply) {
  if (auto* v = std::get_if<FlutterValue>(&reply)) return *v;
  ADD_FAILURE() << "not a value reply";
  return {};
}

bool isNotImplemented(const FlutterReply& reply) {
  return std::holds_alternative<FlutterMethodNotImplementedType>(reply);
}

class DeviceUtilsPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_.path();
    // An empty backlight folder: the in-memory screen.
    platform::Screen::mainScreen().setBacklightFolder(folder_);
    platform::AudioSession::shared().reset();
    platform::Application::shared().setIdleTimerDisabled(false);
  }
  void TearDown() override {
    platform::Screen::mainScreen().setBacklightFolder(platform::Screen::kDefaultBacklightFolder);
    platform::AudioSession::shared().reset();
  }
  testsupport::TempFolder temp_{"vn-deviceutil"};
  fs::path folder_;
  DeviceUtilsPlugin plugin_;
};

}  // namespace

TEST_F(DeviceUtilsPluginTest, BrightnessSetIsReadBackAsSinglePrecision) {
  EXPECT_EQ(value(call(plugin_, "setBrightness", FlutterValue::map({{"brightness", 0.5}}))),
            FlutterValue());
  // 0.5 is exact in single precision and comes back unchanged; 0.3 below is not and comes back as
  // about 0.30000001.
  EXPECT_EQ(value(call(plugin_, "getBrightness")), FlutterValue(0.5));
  call(plugin_, "setBrightness", FlutterValue::map({{"brightness", 0.3}}));
  EXPECT_EQ(value(call(plugin_, "getBrightness")), FlutterValue(static_cast<double>(0.3f)));
  // An integer argument is a number too.
  call(plugin_, "setBrightness", FlutterValue::map({{"brightness", 1}}));
  EXPECT_EQ(value(call(plugin_, "getBrightness")), FlutterValue(1.0));
}

TEST_F(DeviceUtilsPluginTest, BrightnessGoesToTheBacklightWhenThereIsOne) {
  // The folder is filled after SetUp has already passed it to the screen, so this relies on the
  // screen looking into it at the time of the call.
  fs::create_directories(folder_ / "panel");
  std::ofstream(folder_ / "panel" / "max_brightness") << "255\n";
  std::ofstream(folder_ / "panel" / "brightness") << "0\n";
  call(plugin_, "setBrightness", FlutterValue::map({{"brightness", 0.5}}));
  std::ifstream in(folder_ / "panel" / "brightness");
  long level = -1;
  in >> level;
  // Half of 255 is 127.5, which is rounded up.
  EXPECT_EQ(level, 128);
  // 128 / 255 is about 0.502, so the reply is not simply the stored level divided by the maximum.
  EXPECT_EQ(value(call(plugin_, "getBrightness")), FlutterValue(0.5));
}

TEST_F(DeviceUtilsPluginTest, KeepAwakeDrivesTheIdleTimer) {
  auto& app = platform::Application::shared();
  EXPECT_EQ(value(call(plugin_, "keepOn", FlutterValue::map({{"on", true}}))), FlutterValue());
  // Asks the application itself, so a flag merely remembered by the plugin would not pass.
  EXPECT_TRUE(app.isIdleTimerDisabled());
  EXPECT_EQ(value(call(plugin_, "isKeptOn")), FlutterValue(true));
  call(plugin_, "keepOn", FlutterValue::map({{"on", false}}));
  EXPECT_FALSE(app.isIdleTimerDisabled());
  EXPECT_EQ(value(call(plugin_, "isKeptOn")), FlutterValue(false));
}

TEST_F(DeviceUtilsPluginTest, MissingOrWrongArgumentsReadAsZeroOrFalse) {
  struct Case {
    const char* name;
    FlutterValue args;
  };
  // Keys are case-sensitive, so ON does not count as on, and texts are not parsed even when they
  // look like a number or a boolean.
  const Case cases[] = {
      {"no arguments", FlutterValue()},
      {"a list instead of a map", FlutterValue::list({0.9, true})},
      {"an empty map", FlutterValue::map({})},
      {"other keys only", FlutterValue::map({{"value", 0.9}, {"ON", true}})},
      {"texts", FlutterValue::map({{"brightness", "0.9"}, {"on", "true"}, {"volume", "0.9"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nonzero and true values, so zero and false afterwards prove that the
    // calls wrote them and were not skipped.
    platform::Screen::mainScreen().setBrightness(0.7);
    platform::Application::shared().setIdleTimerDisabled(true);
    platform::AudioSession::shared().setOutputVolume(0.7);
    call(plugin_, "setBrightness", c.args);
    call(plugin_, "keepOn", c.args);
    call(plugin_, "setVolume", c.args);
    EXPECT_EQ(platform::Screen::mainScreen().brightness(), 0.0);
    EXPECT_FALSE(platform::Application::shared().isIdleTimerDisabled());
    EXPECT_EQ(platform::AudioSession::shared().outputVolume(), 0.0);
  }
}

TEST_F(DeviceUtilsPluginTest, FirstGetVolumeAddsOneHiddenViewToTheKeyWindow) {
  auto window = platform::Application::shared().keyWindow();
  // The key window is shared with other tests and may already hold views, so the checks count from
  // here.
  const size_t before = window->subviews().size();
  EXPECT_FALSE(plugin_.volumeView());

  platform::AudioSession::shared().setOutputVolume(0.25);
  EXPECT_EQ(value(call(plugin_, "getVolume")), FlutterValue(0.25));
  ASSERT_EQ(window->subviews().size(), before + 1);
  ASSERT_TRUE(plugin_.volumeView());
  EXPECT_EQ(window->subviews().back(), plugin_.volumeView());
  EXPECT_EQ(plugin_.volumeView()->frame(), (platform::Rect{-100, 0, 10, 10}));

  // Further reads must reuse the view and not add another.
  call(plugin_, "getVolume");
  call(plugin_, "getVolume");
  EXPECT_EQ(window->subviews().size(), before + 1);
  // Setting the volume goes through the music player, not the view.
  call(plugin_, "setVolume", FlutterValue::map({{"volume", 0.5}}));
  EXPECT_TRUE(plugin_.musicController());
  EXPECT_EQ(window->subviews().size(), before + 1);
  // The value was set through the music player and is read from the audio session, so this shows
  // that the two are connected.
  EXPECT_EQ(value(call(plugin_, "getVolume")), FlutterValue(0.5));
  // Out of range is clamped by the session.
  call(plugin_, "setVolume", FlutterValue::map({{"volume", 3}}));
  EXPECT_EQ(value(call(plugin_, "getVolume")), FlutterValue(1.0));
}

TEST_F(DeviceUtilsPluginTest, DiskSizesAreTheRootFileSystemInMebibytes) {
  struct statfs st {};
  ASSERT_EQ(::statfs("/", &st), 0);
  // The block counts are in units of f_frsize; f_bsize stands in when that field is zero.
  const std::uint64_t block = st.f_frsize ? st.f_frsize : st.f_bsize;
  // The product is formed in 64 bits before the shift, in the same order as in the plugin, so both
  // truncate alike.
  const double total = static_cast<double>((std::uint64_t(st.f_blocks) * block) >> 20);
  EXPECT_EQ(value(call(plugin_, "getTotalDiskSpace")), FlutterValue(total));
  EXPECT_EQ(plugin_.getTotalDiskSize(), total);
  // Free space moves while other programs run: compare within a small margin.
  const double available = static_cast<double>((std::uint64_t(st.f_bavail) * block) >> 20);
  auto reply = value(call(plugin_, "getFreeDiskSpace"));
  ASSERT_TRUE(reply.is<double>());
  // The margin is 64 MiB, as the unit is mebibytes.
  EXPECT_NEAR(*reply.getIf<double>(), available, 64);
  EXPECT_LE(*reply.getIf<double>(), total);
}

TEST(DeviceUtilsDiskSize, FailedQueryAndConversion) {
  // The path does not exist, so the file system query fails for both sizes.
  DeviceUtilsPlugin missing("/no/such/folder/anywhere");
  // Written out instead of using kUnknownDiskSize, so that a change to the constant fails here.
  EXPECT_EQ(missing.getTotalDiskSize(), 17592186044415.0);
  EXPECT_EQ(missing.getAvailableDiskSize(), 17592186044415.0);

  EXPECT_EQ(deviceutil::mebibytes(std::nullopt), 17592186044415.0);
  // 64 GiB is 64 * 1024 = 65536 MiB.
  EXPECT_EQ(deviceutil::mebibytes(64ull << 30), 65536.0);
  EXPECT_EQ(deviceutil::mebibytes((1ull << 20) - 1), 0.0);
  // The largest byte count gives 2^44 - 1, the same number as a failed query, so the result alone
  // cannot tell the two apart.
  EXPECT_EQ(deviceutil::mebibytes(UINT64_MAX), 17592186044415.0);
}

TEST(DeviceUtilsFileSize, BoundariesPickTheTextOrFormat) {
  DeviceUtilsPlugin plugin;
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // Most cases sit on either side of a limit. 1048575 / 1024 is about 1023.999 and rounds to
  // 1024.0 without moving to MB. GB is the largest unit, so 5 TiB prints as 5120. UINT64_MAX
  // becomes 2^64 as a double, and divided by 2^30 that is 17179869184.
  const Case cases[] = {
      {0, "A few bytes"},
      {9, "A few bytes"},
      {10, "Less than 1 KB"},
      {1023, "Less than 1 KB"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {(1ull << 20) - 1, "1024.0 KB"},
      {1ull << 20, "1.0 MB"},
      {(1ull << 30) - 1, "1024.0 MB"},
      {1ull << 30, "1.00 GB"},
      {5ull << 40, "5120.00 GB"},
      {UINT64_MAX, "17179869184.00 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(plugin.fileSizeToString(c.bytes), c.text) << c.bytes;
}

TEST_F(DeviceUtilsPluginTest, UnknownMethodsAreNotImplementedAndNoopAnswersNothing) {
  EXPECT_EQ(value(call(plugin_, "noop")), FlutterValue());
  // Near misses in case or with a trailing space must fail like the empty name, because names are
  // compared whole and exactly.
  for (const char* method : {"", "getbrightness", "GetBrightness", "getBrightness ", "suspend"}) {
    EXPECT_TRUE(isNotImplemented(call(plugin_, method))) << method;
  }
}
