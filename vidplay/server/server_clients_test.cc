// Real clients (ffprobe, ffmpeg, GStreamer's playbin) read the project's test media through the
// server: from a directory, and relayed from the loopback test origin, which refuses every
// request without the header that the relay is configured to send.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/origin/test_origin.h"
#include "vidplay/server/local_hls_server.h"
#include "vidplay/server/server_test_support.h"

namespace vidplay {
namespace {

struct Ran {
  int status = -1;
  std::string out;
};

// Runs a shell command and collects its standard output.
Ran run(const std::string& command) {
  Ran r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  std::array<char, 65536> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string shellQuoted(const std::string& s) {
  return "'" + s + "'";
}

// The media made once per build folder by the project's script.
const nlohmann::json& media() {
  static nlohmann::json paths = [] {
    const char* src = std::getenv("VN_SOURCE_DIR");
    const char* build = std::getenv("VN_BUILD_DIR");
    std::string out = std::string(build ? build : "/tmp") + "/test-media";
    Ran r = run(std::string(src ? src : ".") + "/tests/support/media/make_media.sh " +
                shellQuoted(out));
    EXPECT_EQ(r.status, 0);
    return nlohmann::json::parse(r.out);
  }();
  return paths;
}

// Input options of ffprobe and ffmpeg for playlists whose files have any names.
const std::string kHls = "-allowed_extensions ALL";

// Every packet of every stream: stream, pts, dts, size, flags. `options` go before the input
// (kHls, request headers).
std::string packets(const std::string& input, const std::string& options = kHls) {
  Ran r =
      run("ffprobe -v error " + options +
          " -show_entries packet=stream_index,pts,dts,size,flags -of csv " + shellQuoted(input));
  EXPECT_EQ(r.status, 0) << input;
  return r.out;
}

// ffmpeg copies the packets of every stream; one checksum per packet.
std::string copied(const std::string& input, const std::string& options = kHls) {
  Ran r = run("ffmpeg -v error -nostdin " + options + " -i " + shellQuoted(input) +
              " -map 0 -c copy -f framemd5 -");
  EXPECT_EQ(r.status, 0) << input;
  return r.out;
}

// GStreamer's playbin plays `uri` to its end.
void playsToTheEnd(const std::string& uri) {
  Ran play = run("gst-launch-1.0 -q playbin uri=" + shellQuoted(uri) +
                 " video-sink='fakesink sync=false' audio-sink='fakesink sync=false' 2>&1");
  EXPECT_EQ(play.status, 0) << play.out;
}

std::size_t lineCount(const std::string& s) {
  return std::count(s.begin(), s.end(), '\n');
}

class ClientsThroughDirectory : public ::testing::TestWithParam<const char*> {};

TEST_P(ClientsThroughDirectory, ReadAndPlayEachStream) {
  const std::filesystem::path playlist = media()[GetParam()].get<std::string>();
  const std::filesystem::path root = playlist.parent_path();
  auto server = LocalHLSServer::directory(root.string());
  const std::string alias = *server->localAliasURL(playlist.string());

  const std::string direct = packets(playlist.string());
  ASSERT_GT(lineCount(direct), 100u);
  EXPECT_EQ(packets(alias), direct);

  // ffmpeg copies the same packets (checksummed one by one) as from the files themselves.
  const std::string copiedDirect = copied(playlist.string());
  EXPECT_GT(lineCount(copiedDirect), 100u);
  EXPECT_EQ(copied(alias), copiedDirect);

  playsToTheEnd(alias);
}

INSTANTIATE_TEST_SUITE_P(Media, ClientsThroughDirectory,
                         ::testing::Values("hls_ts_aes", "hls_fmp4", "hls_master"));

// The origin serves the media folder and demands the header on every request.
struct HeaderDemandingOrigin {
  testsupport::TestOrigin origin{media()["dir"].get<std::string>()};
  const platform::HttpHeaders headers{{"X-Token", "t1"}};
  const std::string ffmpegHeaders = "-headers " + shellQuoted("X-Token: t1\r\n");
  HeaderDemandingOrigin() {
    testsupport::PathRule rule;
    rule.requireHeaderName = "X-Token";
    rule.requireHeaderValue = "t1";
    origin.setRule("*", rule);
  }
  // The origin's URL of a file of the media folder.
  std::string url(const std::string& file) const {
    const std::string dir = media()["dir"].get<std::string>();
    return origin.url(file.substr(dir.size()));
  }
};

class ClientsThroughRelay : public ::testing::TestWithParam<const char*> {};

TEST_P(ClientsThroughRelay, ReadAndPlayEachStream) {
  HeaderDemandingOrigin o;
  const std::string entry = o.url(media()[GetParam()].get<std::string>());
  auto server = LocalHLSServer::remoteStream(entry, o.headers);
  const std::string alias = *server->remoteStreamAliasURL();

  const std::string direct = packets(entry, kHls + " " + o.ffmpegHeaders);
  ASSERT_GT(lineCount(direct), 100u);
  EXPECT_EQ(packets(alias), direct);
  const std::string copiedDirect = copied(entry, kHls + " " + o.ffmpegHeaders);
  EXPECT_GT(lineCount(copiedDirect), 100u);
  EXPECT_EQ(copied(alias), copiedDirect);
  playsToTheEnd(alias);
  // Everything went through the relay with the header: the origin refused nothing.
  for (const auto& r : o.origin.requests()) {
    EXPECT_EQ(r.header("X-Token"), "t1") << r.target;
  }
}

INSTANTIATE_TEST_SUITE_P(Media, ClientsThroughRelay,
                         ::testing::Values("hls_ts_aes", "hls_fmp4", "hls_master"));

TEST(ClientsThroughFileRelay, ReadAndPlayAProgressiveFile) {
  HeaderDemandingOrigin o;
  const std::string entry = o.url(media()["clip_mp4"].get<std::string>());
  auto server = LocalHLSServer::remoteFile(entry, o.headers);
  const std::string alias = *server->remoteFileAliasURL();
  const std::string direct = packets(entry, o.ffmpegHeaders);
  ASSERT_GT(lineCount(direct), 100u);
  EXPECT_EQ(packets(alias, ""), direct);
  EXPECT_EQ(copied(alias, ""), copied(entry, o.ffmpegHeaders));
  playsToTheEnd(alias);
}

}  // namespace
}  // namespace vidplay
