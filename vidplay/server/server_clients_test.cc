// Real clients (ffprobe, ffmpeg, GStreamer's playbin) read the project's test media through the
// server: from a directory, and relayed from the loopback test origin.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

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

// Every packet of every stream: stream, pts, dts, size, flags.
std::string packets(const std::string& input) {
  Ran r =
      run("ffprobe -v error -allowed_extensions ALL -show_entries "
          "packet=stream_index,pts,dts,size,flags -of csv " +
          shellQuoted(input));
  EXPECT_EQ(r.status, 0) << input;
  return r.out;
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
  auto copied = [](const std::string& input) {
    Ran r = run("ffmpeg -v error -nostdin -allowed_extensions ALL -i " + shellQuoted(input) +
                " -map 0 -c copy -f framemd5 -");
    EXPECT_EQ(r.status, 0) << input;
    return r.out;
  };
  const std::string copiedDirect = copied(playlist.string());
  EXPECT_GT(lineCount(copiedDirect), 100u);
  EXPECT_EQ(copied(alias), copiedDirect);

  Ran play = run("gst-launch-1.0 -q playbin uri=" + shellQuoted(alias) +
                 " video-sink='fakesink sync=false' audio-sink='fakesink sync=false' 2>&1");
  EXPECT_EQ(play.status, 0) << play.out;
}

INSTANTIATE_TEST_SUITE_P(Media, ClientsThroughDirectory,
                         ::testing::Values("hls_ts_aes", "hls_fmp4", "hls_master"));

}  // namespace
}  // namespace vidplay
