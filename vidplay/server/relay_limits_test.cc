// What the relay may fetch and for how long: a stream whose entry playlist came from a public
// address reaches no address of the user's own machine or networks (403), and keys and playlists
// that take longer than their deadlines answer 504. One loopback origin stands in for a public
// host (the URL layer's test setting), a second one is what it is: loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/url/address_class.h"
#include "tests/support/origin/test_origin.h"
#include "vidplay/server/local_hls_server.h"
#include "vidplay/server/server_internal.h"
#include "vidplay/server/server_test_support.h"

namespace vidplay {
namespace {

using testing::Answer;
using testing::ask;
using testing::get;
using testing::pathOf;
using testsupport::PathRule;
using testsupport::TestOrigin;

// The references of a rewritten playlist, in order: URI lines and URI attributes.
std::vector<std::string> references(const std::string& playlist) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < playlist.size()) {
    std::size_t end = playlist.find('\n', pos);
    if (end == std::string::npos) end = playlist.size();
    const std::string line = playlist.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    if (line[0] != '#') {
      out.push_back(line);
      continue;
    }
    if (auto at = line.find("URI=\""); at != std::string::npos) {
      const std::size_t start = at + 5;
      out.push_back(line.substr(start, line.find('"', start) - start));
    }
  }
  return out;
}

class RelayLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::treatEndpointAsPublicForTesting("127.0.0.1", publicOrigin.port());
    for (TestOrigin* o : {&publicOrigin, &localOrigin}) {
      o->addBody("/seg.ts", "segment bytes");
      o->addBody("/k.key", "0123456789abcdef");
      o->addBody("/media.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nseg.ts\n");
      PathRule demand;  // the application's header is on every request, or the origin refuses
      demand.requireHeaderName = "X-Token";
      demand.requireHeaderValue = "t1";
      o->setRule("*", demand);
    }
  }
  void TearDown() override { platform::clearEndpointsTreatedAsPublicForTesting(); }

  // A playlist on `at` that names `key`, `variant`, and the segments, all absolute.
  static std::string playlistNaming(const std::string& key, const std::vector<std::string>& uris) {
    std::string p =
        "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=AES-128,URI=\"" + key + "\"\n";
    for (const auto& u : uris) p += "#EXTINF:1,\n" + u + "\n";
    return p + "#EXT-X-ENDLIST\n";
  }
  // Fetches the entry through `server` and then every reference of it, in order; the statuses.
  std::vector<int> playThrough(const std::shared_ptr<LocalHLSServer>& server) {
    Answer entry = ask(server->port(), get(pathOf(*server->remoteStreamAliasURL())));
    std::vector<int> statuses{entry.status};
    if (entry.status != 200) return statuses;
    for (const auto& ref : references(entry.body))
      statuses.push_back(ask(server->port(), get(pathOf(ref))).status);
    return statuses;
  }

  TestOrigin publicOrigin;
  TestOrigin localOrigin;
  const platform::HttpHeaders headers{{"X-Token", "t1"}};
};

TEST_F(RelayLimits, APublicStreamReachesNoLoopbackAddress) {
  PathRule toLocal;
  toLocal.redirectTo = localOrigin.url("/seg.ts");
  publicOrigin.setRule("/redirect.ts", toLocal);
  publicOrigin.addBody("/index.m3u8",
                       playlistNaming(localOrigin.url("/k.key"),
                                      {publicOrigin.url("/seg.ts"), localOrigin.url("/seg.ts"),
                                       publicOrigin.url("/redirect.ts")}));
  auto server = LocalHLSServer::remoteStream(publicOrigin.url("/index.m3u8"), headers);
  // Entry, loopback key, public segment, loopback segment, redirect to loopback.
  EXPECT_EQ(playThrough(server), (std::vector<int>{200, 403, 200, 403, 403}));
  EXPECT_EQ(localOrigin.requestCount(), 0u);
  // The application's headers went with every request that did go out.
  for (const auto& r : publicOrigin.requests()) EXPECT_EQ(r.header("X-Token"), "t1") << r.target;

  // A variant or rendition playlist and an initialisation section on loopback alike.
  publicOrigin.addBody("/master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n" +
                                           localOrigin.url("/media.m3u8") + "\n");
  publicOrigin.addBody("/fmp4.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MAP:URI=\"" +
                                         localOrigin.url("/seg.ts") + "\"\n#EXTINF:1,\n" +
                                         localOrigin.url("/seg.ts") + "\n");
  auto master = LocalHLSServer::remoteStream(publicOrigin.url("/master.m3u8"), headers);
  EXPECT_EQ(playThrough(master), (std::vector<int>{200, 403}));
  auto fmp4 = LocalHLSServer::remoteStream(publicOrigin.url("/fmp4.m3u8"), headers);
  EXPECT_EQ(playThrough(fmp4), (std::vector<int>{200, 403, 403}));
  EXPECT_EQ(localOrigin.requestCount(), 0u);

  // The refusal the player reads.
  Answer entry = ask(server->port(), get(pathOf(*server->remoteStreamAliasURL())));
  Answer refused = ask(server->port(), get(pathOf(references(entry.body).at(2))));
  EXPECT_EQ(refused.head,
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 13\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(refused.body, "403 Forbidden");
}

TEST_F(RelayLimits, AnEntryOrFileRedirectedFromPublicToLoopbackIsRefused) {
  PathRule toLocal;
  toLocal.redirectTo = localOrigin.url("/media.m3u8");
  publicOrigin.setRule("/moved.m3u8", toLocal);
  PathRule fileToLocal;
  fileToLocal.redirectTo = localOrigin.url("/seg.ts");
  publicOrigin.setRule("/moved.bin", fileToLocal);
  auto stream = LocalHLSServer::remoteStream(publicOrigin.url("/moved.m3u8"), headers);
  EXPECT_EQ(playThrough(stream), (std::vector<int>{403}));
  auto file = LocalHLSServer::remoteFile(publicOrigin.url("/moved.bin"), headers);
  EXPECT_EQ(ask(file->port(), get(pathOf(*file->remoteFileAliasURL()))).status, 403);
  EXPECT_EQ(localOrigin.requestCount(), 0u);
}

TEST_F(RelayLimits, AStreamOnLoopbackIsNotLimited) {
  // A home media server: its playlist names itself and the public internet, and a redirect from
  // there back home is its own business.
  PathRule home;
  home.redirectTo = localOrigin.url("/seg.ts");
  publicOrigin.setRule("/home.ts", home);
  localOrigin.addBody("/index.m3u8",
                      playlistNaming(localOrigin.url("/k.key"),
                                     {localOrigin.url("/seg.ts"), publicOrigin.url("/seg.ts"),
                                      publicOrigin.url("/home.ts")}));
  auto server = LocalHLSServer::remoteStream(localOrigin.url("/index.m3u8"), headers);
  EXPECT_EQ(playThrough(server), (std::vector<int>{200, 200, 200, 200, 200}));
  // A loopback entry redirected to a public address makes a public stream.
  PathRule out;
  out.redirectTo = publicOrigin.url("/index.m3u8");
  localOrigin.setRule("/out.m3u8", out);
  publicOrigin.addBody("/index.m3u8",
                       playlistNaming(publicOrigin.url("/k.key"), {localOrigin.url("/seg.ts")}));
  auto outward = LocalHLSServer::remoteStream(localOrigin.url("/out.m3u8"), headers);
  EXPECT_EQ(playThrough(outward), (std::vector<int>{200, 200, 403}));
}

TEST_F(RelayLimits, KeysAndPlaylistsThatTrickleEndAtTheirDeadlines) {
  LocalHLSServer::Options options;
  options.keyDeadline = std::chrono::milliseconds(500);
  options.playlistDeadline = std::chrono::milliseconds(800);
  PathRule trickle;  // a byte every 100 ms: never idle, never done in time
  trickle.requireHeaderName = "X-Token";
  trickle.requireHeaderValue = "t1";
  trickle.bytesPerSecond = 10;
  localOrigin.addBody("/slow.key", std::string(16, 'k'));
  localOrigin.setRule("/slow.key", trickle);
  localOrigin.addBody("/slow.m3u8", playlistNaming(localOrigin.url("/k.key"), {"seg.ts"}));
  localOrigin.setRule("/slow.m3u8", trickle);
  localOrigin.addBody("/index.m3u8",
                      "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nslow.m3u8\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=2\nkeyed.m3u8\n");
  localOrigin.addBody("/keyed.m3u8", playlistNaming(localOrigin.url("/slow.key"), {"seg.ts"}));
  auto server = LocalHLSServer::remoteStream(localOrigin.url("/index.m3u8"), headers, options);
  Answer entry = ask(server->port(), get(pathOf(*server->remoteStreamAliasURL())));
  ASSERT_EQ(entry.status, 200);
  const auto refs = references(entry.body);
  ASSERT_EQ(refs.size(), 2u);
  const auto start = std::chrono::steady_clock::now();
  Answer slowPlaylist = ask(server->port(), get(pathOf(refs[0])));
  EXPECT_GE(std::chrono::steady_clock::now() - start, options.playlistDeadline);
  EXPECT_EQ(slowPlaylist.status, 504);
  EXPECT_EQ(slowPlaylist.body, "504 Gateway Timeout");
  Answer keyed = ask(server->port(), get(pathOf(refs[1])));
  ASSERT_EQ(keyed.status, 200);
  Answer slowKey = ask(server->port(), get(pathOf(references(keyed.body).at(0))));
  EXPECT_EQ(slowKey.status, 504);
  EXPECT_EQ(localOrigin.requestCount("/slow.key"), 1u);
}

}  // namespace
}  // namespace vidplay
