// The server over real loopback sockets: creation and start-up, the request head, directory
// serving and its refusals.
#include "vidplay/server/local_hls_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "vidplay/server/server_test_support.h"

namespace vidplay {
namespace {

using platform::ScriptedTcpListener;
using platform::TcpListener;
using platform::testing::LoopbackClient;
using testing::Answer;
using testing::ask;
using testing::get;
using testing::pathOf;
using testsupport::TempFolder;

// Options whose listener plays the given steps in place of the default loopback one. With no steps
// it never reports a state, and `port` is the port it claims to have, if one is set.
LocalHLSServer::Options scripted(std::vector<ScriptedTcpListener::Step> steps,
                                 std::optional<std::uint16_t> port = std::nullopt) {
  LocalHLSServer::Options o;
  o.listenerFactory = [steps, port] { return std::make_shared<ScriptedTcpListener>(steps, port); };
  return o;
}

// Each script drives startUp down one of its error branches: a failed state ends in startFailed,
// while a ready state without a port and a cancelled one both end in noPort.
TEST(LocalHLSServerStart, FailuresOfTheListener) {
  using Code = LocalHLSServerError::Code;
  struct Case {
    const char* name;
    std::vector<ScriptedTcpListener::Step> steps;
    std::optional<std::uint16_t> port;
    Code code;
  } cases[] = {
      {"failed",
       {{TcpListener::State::waiting},
        {TcpListener::State::failed, std::make_error_code(std::errc::address_in_use)}},
       std::nullopt,
       Code::startFailed},
      {"ready without port", {{TcpListener::State::ready}}, std::nullopt, Code::noPort},
      {"cancelled", {{TcpListener::State::cancelled}}, std::nullopt, Code::noPort},
  };
  for (const Case& c : cases) {
    auto started = std::chrono::steady_clock::now();
    try {
      LocalHLSServer::remoteFile("http://127.0.0.1:1/x", {}, scripted(c.steps, c.port));
      ADD_FAILURE() << c.name << ": no error";
    } catch (const LocalHLSServerError& e) {
      EXPECT_EQ(e.code(), c.code) << c.name;
    }
    // A final state must end the wait at once; a result that came only with the 2 s limit would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << c.name;
  }
  // A listener that never reports a state: creation gives up after 2 seconds.
  auto started = std::chrono::steady_clock::now();
  try {
    LocalHLSServer::directory("/tmp", scripted({}));
    ADD_FAILURE() << "no error";
  } catch (const LocalHLSServerError& e) {
    EXPECT_EQ(e.code(), Code::startFailed);
  }
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(1990));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

// One folder is opened twice, as a plain path and as a file URL with a trailing slash, beside one
// server of each remote kind. The aliases are compared as text and no request is sent through
// them.
TEST(LocalHLSServer, AliasesOfEachSource) {
  TempFolder dir;
  auto d = LocalHLSServer::directory(dir.path().string());
  auto d2 = LocalHLSServer::directory("file://" + dir.path().string() + "/");
  auto s = LocalHLSServer::remoteStream("http://example.com/a.m3u8", {});
  auto f = LocalHLSServer::remoteFile("http://example.com/a.mp4", {});
  EXPECT_NE(d->port(), d2->port());
  const std::string prefix = "http://127.0.0.1:" + std::to_string(d->port()) + "/";
  auto alias = d->localAliasURL(dir.path().string() + "/index.m3u8");
  ASSERT_TRUE(alias);
  ASSERT_EQ(alias->rfind(prefix, 0), 0u);
  const std::string secret = alias->substr(prefix.size(), 32);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*alias, prefix + secret + "/index.m3u8");
  // %20 in the file URL is decoded for the comparison with the root and encoded again in the
  // alias, so it comes out unchanged.
  EXPECT_EQ(d->localAliasURL("file://" + dir.path().string() + "/v%20x-plus/0.ts"),
            prefix + secret + "/v%20x-plus/0.ts");
  EXPECT_EQ(d->localAliasURL(dir.path().string() + "/../elsewhere/0.ts"), std::nullopt);
  EXPECT_EQ(d->localAliasURL("/somewhere/else.ts"), std::nullopt);
  EXPECT_EQ(d->localAliasURL(dir.path().string() + "x/a.ts"),
            std::nullopt);  // a sibling, not inside
  EXPECT_EQ(d->source().rootDirectory, "file://" + dir.path().string());
  // With or without a trailing separator, the same paths; each server has its own secret.
  auto alias2 = d2->localAliasURL(dir.path().string() + "/index.m3u8");
  ASSERT_TRUE(alias2);
  // 33 is one slash plus the 32 digits of the secret. What follows is equal for both servers, so
  // the paths can differ only in the secret.
  EXPECT_EQ(pathOf(*alias2).substr(33), "/index.m3u8");
  EXPECT_NE(pathOf(*alias2), pathOf(*alias));

  EXPECT_FALSE(d->remoteStreamAliasURL());
  EXPECT_FALSE(d->remoteFileAliasURL());
  EXPECT_TRUE(s->remoteStreamAliasURL());
  EXPECT_FALSE(s->remoteFileAliasURL());
  EXPECT_FALSE(s->localAliasURL(dir.path().string() + "/index.m3u8"));
  EXPECT_TRUE(f->remoteFileAliasURL());
  EXPECT_FALSE(f->remoteStreamAliasURL());
  EXPECT_FALSE(f->localAliasURL(dir.path().string() + "/index.m3u8"));
}

// Gives each test a fresh folder with sample files and a running server on it. `base` is the
// secret part of the path, which a target must start with to be let in.
class DirectoryServer : public ::testing::Test {
 protected:
  TempFolder dir;
  std::shared_ptr<LocalHLSServer> server;
  std::string base;  // "/SECRET"
  std::string bytes500;

  void SetUp() override {
    // Steps of 7 wrap at 256 and run through all 256 byte values before repeating (index 37 gives
    // 259, stored as 3), so a range cut at a slightly wrong offset shows in the comparison.
    for (int i = 0; i < 500; ++i) bytes500.push_back(static_cast<char>(i * 7));
    dir.write("f500.bin", bytes500);
    dir.write("a b/c.ts", "spaced");
    dir.write("empty.key", "");
    dir.write("sub/x.m4s", "m4s");
    dir.write("sniffed.txt", "\xEF\xBB\xBF\n\n  #EXTM3U\n/x/y.ts\n");
    // Holds what the rewriting has to deal with: CRLF line ends, the folder's absolute path both
    // in a URI attribute and on a segment line, and a line after the end tag.
    dir.write("index.m3u8", "#EXTM3U\r\n#EXT-X-KEY:METHOD=AES-128,URI=\"" + dir.path().string() +
                                "/k.key\"\r\n#EXTINF:1,\r\n" + dir.path().string() +
                                "/v-plus/0.ts\r\n#EXT-X-ENDLIST\r\ntrailing\r\n");
    // Lies beside the folder as the bait for targets that climb out; TearDown removes it because
    // it is not inside `dir`.
    dir.write("../outside.ts", "secret data");
    ::mkfifo((dir.path() / "pipe.ts").c_str(), 0600);
    server = LocalHLSServer::directory(dir.path().string());
    // The alias function does not look at the disk, so the made-up name "x" will do; the first 33
    // characters are the slash and the secret.
    base = pathOf(*server->localAliasURL(dir.path().string() + "/x")).substr(0, 33);
  }
  void TearDown() override { std::filesystem::remove(dir.path() / "../outside.ts"); }
  Answer request(const std::string& target, const std::string& extra = "",
                 const std::string& method = "GET") {
    return ask(server->port(), get(target, extra, method));
  }
};

// A range whose end lies before its start, 100-50, is answered with the single byte 100, and the
// suffix form "-5" with the whole file and status 200. An empty `range` expects no Content-Range
// value.
TEST_F(DirectoryServer, FilesWithTypesLengthsAndRanges) {
  struct Case {
    std::string target;
    std::string extra;
    int status;
    std::string type;
    std::string body;
    std::string range;
  } cases[] = {
      {"/f500.bin", "", 200, "application/octet-stream", bytes500, ""},
      {"/f500.bin?x=1", "Range: bytes=100-199\r\n", 206, "application/octet-stream",
       bytes500.substr(100, 100), "bytes 100-199/500"},
      {"/f500.bin", "range: bytes=100-50\r\n", 206, "application/octet-stream",
       bytes500.substr(100, 1), "bytes 100-100/500"},
      {"/f500.bin", "Range: bytes=-5\r\n", 200, "application/octet-stream", bytes500, ""},
      {"/a%20b/c.ts", "", 200, "video/mp2t", "spaced", ""},
      {"/sub/x.m4s", "", 200, "video/mp4", "m4s", ""},
      {"/empty.key", "", 200, "application/octet-stream", "", ""},
  };
  for (const Case& c : cases) {
    Answer a = request(base + c.target, c.extra);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.header("content-type"), c.type) << c.target;
    EXPECT_EQ(a.header("content-length"), std::to_string(c.body.size())) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
    EXPECT_EQ(a.header("content-range"), c.range) << c.target;
    EXPECT_EQ(a.header("connection"), "close");
    EXPECT_TRUE(a.closed);
  }
  // The exact head of a partial answer.
  Answer a = request(base + "/f500.bin", "Range: bytes=0-\r\n");
  EXPECT_EQ(a.head,
            "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: 500\r\nAccept-Ranges: bytes\r\nCache-Control: no-cache\r\n"
            "Content-Range: bytes 0-499/500\r\nConnection: close\r\n\r\n");
  // A head-only request: the same head, no body.
  for (const std::string extra : {"", "Range: bytes=10-19\r\n"}) {
    // HEAD is compared with the GET for the same target, so its Content-Length must state the size
    // of a body that is not sent, for a range as well.
    Answer full = request(base + "/f500.bin", extra);
    Answer head = request(base + "/f500.bin", extra, "HEAD");
    EXPECT_EQ(head.head, full.head);
    EXPECT_EQ(head.body, "");
  }
}

TEST_F(DirectoryServer, PlaylistsAreNormalizedAndRewritten) {
  Answer a = request(base + "/index.m3u8");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), "application/vnd.apple.mpegurl");
  // Line ends become LF, the folder's prefix is cut from both paths, and the line after
  // #EXT-X-ENDLIST is gone.
  EXPECT_EQ(a.body,
            "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\"\n#EXTINF:1,\nv-plus/"
            "0.ts\n#EXT-X-ENDLIST\n");
  Answer head = request(base + "/index.m3u8", "", "HEAD");
  // The length must be that of the rewritten text, not of the file on disk, so HEAD needs the
  // rewriting too.
  EXPECT_EQ(head.head, a.head);
  EXPECT_EQ(head.body, "");
  // Found by its first bytes (after a byte-order mark and blank lines) and served as a playlist.
  Answer sniffed = request(base + "/sniffed.txt");
  EXPECT_EQ(sniffed.header("content-type"), "application/vnd.apple.mpegurl");
  // Only the byte-order mark is dropped from the front. "/x/y.ts" does not lie under the folder
  // and stays as it is.
  EXPECT_EQ(sniffed.body, "\n\n  #EXTM3U\n/x/y.ts\n");
}

TEST_F(DirectoryServer, AFileRewrittenInPlaceIsJudgedByItsNewFirstBytes) {
  // The same name, inode and size each time, in quick succession: only the content moves (and
  // the change time, if the file system's clock is fine enough to tell).
  const std::string segment(10, 'S');
  // Ten bytes, like the segment: 7 for the tag, 1 for the newline, 2 for "/a".
  const std::string playlist = "#EXTM3U\n/a";
  for (const std::string& content : {segment, playlist, segment}) {
    {
      // Opening for both reading and writing neither truncates nor creates, which keeps the inode.
      // It fails on the first round, when there is no file yet, and the plain output mode then
      // creates it.
      std::fstream file(dir.path() / "turns.ts", std::ios::in | std::ios::out | std::ios::binary);
      if (!file) file.open(dir.path() / "turns.ts", std::ios::out | std::ios::binary);
      file.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    Answer a = request(base + "/turns.ts");
    const bool isPlaylist = content == playlist;
    EXPECT_EQ(a.header("content-type"),
              isPlaylist ? "application/vnd.apple.mpegurl" : "video/mp2t");
    EXPECT_EQ(a.body, isPlaylist ? "#EXTM3U\n/a\n" : segment);
  }
}

// Files asked for again are answered from descriptors kept open: each answer is still the file
// at its path as it is now.
TEST_F(DirectoryServer, AFileAskedAgainIsServedAsItIsNow) {
  // One step of a sequence: each change works on what the step before it left, so the order in the
  // table matters.
  struct Change {
    const char* name;
    std::function<void()> apply;
    int status;
    std::string body;
  };
  const auto path = dir.path() / "again.ts";
  // Cutting to 4 bytes leaves "0123", and appending makes it 10 bytes long; the next step
  // overwrites exactly those 10, so the size gives no hint of the change.
  const std::vector<Change> changes = {
      {"first", [&] { dir.write("again.ts", "0123456789"); }, 200, "0123456789"},
      {"asked again", [] {}, 200, "0123456789"},
      {"truncated in place", [&] { ::truncate(path.c_str(), 4); }, 200, "0123"},
      {"grown in place", [&] { std::ofstream(path, std::ios::binary | std::ios::app) << "abcdef"; },
       200, "0123abcdef"},
      {"rewritten in place, same size",
       [&] {
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         f.write("ZYXWVUTSRQ", 10);
       },
       200, "ZYXWVUTSRQ"},
      {"replaced by a new file",
       [&] {
         dir.write("next.ts", "replacement");
         // The rename puts another inode under the same name, while a descriptor kept from before
         // would still read the old content.
         std::filesystem::rename(dir.path() / "next.ts", path);
       },
       200, "replacement"},
      {"removed", [&] { std::filesystem::remove(path); }, 404, ""},
      {"back again", [&] { dir.write("again.ts", "back"); }, 200, "back"},
      {"asked again", [] {}, 200, "back"},
      {"a link out of the folder",
       [&] {
         std::filesystem::remove(path);
         // The link itself is inside the folder; what counts is where it leads, hence 403 and not
         // 404.
         std::filesystem::create_symlink(dir.path() / "../outside.ts", path);
       },
       403, ""},
      {"a folder",
       [&] {
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
       },
       404, ""},
  };
  for (const Change& c : changes) {
    c.apply();
    // Asked twice, because the second answer may come from a descriptor kept by the first.
    for (int twice = 0; twice < 2; ++twice) {
      Answer a = request(base + "/again.ts");
      EXPECT_EQ(a.status, c.status) << c.name;
      if (c.status == 200) {
        EXPECT_EQ(a.body, c.body) << c.name;
        EXPECT_EQ(a.header("content-length"), std::to_string(c.body.size())) << c.name;
      }
    }
  }
  // A range of a file truncated below it since it was kept: the whole file as it is now.
  dir.write("short.ts", std::string(100, 'x'));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(request(base + "/short.ts").status, 200);
  ::truncate((dir.path() / "short.ts").c_str(), 10);
  Answer a = request(base + "/short.ts", "Range: bytes=50-\r\n");
  // Byte 50 lies beyond the 10 bytes left, so the range is dropped and the answer is a plain 200.
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, std::string(10, 'x'));
}

// Kept descriptors are bounded: many files asked for again leave at most a few dozen open.
TEST_F(DirectoryServer, KeptFilesAreBoundedInCount) {
  // Client and server run in this process, so the count includes the server's descriptors. The one
  // that the listing itself opens is in both counts and cancels out.
  auto openDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  };
  const auto before = openDescriptors();
  for (int i = 0; i < 200; ++i) {
    const std::string name = "many/" + std::to_string(i) + ".ts";
    dir.write(name, std::to_string(i));
    for (int twice = 0; twice < 2; ++twice) {
      ASSERT_EQ(request(base + "/" + name).body, std::to_string(i));
    }
  }
  // 200 files were asked for; one kept descriptor each would exceed this bound of 66 about three
  // times over.
  EXPECT_LE(openDescriptors() - before, 64 + 2);
}

TEST_F(DirectoryServer, RefusesTargetsOutsideTheSecretAndTheRoot) {
  const std::string wrongSecret = "/" + std::string(32, '0');
  // The secret must match in full and be followed by a slash. Percent escapes are decoded before
  // ".." is resolved, and the place where the path ends up decides: leaving and re-entering the
  // folder gives 200, ending outside 403. A zero byte or a broken escape is a 400.
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/f500.bin", 403},
      {wrongSecret + "/f500.bin", 403},
      {base + "f500.bin", 403},
      {base, 403},
      {"/" + base.substr(1, 31) + "/f500.bin", 403},
      {base + "/", 404},
      {base + "/../outside.ts", 403},
      {base + "/%2e%2e/outside.ts", 403},
      {base + "/%2E%2e/outside.ts", 403},
      {base + "/sub/..%2F..%2Foutside.ts", 403},
      {base + "/.%2e/" + dir.path().filename().string() + "/f500.bin",
       200},  // climbs out and back in
      {base + "/f500.bin%00.ts", 400},
      {base + "/f500.bin%zz", 400},
      {base + "/missing.ts", 404},
      {base + "/sub", 404},
      {base + "/pipe.ts", 404},  // not a plain file (opening it must not wait for a writer)
  };
  for (const Case& c : cases) {
    Answer a = request(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body.find("secret data"), std::string::npos) << c.target;
  }
  Answer a = request("/f500.bin");
  EXPECT_EQ(a.head,
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 13\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(a.body, "403 Forbidden");
}

TEST_F(DirectoryServer, RequestHeadsOverTheWire) {
  const std::string ok = "GET " + base + "/sub/x.m4s HTTP/1.1\r\nHost: a\r\n\r\n";
  {
    LoopbackClient c(server->port());
    // One byte per send, so the blank line that ends the head can be split over several reads.
    for (char ch : ok) ASSERT_TRUE(c.send(std::string(1, ch)));
    EXPECT_EQ(testing::parseAnswer(c.readAll()).body, "m4s");
  }
  // A head that reaches 65536 bytes without its end gets a 400 although the client could still
  // send more. Bytes after a complete head are ignored when they are valid UTF-8; 0xff 0xfe never
  // is, and turns the same request into a 400.
  struct Case {
    const char* name;
    std::string request;
    bool closeWrite;
    int status;
    std::string body;
  } cases[] = {
      {"65535 bytes then the marker",
       "GET " + base + "/sub/x.m4s HTTP/1.1\r\nX: " +
           std::string(65535 - 21 - base.size() - 14, 'a') + "\r\n\r\n",
       false, 200, "m4s"},
      {"65536 bytes without the marker", std::string(65536, 'a'), false, 400, "400 Bad Request"},
      {"partial head then close", "GET " + base + "/sub/x.m4s HTTP/1.1\r\n", true, 400,
       "400 Bad Request"},
      {"lower-case method, extra spaces", "get   " + base + "/sub/x.m4s    HTTP/1.1\r\n\r\n", false,
       200, "m4s"},
      {"one word", "GET\r\n\r\n", false, 400, "400 Bad Request"},
      {"other method", "DELETE " + base + "/sub/x.m4s HTTP/1.1\r\n\r\n", false, 405,
       "405 Method Not Allowed"},
      {"HEAD error keeps its body", "HEAD /nosecret HTTP/1.1\r\n\r\n", false, 403, "403 Forbidden"},
      {"bytes after the head", ok + "GET /second HTTP/1.1\r\n\r\n", false, 200, "m4s"},
      {"non-UTF-8 after the head", ok + "\xff\xfe", false, 400, "400 Bad Request"},
  };
  for (const Case& c : cases) {
    LoopbackClient client(server->port());
    client.send(c.request);
    // Ends only the sending direction: the server sees the input finish early, and its answer can
    // still be read.
    if (c.closeWrite) client.shutdownWrite();
    bool closed = false;
    Answer a = testing::parseAnswer(client.readAll(&closed));
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
    EXPECT_TRUE(closed) << c.name;
  }
}

TEST(LocalHLSServer, StopRefusesNewConnectionsWhileAnAnswerInFlightCompletes) {
  TempFolder dir;
  // 16 << 20 is 16,777,216 bytes, enough that part of the answer is still to be sent when stop()
  // is called.
  std::string big(16 << 20, 'z');
  dir.write("big.ts", big);
  auto server = LocalHLSServer::directory(dir.path().string());
  LoopbackClient slow(server->port());
  slow.send(get(pathOf(*server->localAliasURL(dir.path().string() + "/big.ts"))));
  std::string first = slow.readSome(1024);  // the answer has begun and cannot all fit in buffers
  ASSERT_FALSE(first.empty());
  server->stop();
  server->stop();
  LoopbackClient late(server->port());
  EXPECT_FALSE(late.connected());
  EXPECT_EQ(late.connectErrno(), ECONNREFUSED);
  bool closed = false;
  Answer a = testing::parseAnswer(first + slow.readAll(&closed));
  EXPECT_TRUE(closed);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.size(), big.size());
  // Compared as a bool, so that a mismatch does not print both 16 MiB strings.
  EXPECT_TRUE(a.body == big);
}

// Connects to `address` (IPv4 or IPv6 text) at `port`; true when the connection was accepted.
bool reachable(const std::string& address, std::uint16_t port) {
  sockaddr_storage sa{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    ADD_FAILURE() << address;
    return false;
  }
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The kernel completes the handshake for a listening socket, so this tells whether something
  // listens there, without a request.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), length) == 0;
  ::close(fd);
  return ok;
}

TEST(LocalHLSServer, ReachableOnlyOnLoopbackAndOnlyWithItsOwnSecret) {
  TempFolder dir;
  dir.write("a.ts", "a");
  // Both serve the same folder, so a secret taken to the other server is the only thing wrong with
  // the crossed requests.
  auto first = LocalHLSServer::directory(dir.path().string());
  auto second = LocalHLSServer::directory(dir.path().string());
  ASSERT_NE(first->port(), second->port());
  const std::string firstPath = pathOf(*first->localAliasURL(dir.path().string() + "/a.ts"));
  const std::string secondPath = pathOf(*second->localAliasURL(dir.path().string() + "/a.ts"));
  EXPECT_EQ(ask(first->port(), get(firstPath)).body, "a");
  EXPECT_EQ(ask(second->port(), get(secondPath)).body, "a");
  EXPECT_EQ(ask(first->port(), get(secondPath)).status, 403);
  EXPECT_EQ(ask(second->port(), get(firstPath)).status, 403);

  // Every address of this machine but 127.0.0.1 is refused: other loopback addresses, the IPv6
  // loopback, and each address of the other interfaces.
  std::vector<std::string> others = {"127.0.0.2", "::1"};
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                  sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) continue;  // needs a scope to be reached
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    others.push_back(text);
  }
  ::freeifaddrs(list);
  // Without this check a server that is not listening would pass all the refusals below.
  EXPECT_TRUE(reachable("127.0.0.1", first->port()));
  for (const std::string& address : others) {
    EXPECT_FALSE(reachable(address, first->port())) << address;
  }
}

TEST(LocalHLSServer, ReleasedServerClosesItsPort) {
  TempFolder dir;
  std::uint16_t port;
  {
    // The only reference ends with this block; the destructor then stops the listener, so the port
    // number has to be copied out before.
    auto server = LocalHLSServer::directory(dir.path().string());
    port = server->port();
  }
  LoopbackClient late(port);
  EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace vidplay
