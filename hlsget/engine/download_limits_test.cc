// What a task's requests may reach and how long they may take: a stream whose entry playlist came
// from a public address fetches nothing from the user's own machine or networks (the file fails,
// and with it the task, keeping what arrived), and keys and playlists that take longer than
// their deadlines fail. The fixture's origin stands in for a public host (the URL layer's test
// setting); a second origin is what it is: loopback.
#include "hlsget/engine/task_test_fixture.h"
#include "platform/net/url/address_class.h"

namespace hlsget::tasktest {
namespace {

class DownloadLimits : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    platform::treatEndpointAsPublicForTesting("127.0.0.1", origin_.port());
    local_.addBody("/s.ts", std::string(2000, 'L'));
    local_.addBody("/k.bin", "fedcba9876543210");
    local_.addBody("/media.m3u8",
                   "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\ns.ts\n"
                   "#EXT-X-ENDLIST\n");
  }
  void TearDown() override {
    platform::clearEndpointsTreatedAsPublicForTesting();
    TaskTest::TearDown();
  }

  // A media playlist at `path` of `at` with a key and the segments given, absolute or relative.
  static void servePlaylist(TestOrigin& at, const std::string& path, const std::string& key,
                            const std::vector<std::string>& segments) {
    std::string p = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n";
    if (!key.empty()) p += "#EXT-X-KEY:METHOD=AES-128,URI=\"" + key + "\",IV=0x0f\n";
    for (const auto& s : segments) p += "#EXTINF:2.0,\n" + s + "\n";
    at.addBody(path, p + "#EXT-X-ENDLIST\n", "application/vnd.apple.mpegurl");
  }
  Reports& run(const std::string& url) {
    reports_.push_back(std::make_unique<Reports>());
    DownloadConfig c = config();
    c.url = url;
    queue_.addOperation(make(*reports_.back(), c));
    EXPECT_TRUE(reports_.back()->waitForResult());
    return *reports_.back();
  }

  TestOrigin local_;
  std::vector<std::unique_ptr<Reports>> reports_;
};

TEST_F(DownloadLimits, APublicStreamNamingLoopbackFailsAndKeepsWhatArrived) {
  origin_.addBody("/v/ok.ts", std::string(3000, 'P'));
  PathRule toLocal;
  toLocal.redirectTo = local_.url("/s.ts");
  origin_.setRule("/v/redirect.ts", toLocal);
  struct Case {
    const char* name;
    std::string key;
    std::vector<std::string> segments;
    std::vector<int> kept;  // segments that arrive
  } cases[] = {
      {"a loopback segment", "", {"ok.ts", local_.url("/s.ts"), "ok.ts"}, {0, 2}},
      {"a loopback key", local_.url("/k.bin"), {"ok.ts"}, {0}},
      {"a redirect to loopback", "", {"ok.ts", "redirect.ts"}, {0}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "N-plus");
    servePlaylist(origin_, "/v/index.m3u8", c.key, c.segments);
    Reports& r = run(origin_.url("/v/index.m3u8"));
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_TRUE(r.error->is(platform::UrlErrorCode::privateNetworkRefused)) << c.name;
    EXPECT_FALSE(r.path) << c.name;
    EXPECT_EQ(r.progress.size(), c.segments.size() + (c.key.empty() ? 0 : 1)) << c.name;
    for (int i : c.kept) EXPECT_EQ(readFile(segmentPath(i)).size(), 3000u) << c.name << " " << i;
    EXPECT_EQ(local_.requestCount(), 0u) << c.name;
    // The downloaded playlist stays, not a local playlist: a retry fetches only what is missing.
    EXPECT_EQ(readFile(dir_ / "N").find(dir_.string()), std::string::npos) << c.name;
  }
}

TEST_F(DownloadLimits, APublicEntryReachesNoLoopbackPlaylist) {
  origin_.addBody("/master.m3u8",
                  "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n" + local_.url("/media.m3u8") + "\n");
  PathRule toLocal;
  toLocal.redirectTo = local_.url("/media.m3u8");
  origin_.setRule("/moved.m3u8", toLocal);
  for (const char* entry : {"/master.m3u8", "/moved.m3u8"}) {
    Reports& r = run(origin_.url(entry));
    ASSERT_TRUE(r.error) << entry;
    EXPECT_TRUE(r.error->is(platform::UrlErrorCode::privateNetworkRefused)) << entry;
    EXPECT_EQ(r.progress.size(), 0u) << entry;
  }
  EXPECT_EQ(local_.requestCount(), 0u);
}

TEST_F(DownloadLimits, AStreamOnLoopbackIsNotLimited) {
  // A home media server's playlist may name itself and the public internet alike.
  origin_.addBody("/v/ok.ts", std::string(3000, 'P'));
  servePlaylist(local_, "/index.m3u8", local_.url("/k.bin"), {"s.ts", origin_.url("/v/ok.ts")});
  Reports& r = run(local_.url("/index.m3u8"));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.path, (dir_ / "N").string());
  EXPECT_EQ(readFile(segmentPath(0)), std::string(2000, 'L'));
  EXPECT_EQ(readFile(segmentPath(1)), std::string(3000, 'P'));
}

TEST_F(DownloadLimits, KeysAndPlaylistsThatTrickleFailAtTheirDeadlines) {
  detail::setSmallBodyDeadlinesSeconds(0.5, 0.8);
  PathRule trickle;  // a byte every 100 ms: never idle, never done in time
  trickle.bytesPerSecond = 10;
  local_.addBody("/slow.bin", std::string(16, 'k'));
  local_.setRule("/slow.bin", trickle);
  servePlaylist(local_, "/keyed.m3u8", "slow.bin", {"s.ts"});
  servePlaylist(local_, "/slow.m3u8", "", {"s.ts"});
  local_.setRule("/slow.m3u8", trickle);

  Reports& keyed = run(local_.url("/keyed.m3u8"));
  ASSERT_TRUE(keyed.error);
  EXPECT_TRUE(keyed.error->is(platform::UrlErrorCode::timedOut));
  EXPECT_EQ(readFile(segmentPath(0)), std::string(2000, 'L'));  // the segment arrived
  EXPECT_FALSE(fs::exists(keyPath()));

  const auto start = std::chrono::steady_clock::now();
  Reports& slow = run(local_.url("/slow.m3u8"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
  ASSERT_TRUE(slow.error);
  EXPECT_TRUE(slow.error->is(platform::UrlErrorCode::timedOut));
  EXPECT_EQ(slow.progress.size(), 0u);
  detail::setSmallBodyDeadlinesSeconds(30, 60);
}

}  // namespace
}  // namespace hlsget::tasktest
