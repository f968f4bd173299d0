// One HLS video from an origin that demands a header, through the task operation, to a local copy
// that the loopback directory server serves and ffprobe plays.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "hlsget/engine/plus_download_operation.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/net/url/url_session.h"
#include "tests/support/origin/test_origin.h"
#include "vidplay/server/local_hls_server.h"

namespace hlsget {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The clips made once per build folder by the project's script.
const nlohmann::json& media() {
  static const nlohmann::json paths = [] {
    const char* src = std::getenv("VN_SOURCE_DIR");
    const char* build = std::getenv("VN_BUILD_DIR");
    const std::string out = std::string(build ? build : "/tmp") + "/test-media";
    int status = -1;
    std::string text = run(
        std::string(src ? src : ".") + "/tests/support/media/make_media.sh '" + out + "'", &status);
    EXPECT_EQ(status, 0);
    return nlohmann::json::parse(text);
  }();
  return paths;
}

// What ffprobe finds behind `input`: the duration in seconds and the packets it read (and so
// decrypted) from every stream.
struct Probe {
  double duration = 0;
  std::string packets;
};
Probe probe(const std::string& input) {
  const std::string head = "ffprobe -v error -allowed_extensions ALL ";
  int status = -1;
  Probe p;
  p.duration = std::atof(
      run(head + "-show_entries format=duration -of csv=p=0 '" + input + "'", &status).c_str());
  EXPECT_EQ(status, 0) << input;
  p.packets =
      run(head + "-count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" + input + "'",
          &status);
  EXPECT_EQ(status, 0) << input;
  return p;
}

struct Outcome {
  std::mutex mutex;
  std::condition_variable cv;
  int progressReports = 0;
  double lastProgress = -1;
  bool done = false;
  std::optional<Error> error;
  std::optional<std::string> path;
  std::uint64_t bytes = 0;
};

TEST(HlsDownloadEndToEnd, EncryptedVariantThroughADirectoryServerPlaysTheSame) {
  const fs::path mediaDir = media()["dir"].get<std::string>();
  const fs::path variantDir = mediaDir / "hls_ts_aes";
  ASSERT_TRUE(fs::exists(variantDir / "index.m3u8"));

  testsupport::TestOrigin origin(mediaDir);
  // A master playlist whose first variant is the encrypted stream, named root-relative on an
  // origin with a port.
  origin.addBody("/master.m3u8",
                 "#EXTM3U\n#EXT-X-VERSION:3\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=640x360\n/hls_ts_aes/index.m3u8\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=320x180\n"
                 "/hls_master/v1/index.m3u8\n",
                 "application/vnd.apple.mpegurl");
  testsupport::PathRule demand;
  demand.requireHeaderName = "X-Client";
  demand.requireHeaderValue = "app";
  origin.setRule("*", demand);

  const fs::path dir = fs::temp_directory_path() / ("e2e-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string d = dir.string() + "/";  // the application's folder, ending in "/"
  DownloadConfig config;
  config.url = origin.url("/master.m3u8");
  config.taskId = "movie1.plus";
  config.headers = R"({"X-Client":"app"})";
  config.plusFileSavePath = d + "movie";
  config.subFileSavePath = d + "movie-plus";

  auto session =
      platform::UrlSession::create(platform::UrlSessionConfiguration::defaultConfiguration());
  Outcome o;
  auto op = std::make_shared<PlusDownloadOperation>(
      config, session,
      [&](double progress, std::uint64_t) {
        std::lock_guard<std::mutex> lock(o.mutex);
        ++o.progressReports;
        o.lastProgress = progress;
      },
      [&](const std::optional<Error>& e, const std::optional<std::string>& p, std::uint64_t b) {
        std::lock_guard<std::mutex> lock(o.mutex);
        o.done = true;
        o.error = e;
        o.path = p;
        o.bytes = b;
        o.cv.notify_all();
      });
  platform::OperationQueue queue("tasks");
  queue.addOperation(op);
  {
    std::unique_lock<std::mutex> lock(o.mutex);
    ASSERT_TRUE(o.cv.wait_for(lock, 30s, [&] { return o.done; }));
  }
  ASSERT_FALSE(o.error) << o.error->code;
  EXPECT_EQ(o.path, config.plusFileSavePath);
  EXPECT_DOUBLE_EQ(o.lastProgress, 1.0);
  EXPECT_EQ(origin.requestCount("/hls_master/v1/index.m3u8"), 0u);
  for (const auto& r : origin.requests()) EXPECT_EQ(r.header("X-Client"), "app") << r.path;

  // The layout: the playlist at D + N; the key and segments n.ts in D + N + "-plus", each the
  // origin's bytes.
  std::uint64_t total = 0;
  std::set<std::string> expected = {"key.key"};
  EXPECT_EQ(readFile(d + "movie-plus/key.key"), readFile(variantDir / "enc.key"));
  total += fs::file_size(variantDir / "enc.key");
  int segments = 0;
  for (; fs::exists(variantDir / ("seg" + std::to_string(segments) + ".ts")); ++segments) {
    const fs::path source = variantDir / ("seg" + std::to_string(segments) + ".ts");
    const std::string name = std::to_string(segments) + ".ts";
    expected.insert(name);
    EXPECT_EQ(readFile(d + "movie-plus/" + name), readFile(source)) << name;
    total += fs::file_size(source);
  }
  ASSERT_GE(segments, 4);
  EXPECT_EQ(o.progressReports, segments + 1);
  EXPECT_EQ(o.bytes, total);
  std::set<std::string> found;
  for (const auto& e : fs::directory_iterator(d + "movie-plus")) {
    found.insert(e.path().filename().string());
  }
  found.erase(PlusDownloadOperation::kSourceMarkerName);  // the folder's address marker
  EXPECT_EQ(found, expected);
  const std::string local = readFile(config.plusFileSavePath);
  EXPECT_EQ(local.rfind("#EXTM3U\n", 0), 0u);
  EXPECT_NE(local.find("URI=\"" + d + "movie-plus/key.key\""), std::string::npos);
  EXPECT_NE(local.find("\n" + d + "movie-plus/0.ts\n"), std::string::npos);
  EXPECT_EQ(local.find("http://"), std::string::npos);

  // The local copy plays through the loopback directory server as the origin's stream does.
  auto server = vidplay::LocalHLSServer::directory(dir.string());
  auto alias = server->localAliasURL(config.plusFileSavePath);
  ASSERT_TRUE(alias);
  const Probe original = probe((variantDir / "index.m3u8").string());
  const Probe copy = probe(*alias);
  EXPECT_GT(original.duration, 3.0);
  EXPECT_NEAR(copy.duration, original.duration, 0.05);
  EXPECT_GT(std::atoi(original.packets.c_str()), 100);
  EXPECT_EQ(copy.packets, original.packets);
  server->stop();
  queue.waitUntilAllOperationsAreFinished();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace hlsget
