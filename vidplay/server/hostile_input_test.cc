// The loopback server against hostile input, each case over real sockets on 127.0.0.1: header
// injection through the relay, endless or oversized bodies, unfollowable redirects and invalid
// upstream heads, symlinks that lead out of the served folder, and connections that never finish
// their head or never read their answer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/support/origin/test_origin.h"
#include "vidplay/server/local_hls_server.h"
#include "vidplay/server/server_internal.h"
#include "vidplay/server/server_test_support.h"

namespace vidplay {
namespace {

using platform::testing::LoopbackClient;
using testing::Answer;
using testing::ask;
using testing::get;
using testing::pathOf;
using testing::TempDir;
using testsupport::PathRule;
using testsupport::TestOrigin;

class Hostile : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<TestOrigin> origin;

  void SetUp() override {
    dir.write("live/index.m3u8",
              "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\"\n"
              "#EXTINF:1,\nseg0.ts\n#EXT-X-ENDLIST\n");
    dir.write("live/k.key", "0123456789abcdef");
    dir.write("live/seg0.ts", std::string(500, 's'));
    origin = std::make_unique<TestOrigin>(dir.path);
  }
  std::string alias(const std::shared_ptr<LocalHLSServer>& server, const std::string& path,
                    RemoteResourceKind kind) {
    const std::string secret = pathOf(*server->remoteStreamAliasURL()).substr(1, 32);
    return pathOf(remoteAliasURL(origin->url(path), kind, server->port(), secret).value());
  }
};

// Neither the application's headers nor a player's forwarded ones may add lines upstream.
TEST_F(Hostile, HeaderFieldsThatWouldAddLinesNeverGoUpstream) {
  const HeaderMap headers{{"X-Token", "t1"},
                          {"X-App", "a\r\nX-Evil: app"},
                          {"X-App-Nul", std::string("a\0X-Evil: nul", 13)},
                          {"X Bad", "v"}};
  auto stream = LocalHLSServer::remoteStream(origin->url("/live/index.m3u8"), headers);
  auto file = LocalHLSServer::remoteFile(origin->url("/live/seg0.ts"), headers);
  // A bare LF inside a player's header line stays in that line when the head is split at CRLF.
  const std::string player = "User-Agent: p\nX-Evil: player\r\nRange: bytes=0-9\rX-Evil: cr\r\n";
  struct Case {
    const char* name;
    std::shared_ptr<LocalHLSServer> server;
    std::string target;
    int status;
  } cases[] = {
      {"entry playlist", stream, pathOf(*stream->remoteStreamAliasURL()), 200},
      {"key", stream, alias(stream, "/live/k.key", RemoteResourceKind::key), 200},
      {"segment", stream, alias(stream, "/live/seg0.ts", RemoteResourceKind::segment), 200},
      {"remote file", file, pathOf(*file->remoteFileAliasURL()), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    origin->clearRequests();
    Answer a = ask(c.server->port(), get(c.target, player));
    EXPECT_EQ(a.status, c.status);
    auto seen = origin->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("X-Token"), "t1");
    for (const auto& [name, value] : seen[0].headers) {
      EXPECT_NE(name, "X-Evil");
      EXPECT_NE(name, "X-App");
      EXPECT_NE(name, "X-App-Nul");
      EXPECT_EQ(value.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << name;
    }
    EXPECT_FALSE(seen[0].hasHeader("Range"));
    EXPECT_FALSE(seen[0].hasHeader("User-Agent") &&
                 seen[0].header("User-Agent")->find("X-Evil") != std::string::npos);
  }
}

}  // namespace
}  // namespace vidplay
