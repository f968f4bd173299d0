// The remote relay over real sockets against the loopback test origin, which refuses every
// request that lacks the configured header: remote files and streams, statuses and heads passed
// through, and what a player sees when the origin or the player itself goes away midway.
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
using testsupport::PathRule;
using testsupport::TempFolder;
using testsupport::TestOrigin;

// A port on which nothing listens (an origin that was started and stopped).
std::uint16_t closedPort() {
  // The port number is read while the origin still runs. After stop() nothing accepts on it, so a
  // connection attempt over loopback is refused quickly instead of running into a timeout.
  TestOrigin gone;
  std::uint16_t port = gone.port();
  gone.stop();
  return port;
}

// Each search resumes one character after the last hit, so overlapping matches count as well:
// "aaa" holds "aa" twice.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Shared setup for the relay tests: a folder of files, a demanding origin that serves them, and
// the header that opens it. The origin is declared after the folder, so it is destroyed first and
// never outlives the files it serves.
class Relay : public ::testing::Test {
 protected:
  TempFolder dir;
  std::unique_ptr<TestOrigin> origin;
  std::string bytes500;
  // Must stay equal to the pair in rule(). A server built without these headers is turned away by
  // the origin, which is how the "bare" row below gets its 403.
  const platform::HttpHeaders headers{{"X-Token", "t1"}};

  void SetUp() override {
    // Byte i is i * 13 modulo 256, so byte 20 is 260 - 256 = 4. As 13 is odd, the values repeat
    // only after 256 bytes, and a range that starts a few bytes off cannot match by accident. Byte
    // 0 is zero and byte 1 a carriage return, which would expose any handling of the body as text.
    for (int i = 0; i < 500; ++i) bytes500.push_back(static_cast<char>(i * 13));
    dir.write("f500.bin", bytes500);
    // Three forms of reference for the rewriting to handle: a quoted URI attribute, a name
    // relative to the playlist, and a path from the root with a query. seg1.ts is not written to
    // the folder, as only its rewritten address is compared.
    dir.write("live/index.m3u8",
              "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\"\n"
              "#EXTINF:1,\nseg0.ts\n#EXTINF:1,\n/live/seg1.ts?x=1\n#EXT-X-ENDLIST\n");
    dir.write("live/k.key", "0123456789abcdef");
    dir.write("live/seg0.ts", bytes500);
    origin = std::make_unique<TestOrigin>(dir.path());
    // Tests that set a rule for one path start from a copy of rule(), so that path keeps demanding
    // the header too.
    origin->setRule("*", rule());
  }
  // The origin's rule for a path: it always demands the header.
  static PathRule rule() {
    PathRule r;
    r.requireHeaderName = "X-Token";
    r.requireHeaderValue = "t1";
    return r;
  }
  // The extra argument is raw header text, so each field in it must bring its own line end, as in
  // "Range: bytes=0-9\r\n".
  static Answer request(const std::shared_ptr<LocalHLSServer>& server, const std::string& path,
                        const std::string& extra = "", const std::string& method = "GET") {
    return ask(server->port(), get(path, extra, method));
  }
};

TEST_F(Relay, RemoteFilePassesStatusHeadsRangesAndHeadRequests) {
  // Three servers over one origin: with the header, without it, and with it but for an absent
  // file. The last two show that a refusal by the origin reaches the player with the origin's own
  // status.
  auto server = LocalHLSServer::remoteFile(origin->url("/f500.bin"), headers);
  auto bare = LocalHLSServer::remoteFile(origin->url("/f500.bin"), {});
  auto missing = LocalHLSServer::remoteFile(origin->url("/missing.bin"), headers);
  const std::string path = pathOf(*server->remoteFileAliasURL());
  struct Case {
    const char* name;
    std::shared_ptr<LocalHLSServer> server;
    std::string target;
    std::string extra;
    std::string method;
    int status;
    std::string length;
    std::string body;
    std::string range;
  } cases[] = {
      {"whole", server, path, "", "GET", 200, "500", bytes500, ""},
      {"query ignored", server, path + "?a=b", "", "GET", 200, "500", bytes500, ""},
      {"range", server, path, "Range: bytes=100-199\r\n", "GET", 206, "100",
       bytes500.substr(100, 100), "bytes 100-199/500"},
      {"head", server, path, "", "HEAD", 200, "500", "", ""},
      {"head of a range", server, path, "Range: bytes=490-\r\n", "HEAD", 206, "10", "",
       "bytes 490-499/500"},
      {"origin refuses without the header", bare, pathOf(*bare->remoteFileAliasURL()), "", "GET",
       403, "", "", ""},
      {"origin has no such file", missing, pathOf(*missing->remoteFileAliasURL()), "", "GET", 404,
       "", "", ""},
  };
  for (const Case& c : cases) {
    // Forgets the requests of earlier rows, so that the count of exactly one below speaks for this
    // row alone.
    origin->clearRequests();
    Answer a = request(c.server, c.target, c.extra + "User-Agent: player/1\r\n", c.method);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_TRUE(a.closed) << c.name;
    // Checked before the split on status, so the 403 and 404 rows must carry the same media type
    // as the successful ones.
    EXPECT_EQ(a.header("content-type"), "video/mp4") << c.name;
    EXPECT_EQ(a.header("connection"), "close") << c.name;
    EXPECT_EQ(a.header("cache-control"), "no-cache") << c.name;
    if (c.status >= 400) {
      // The wording of the origin's error page is not known here, so the declared length is
      // compared with the bytes that arrived rather than with the table, whose length column is
      // empty for these rows.
      EXPECT_EQ(a.header("content-length"), std::to_string(a.body.size())) << c.name;
      EXPECT_FALSE(a.body.empty()) << c.name;  // the origin's own error body
      continue;
    }
    EXPECT_EQ(a.header("content-length"), c.length) << c.name;
    // Compared as a bool so that a mismatch prints the size and not hundreds of binary bytes.
    EXPECT_TRUE(a.body == c.body) << c.name << ": " << a.body.size() << " bytes";
    EXPECT_EQ(a.header("content-range"), c.range) << c.name;
    EXPECT_EQ(a.header("accept-ranges"), "bytes") << c.name;
    EXPECT_FALSE(a.header("etag").empty()) << c.name;
    EXPECT_FALSE(a.header("last-modified").empty()) << c.name;
    // Upstream: the player's method, the configured header, the forwarded ones, plain bytes.
    auto seen = origin->requests();
    // Has to be an ASSERT: the checks that follow index seen[0], which does not exist when no
    // request arrived.
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].method, c.method) << c.name;
    // For the "query ignored" row this shows that the player's "?a=b" is not passed on.
    EXPECT_EQ(seen[0].target, "/f500.bin") << c.name;
    EXPECT_EQ(seen[0].header("X-Token"), "t1") << c.name;
    EXPECT_EQ(seen[0].header("User-Agent"), "player/1") << c.name;
    // A compressed answer would have other lengths and offsets than the file, and the length and
    // range checks above would no longer hold.
    EXPECT_EQ(seen[0].header("Accept-Encoding"), "identity") << c.name;
    // Cuts the value out of the header text: 7 characters for "Range: " in front and 2 for the
    // line end. "Range: bytes=490-\r\n" has 19 characters, so 19 - 9 = 10 are kept, which is
    // "bytes=490-". Rows without a range expect none upstream.
    EXPECT_EQ(seen[0].header("Range").value_or(""),
              c.extra.empty() ? "" : c.extra.substr(7, c.extra.size() - 9))
        << c.name;
  }
  origin->clearRequests();
  EXPECT_EQ(request(server, "/nothing/here").status, 403);  // no secret
  // The first 33 characters are "/" and the 32 of the secret. The secret is therefore right, but a
  // server for a single file has no stream route, hence 404 and not 403.
  EXPECT_EQ(request(server, path.substr(0, 33) + "/stream/index.m3u8").status, 404);
  // Both answers were made locally; a wrong path costs the origin nothing.
  EXPECT_EQ(origin->requestCount(), 0u);
}

TEST_F(Relay, FaultsOfTheOriginReachThePlayerAsTheyHappen) {
  PathRule drop = rule();
  // The origin announces 500 bytes and closes after 200. By then the relay has passed the 200
  // status on, so it can only close early, and the player notices from the 300 bytes that are
  // lacking.
  drop.dropAfterBytes = 200;
  origin->setRule("/drop.bin", drop);
  dir.write("drop.bin", bytes500);
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x.bin";
  struct Case {
    const char* name;
    std::string url;
    std::string method;
    int status;
    std::string length;
    std::string body;
  } cases[] = {
      {"origin drops midway", origin->url("/drop.bin"), "GET", 200, "500", bytes500.substr(0, 200)},
      {"no answer at all", unreachable, "GET", 502, "15", "502 Bad Gateway"},
      {"no answer at all, head only", unreachable, "HEAD", 502, "15", ""},
  };
  for (const Case& c : cases) {
    auto server = LocalHLSServer::remoteFile(c.url, headers);
    // Uses the client directly instead of request(), because the raw text is needed to count
    // status lines.
    LoopbackClient client(server->port());
    client.send(get(pathOf(*server->remoteFileAliasURL()), "", c.method));
    bool closed = false;
    const std::string raw = client.readAll(&closed);
    Answer a = testing::parseAnswer(raw);
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.header("content-length"), c.length) << c.name;
    EXPECT_TRUE(a.body == c.body) << c.name << ": " << a.body.size() << " bytes";
    // A failure after the head has gone out must not add a 502 behind the partial body, where the
    // player would take it for media data.
    EXPECT_EQ(count(raw, "HTTP/1.1 "), 1u) << c.name;  // one head, never a second one
  }
  // The exact gateway failure answer.
  auto server = LocalHLSServer::remoteFile(unreachable, headers);
  Answer a = request(server, pathOf(*server->remoteFileAliasURL()));
  // Compares the whole head, so the order of the fields counts too. The length 15 is that of "502
  // Bad Gateway".
  EXPECT_EQ(a.head,
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 15\r\nConnection: close\r\n\r\n");
}

TEST_F(Relay, PlayerClosingEarlyStopsTheTransfer) {
  // 8 MiB at 256 KiB/s: the whole body would take half a minute.
  dir.write("slow.bin", std::string(8 << 20, 's'));
  PathRule slow = rule();
  // 256 << 10 is 262144 bytes a second, so the 8388608 bytes need 32 seconds. That has to stay
  // well above the 20 seconds waited below, or a transfer that simply ran to its end would pass
  // for one that was stopped.
  slow.bytesPerSecond = 256 << 10;
  origin->setRule("/slow.bin", slow);
  auto server = LocalHLSServer::remoteFile(origin->url("/slow.bin"), headers);
  {
    // Lives in a block of its own, since its destruction is what closes the player's side.
    LoopbackClient client(server->port());
    client.send(get(pathOf(*server->remoteFileAliasURL())));
    std::string got;
    // Reads 64 KiB first, so that the relay is surely in the middle of the body when the player
    // leaves.
    while (got.size() < (64 << 10)) {
      std::string more = client.readSome(65536);
      // An empty read means that nothing more is coming; without this stop the loop would spin
      // forever.
      ASSERT_FALSE(more.empty());
      got += more;
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  }  // the player goes away
  EXPECT_TRUE(
      origin->waitFor([&] { return origin->finishedCount() >= 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(origin->inFlight(), 0);
}

TEST_F(Relay, APlayerThatDoesNotReadHoldsTheOriginBackAndLaterGetsEveryByte) {
  // Far more than every buffer on the way can hold, so that the relay must hold the transfer.
  std::string big(64 << 20, '\0');
  // Marks the start of each 4096-byte block with the block's number modulo 256. Zeros alone would
  // hide a block that was lost, doubled or swapped with its neighbour.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  dir.write("big.bin", big);
  auto server = LocalHLSServer::remoteFile(origin->url("/big.bin"), headers);
  LoopbackClient client(server->port());
  client.send(get(pathOf(*server->remoteFileAliasURL())));
  // Without this wait the next check could pass merely because the request had not reached the
  // origin yet.
  ASSERT_TRUE(origin->waitForRequests("/big.bin", 1));
  // While the player reads nothing, the origin cannot get its answer out.
  EXPECT_FALSE(
      origin->waitFor([&] { return origin->finishedCount() >= 1; }, std::chrono::seconds(2)));
  bool closed = false;
  // Reading starts only now. The held transfer has to resume and deliver all 67108864 bytes in
  // order, with none dropped during the pause.
  Answer a = testing::parseAnswer(client.readAll(&closed));
  EXPECT_TRUE(closed);
  EXPECT_EQ(a.header("content-length"), std::to_string(big.size()));
  EXPECT_EQ(a.body.size(), big.size());
  EXPECT_TRUE(a.body == big);
}

TEST_F(Relay, ARelayInFlightOutlivesTheStoppedAndReleasedServer) {
  PathRule held = rule();
  held.stall = true;
  // The first 100 bytes flow and the other 400 stay at the origin until release(), which fixes the
  // moment at which the server is taken away.
  held.stallAfterBytes = 100;
  origin->setRule("/f500.bin", held);
  auto server = LocalHLSServer::remoteFile(origin->url("/f500.bin"), headers);
  const std::uint16_t port = server->port();
  LoopbackClient client(port);
  client.send(get(pathOf(*server->remoteFileAliasURL())));
  std::string got;
  // The distance from the blank line to the end includes its own 4 characters, so 104 means that
  // all 100 body bytes before the stall are here. The first condition has to come first, as the
  // subtraction means nothing while the blank line is not found.
  while (got.find("\r\n\r\n") == std::string::npos || got.size() - got.find("\r\n\r\n") < 104) {
    std::string more = client.readSome(65536);
    ASSERT_FALSE(more.empty());
    got += more;
  }
  server->stop();
  // Gives up the test's own reference, so from here on the transfer has to live without the test
  // holding the server.
  server.reset();
  // New players are turned away, while the connection opened earlier goes on.
  EXPECT_FALSE(LoopbackClient(port).connected());
  // Released only after the server was stopped and let go, so the remaining 400 bytes must travel
  // without its help.
  origin->release("/f500.bin");
  bool closed = false;
  Answer a = testing::parseAnswer(got + client.readAll(&closed));
  EXPECT_TRUE(closed);
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body == bytes500) << a.body.size();
}

TEST_F(Relay, RemoteStreamRewritesPlaylistsAndRelaysEachKind) {
  auto server = LocalHLSServer::remoteStream(origin->url("/live/index.m3u8"), headers);
  const std::string entry = pathOf(*server->remoteStreamAliasURL());
  // "/" and the 32 characters of the secret; the routes under test are appended to it by hand.
  const std::string base = entry.substr(0, 33);
  Answer playlist = request(server, entry);
  ASSERT_EQ(playlist.status, 200) << playlist.body;
  EXPECT_EQ(playlist.header("content-type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(playlist.header("content-length"), std::to_string(playlist.body.size()));
  // Each reference is an alias of its absolute remote URL and kind.
  const std::string prefix = "http://127.0.0.1:" + std::to_string(server->port()) + base;
  // Builds the expected alias with the same function that the server code offers, so the
  // comparison tells which address and kind a reference was given. The secret goes in without its
  // leading slash.
  auto alias = [&](const std::string& path, RemoteResourceKind kind) {
    return remoteAliasURL(origin->url(path), kind, server->port(), base.substr(1)).value();
  };
  const std::string keyAlias = alias("/live/k.key", RemoteResourceKind::key);
  const std::string seg0 = alias("/live/seg0.ts", RemoteResourceKind::segment);
  EXPECT_EQ(playlist.body, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=AES-128,URI=\"" +
                               keyAlias + "\"\n#EXTINF:1,\n" + seg0 + "\n#EXTINF:1,\n" +
                               alias("/live/seg1.ts?x=1", RemoteResourceKind::segment) +
                               "\n#EXT-X-ENDLIST\n");
  // Pins the form of an alias literally, since the expectations above come from remoteAliasURL
  // itself and would follow any change in it.
  EXPECT_EQ(seg0.rfind(prefix + "/s/", 0), 0u);
  // An entry that redirects: its references resolve against where it was found.
  PathRule moved = rule();
  // Resolved against the address first asked for, "seg0.ts" would become /old/seg0.ts. The
  // expected /live/seg0.ts results only when the address after the redirect is the base.
  moved.redirectTo = "/live/index.m3u8";
  origin->setRule("/old/entry.m3u8", moved);
  auto redirected = LocalHLSServer::remoteStream(origin->url("/old/entry.m3u8"), headers);
  const std::string redirectedBody =
      request(redirected, pathOf(*redirected->remoteStreamAliasURL())).body;
  EXPECT_NE(
      redirectedBody.find(remoteAliasURL(origin->url("/live/seg0.ts"), RemoteResourceKind::segment,
                                         redirected->port(),
                                         pathOf(*redirected->remoteStreamAliasURL()).substr(1, 32))
                              .value()),
      std::string::npos)
      << redirectedBody;

  // Made by hand because the entry playlist does not mention it; the alias is well formed and only
  // the origin can say that the file is absent.
  const std::string missing = pathOf(alias("/live/none.m3u8", RemoteResourceKind::playlist));
  // Encoding accepts this address although the relay must not fetch it, so the refusal with 400
  // has to come when the token is decoded.
  const std::string fileToken = encodeRemoteToken("file:///etc/passwd").value();
  const std::string unreachable =
      base + "/k/" +
      encodeRemoteToken("http://127.0.0.1:" + std::to_string(closedPort()) + "/k.key").value();
  struct Case {
    const char* name;
    std::string target;
    std::string extra;
    std::string method;
    int status;
    std::string type;
    std::string length;  // "" when the body's own length
    std::string body;    // "-" to skip
  } cases[] = {
      {"entry, head only", entry, "", "HEAD", 200, "application/vnd.apple.mpegurl",
       std::to_string(playlist.body.size()), ""},
      {"key", pathOf(keyAlias), "", "GET", 200, "application/octet-stream", "", "0123456789abcdef"},
      {"key, head only", pathOf(keyAlias), "", "HEAD", 200, "application/octet-stream", "16", ""},
      {"segment", pathOf(seg0), "", "GET", 200, "video/mp2t", "", bytes500},
      {"segment range", pathOf(seg0), "Range: bytes=0-9\r\n", "GET", 206, "video/mp2t", "",
       bytes500.substr(0, 10)},
      {"segment, head only", pathOf(seg0), "", "HEAD", 200, "video/mp2t", "500", ""},
      {"init section", pathOf(alias("/live/seg0.ts", RemoteResourceKind::initSection)), "", "GET",
       200, "video/mp4", "", bytes500},
      {"playlist the origin lacks", missing, "", "GET", 404, "text/plain; charset=utf-8", "", "-"},
      {"token naming a file URL", base + "/p/" + fileToken + ".m3u8", "", "GET", 400, "", "", "-"},
      {"token naming a file URL, as a segment", base + "/s/" + fileToken + ".ts", "", "GET", 400,
       "", "", "-"},
      {"token outside the alphabet", base + "/k/a*b", "", "GET", 400, "", "", "-"},
      {"no route", base + "/x/abc", "", "GET", 404, "", "", "-"},
      {"no secret", "/p/" + fileToken + ".m3u8", "", "GET", 403, "", "", "-"},
      {"origin unreachable, whole fetch", unreachable, "", "GET", 502, "", "", "502 Bad Gateway"},
  };
  for (const Case& c : cases) {
    Answer a = request(server, c.target, c.extra, c.method);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_TRUE(a.closed) << c.name;
    // An empty type in the table means that the row makes no claim about it.
    if (!c.type.empty()) {
      EXPECT_EQ(a.header("content-type"), c.type) << c.name;
    }
    // Rows that ask for the head only get no body to measure, so they have to state the length
    // themselves, such as 500 for the segment.
    EXPECT_EQ(a.header("content-length"),
              c.length.empty() ? std::to_string(a.body.size()) : c.length)
        << c.name;
    if (c.body != "-") {
      EXPECT_TRUE(a.body == c.body) << c.name << ": " << a.body;
    }
  }
  // Every upstream request carried the configured header (the origin would refuse it otherwise),
  // and only playlists went upstream with the full-retrieval method in place of a head-only one.
  for (const auto& r : origin->requests()) {
    EXPECT_EQ(r.header("X-Token"), "t1") << r.target;
    if (r.path.ends_with(".m3u8")) {
      // The length of a rewritten playlist differs from the origin's and is known only after
      // rewriting, so even the head-only request for the entry needs the full text.
      EXPECT_EQ(r.method, "GET") << r.target;
    }
  }
  EXPECT_EQ(origin->requestCount("/etc/passwd"), 0u);
}

}  // namespace
}  // namespace vidplay
