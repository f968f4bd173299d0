// The loopback server against hostile input, each case over real sockets on 127.0.0.1: header
// injection through the relay, endless or oversized bodies, unfollowable redirects and invalid
// upstream heads, symlinks that lead out of the served folder, and connections that never finish
// their head or never read their answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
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
using testsupport::eventually;
using testsupport::PathRule;
using testsupport::TempFolder;
using testsupport::TestOrigin;

// An origin that answers every request with whatever `answer` writes on the raw socket: heads no
// well-behaved origin would send, bodies that never end. It counts the connections still open.
class RawOrigin {
 public:
  // Writes the answer on `fd`; returns when done (or when writing fails).
  using Answer = std::function<void(int fd)>;
  explicit RawOrigin(Answer answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 64);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ++open_;
        std::lock_guard<std::mutex> lock(mutex_);
        workers_.emplace_back([this, fd] {
          std::string head;
          char buf[4096];
          while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
          }
          if (head.find("\r\n\r\n") != std::string::npos) answer_(fd);
          ::close(fd);
          --open_;
        });
      }
    });
  }
  ~RawOrigin() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    stopping_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& w : workers_) w.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int open() const { return open_.load(); }
  bool stopping() const { return stopping_.load(); }

  // Writes all of `bytes`; false once the peer is gone.
  static bool write(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  Answer answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::atomic<int> open_{0};
  std::atomic<bool> stopping_{false};
};

// The process's resident set now and at its highest since the last reset, in bytes.
std::int64_t statusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}
void resetPeakResident() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPlainAllocator = false;  // sanitized: freed memory is kept in quarantine
#else
constexpr bool kPlainAllocator = true;
#endif
#if defined(__SANITIZE_THREAD__)
// Every memory access checked: work takes many times as long, and the checker maps memory of its
// own as it goes.
constexpr bool kThreadChecked = true;
#else
constexpr bool kThreadChecked = false;
#endif

// Resource limits apply to a whole process, so the tests that set them run their server in a
// child: this same program started again for one test of HostileChild, with a pipe to report the
// server's port on (fd 3) and one that tells it to end when the parent closes it (fd 4).
constexpr const char* kChildVariable = "VIDPLAY_HOSTILE_CHILD";

struct Child {
  pid_t pid = -1;
  int fromChild = -1;
  int toChild = -1;

  // Starts HostileChild.`test`; false when that fails.
  bool start(const std::string& test, const std::string& origin = "") {
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, up[1], 3);
    posix_spawn_file_actions_adddup2(&actions, down[0], 4);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildVariable) + "=" + (origin.empty() ? "1" : origin));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=HostileChild." + test;
    char* argv[] = {exe.data(), filter.data(), nullptr};
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(up[1]);
    ::close(down[0]);
    fromChild = up[0];
    toChild = down[1];
    return rc == 0;
  }
  // The port the child's server listens on; 0 when the child ended first.
  std::uint16_t port() const {
    std::string text;
    char c;
    while (::read(fromChild, &c, 1) == 1 && c != '\n') text += c;
    return text.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(text));
  }
  // Tells the child to end and returns its exit status (-1 when it did not exit normally).
  int finish() {
    ::close(toChild);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fromChild);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      finish();
    }
  }
};

// In the child: reports `port`, then waits for the parent to let it end.
void serveUntilParentEnds(std::uint16_t port, std::string more = "") {
  const std::string line = std::to_string(port) + "\n" + more;
  ASSERT_EQ(::write(3, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  char c;
  while (::read(4, &c, 1) > 0) {
  }
}

// Waits until the server has closed the connection of `client` (whether or not its bytes have
// been read), at the latest until `deadline`.
bool closedBy(const LoopbackClient& client, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{client.fd(), POLLRDHUP, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0 &&
        (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
      return true;
  }
}

std::int64_t threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoll(line.substr(8));
  }
  return -1;
}

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class Hostile : public ::testing::Test {
 protected:
  TempFolder dir;
  std::unique_ptr<TestOrigin> origin;

  void SetUp() override {
    dir.write("live/index.m3u8",
              "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\"\n"
              "#EXTINF:1,\nseg0.ts\n#EXT-X-ENDLIST\n");
    dir.write("live/k.key", "0123456789abcdef");
    dir.write("live/seg0.ts", std::string(500, 's'));
    origin = std::make_unique<TestOrigin>(dir.path());
  }
  std::string alias(const std::shared_ptr<LocalHLSServer>& server, const std::string& path,
                    RemoteResourceKind kind) {
    const std::string secret = pathOf(*server->remoteStreamAliasURL()).substr(1, 32);
    return pathOf(remoteAliasURL(origin->url(path), kind, server->port(), secret).value());
  }
};

// Neither the application's headers nor a player's forwarded ones may add lines upstream.
TEST_F(Hostile, HeaderFieldsThatWouldAddLinesNeverGoUpstream) {
  const platform::HttpHeaders headers{{"X-Token", "t1"},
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

// Keys and playlists are held whole, so their bodies are bounded: an origin whose body never ends
// gets 502 once the bound is passed, and memory stays flat.
TEST_F(Hostile, EndlessKeysAndPlaylistsAnswer502WithinBoundedMemory) {
  RawOrigin endless([](int fd) {
    if (!RawOrigin::write(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n#EXTM3U\n"))
      return;
    const std::string line = "#EXTINF:1,\nseg.ts\n";
    std::string piece;
    while (piece.size() < (64 << 10)) piece += line;
    while (RawOrigin::write(fd, piece)) {
    }
  });
  RawOrigin announced([](int fd) {
    // Says up front that the body is too long, then sends nothing: no need to wait for it.
    RawOrigin::write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4000000000\r\n\r\n");
    char c;
    ::recv(fd, &c, 1, 0);
  });
  auto server = LocalHLSServer::remoteStream(endless.url("/index.m3u8"), {});
  const std::string secret = pathOf(*server->remoteStreamAliasURL()).substr(1, 32);
  auto aliasOf = [&](const std::string& url, RemoteResourceKind kind) {
    return pathOf(remoteAliasURL(url, kind, server->port(), secret).value());
  };
  struct Case {
    const char* name;
    std::string target;
  } cases[] = {
      {"endless entry playlist", pathOf(*server->remoteStreamAliasURL())},
      {"endless key", aliasOf(endless.url("/k.key"), RemoteResourceKind::key)},
      {"endless variant playlist", aliasOf(endless.url("/v.m3u8"), RemoteResourceKind::playlist)},
      {"announced too long, key", aliasOf(announced.url("/k.key"), RemoteResourceKind::key)},
      {"announced too long, playlist",
       aliasOf(announced.url("/v.m3u8"), RemoteResourceKind::playlist)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each fetch's own peak: the allocator may keep what an earlier one freed.
    const std::int64_t before = statusBytes("VmRSS");
    resetPeakResident();
    Answer a = ask(server->port(), get(c.target));
    EXPECT_EQ(a.status, 502);
    EXPECT_TRUE(a.closed);
    if (kPlainAllocator) {
      EXPECT_LT(statusBytes("VmHWM") - before, 64 << 20);
    }
  }
  EXPECT_TRUE(eventually([&] { return endless.open() == 0 && announced.open() == 0; },
                         std::chrono::seconds(5)));
}

// A player that closes its connection takes its upstream transfer with it: whole fetches and
// streamed relays whose origin is silent end within a second, not at the origin's time-out.
TEST_F(Hostile, APlayerThatLeavesEndsItsUpstreamTransfer) {
  RawOrigin silent([](int fd) {
    RawOrigin::write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n#EXTM3U\n");
    char c;
    ::recv(fd, &c, 1, 0);  // until the relay closes
  });
  RawOrigin noHead([](int fd) {
    char c;
    ::recv(fd, &c, 1, 0);
  });
  auto stream = LocalHLSServer::remoteStream(silent.url("/index.m3u8"), {});
  auto file = LocalHLSServer::remoteFile(silent.url("/f.bin"), {});
  auto fileNoHead = LocalHLSServer::remoteFile(noHead.url("/f.bin"), {});
  const std::string secret = pathOf(*stream->remoteStreamAliasURL()).substr(1, 32);
  auto aliasOf = [&](const std::string& url, RemoteResourceKind kind) {
    return pathOf(remoteAliasURL(url, kind, stream->port(), secret).value());
  };
  struct Case {
    const char* name;
    std::shared_ptr<LocalHLSServer> server;
    std::string target;
    const RawOrigin& origin;
  } cases[] = {
      {"playlist", stream, pathOf(*stream->remoteStreamAliasURL()), silent},
      {"key", stream, aliasOf(silent.url("/k.key"), RemoteResourceKind::key), silent},
      {"segment", stream, aliasOf(silent.url("/s.ts"), RemoteResourceKind::segment), silent},
      {"remote file", file, pathOf(*file->remoteFileAliasURL()), silent},
      {"remote file, origin sends no head", fileNoHead, pathOf(*fileNoHead->remoteFileAliasURL()),
       noHead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      LoopbackClient client(c.server->port());
      client.send(get(c.target));
      ASSERT_TRUE(eventually([&] { return c.origin.open() == 1; }, std::chrono::seconds(5)));
    }
    EXPECT_TRUE(eventually([&] { return c.origin.open() == 0; }, std::chrono::seconds(1)));
  }
}

// The relay never sends a head it cannot stand behind: unfollowable redirects and unclear lengths
// answer 502, and a value that would break the player's head is left out.
TEST_F(Hostile, InvalidUpstreamHeadsAreNotPassedOn) {
  PathRule loop;
  loop.redirectTo = "/loop";
  origin->setRule("/loop", loop);
  struct Case {
    const char* name;
    std::string head;  // "" for the redirect loop of the test origin
    int status;
    std::string length;  // expected Content-Length for 200 answers
  } cases[] = {
      {"redirect loop", "", 502, ""},
      {"redirect without a location", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", 502, ""},
      {"redirect to another scheme",
       "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n", 502, ""},
      {"conflicting lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nhello", 502, ""},
      {"duplicate lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 502, ""},
      {"CR in a validator",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nETag: \"a\rX-Evil: 1\"\r\n"
       "Last-Modified: Thu, 01 Jan 2026 00:00:00 GMT\r\n\r\nhello",
       200, "5"},
  };
  for (const Case& c : cases) {
    RawOrigin raw([head = c.head](int fd) { RawOrigin::write(fd, head); });
    const std::string url = c.head.empty() ? origin->url("/loop") : raw.url("/x");
    auto file = LocalHLSServer::remoteFile(url, {});
    auto stream = LocalHLSServer::remoteStream(url, {});
    const std::string secret = pathOf(*stream->remoteStreamAliasURL()).substr(1, 32);
    auto aliasOf = [&](RemoteResourceKind kind) {
      return pathOf(remoteAliasURL(url, kind, stream->port(), secret).value());
    };
    const std::pair<std::shared_ptr<LocalHLSServer>, std::string> targets[] = {
        {file, pathOf(*file->remoteFileAliasURL())},
        {stream, aliasOf(RemoteResourceKind::segment)},
        {stream, aliasOf(RemoteResourceKind::key)},
    };
    for (const auto& [server, t] : targets) {
      SCOPED_TRACE(std::string(c.name) + " " + t.substr(33, 3));
      LoopbackClient client(server->port());
      client.send(get(t));
      bool closed = false;
      const std::string bytes = client.readAll(&closed);
      Answer a = testing::parseAnswer(bytes);
      EXPECT_TRUE(closed);
      EXPECT_EQ(a.status, c.status) << a.head;
      EXPECT_EQ(bytes.find("X-Evil"), std::string::npos) << a.head;
      if (c.status == 200) {
        EXPECT_EQ(a.header("content-length"), c.length);
        EXPECT_EQ(a.body, "hello");
        EXPECT_EQ(a.header("etag"), "");
        EXPECT_EQ(a.header("last-modified"), "Thu, 01 Jan 2026 00:00:00 GMT");
      }
    }
  }
}

// The served folder confines what is served, symbolic links included.
TEST_F(Hostile, SymbolicLinksLeadingOutOfTheFolderAreRefused) {
  TempFolder outside;
  outside.write("secret.txt", "secret");
  dir.write("copy/index.m3u8", "#EXTM3U\n#EXTINF:1,\nseg.ts\n#EXT-X-ENDLIST\n");
  dir.write("copy/seg.ts", "segment");
  const auto root = dir.path() / "copy";
  std::filesystem::create_symlink("/etc/passwd", root / "passwd.ts");
  std::filesystem::create_symlink(outside.path(), root / "out");
  std::filesystem::create_symlink("../../" + outside.path().filename().string() + "/secret.txt",
                                  root / "climb.ts");
  std::filesystem::create_symlink("seg.ts", root / "inside.ts");
  std::filesystem::create_symlink(outside.path() / "secret.m3u8", root / "gone.m3u8");
  // Links that stay inside: an absolute one, and one that leaves a subfolder and comes back.
  std::filesystem::create_symlink(root / "seg.ts", root / "absolute.ts");
  dir.write("copy/sub/keep.txt", "");
  std::filesystem::create_symlink("../seg.ts", root / "sub" / "up.ts");
  auto server = LocalHLSServer::directory(root.string());
  const std::string base = pathOf(*server->localAliasURL((root / "seg.ts").string()));
  const std::string prefix = base.substr(0, base.size() - 6);
  struct Case {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"passwd.ts", 403, ""},
      {"out/secret.txt", 403, ""},
      {"climb.ts", 403, ""},
      {"inside.ts", 200, "segment"},
      {"seg.ts", 200, "segment"},
      {"gone.m3u8", 404, ""},
      {"absolute.ts", 200, "segment"},
      {"sub/up.ts", 200, "segment"},
      {"sub", 404, ""},
      {"sub/../../secret.txt", 403, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = ask(server->port(), get(prefix + c.name));
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(a.body, c.body);
    } else {
      EXPECT_EQ(a.body.find("secret"), std::string::npos);
      EXPECT_EQ(a.body.find("root:"), std::string::npos);
    }
  }
  // The folder served by way of a link to it: its files are inside, the escaping link is not.
  std::filesystem::create_symlink(root, dir.path() / "via");
  auto linked = LocalHLSServer::directory((dir.path() / "via").string());
  const std::string viaSegment =
      pathOf(*linked->localAliasURL((dir.path() / "via" / "seg.ts").string()));
  Answer viaAnswer = ask(linked->port(), get(viaSegment));
  EXPECT_EQ(viaAnswer.status, 200);
  EXPECT_EQ(viaAnswer.body, "segment");
  EXPECT_EQ(
      ask(linked->port(), get(viaSegment.substr(0, viaSegment.size() - 6) + "passwd.ts")).status,
      403);
}

// The kernel's confined open and the path check that stands in for it (where the system has no
// openat2, or for what it refuses) come to the same outcome for every kind of path.
TEST_F(Hostile, ConfinedOpenAndPathCheckAgree) {
  TempFolder outside;
  outside.write("secret.txt", "secret");
  const auto root = dir.path() / "copy";
  dir.write("copy/seg.ts", "segment");
  dir.write("copy/sub/keep.txt", "");
  std::filesystem::create_symlink("/etc/passwd", root / "passwd.ts");
  std::filesystem::create_symlink("seg.ts", root / "inside.ts");
  std::filesystem::create_symlink(root / "seg.ts", root / "absolute.ts");
  std::filesystem::create_symlink("../seg.ts", root / "sub" / "up.ts");
  std::filesystem::create_symlink(outside.path(), root / "out");
  std::filesystem::create_symlink("/proc/self/exe", root / "self.ts");
  std::filesystem::create_symlink("missing.ts", root / "dangling.ts");
  const auto confined = DirectoryRoot::open(root.string());
  ASSERT_TRUE(confined->fd);
  DirectoryRoot checked;  // no descriptor of the folder: the path check alone
  checked.path = root.string();
  checked.realPath = confined->realPath;
  using Outcome = DirectoryRoot::Outcome;
  const std::pair<const char*, Outcome> cases[] = {
      {"seg.ts", Outcome::opened},      {"inside.ts", Outcome::opened},
      {"absolute.ts", Outcome::opened}, {"sub/up.ts", Outcome::opened},
      {"passwd.ts", Outcome::outside},  {"out/secret.txt", Outcome::outside},
      {"self.ts", Outcome::outside},    {"dangling.ts", Outcome::missing},
      {"nothing.ts", Outcome::missing}, {"seg.ts/x", Outcome::missing},
  };
  for (const auto& [name, outcome] : cases) {
    SCOPED_TRACE(name);
    const std::string mapped = (root / name).string();
    EXPECT_EQ(confined->openFile(mapped).outcome, outcome);
    EXPECT_EQ(checked.openFile(mapped).outcome, outcome);
  }
}

// A large playlist is rewritten beside the server's queue: the server's small requests meanwhile
// are answered at their usual pace.
TEST_F(Hostile, ALargePlaylistDoesNotHoldUpTheServersOtherRequests) {
  // Far above the size rewritten in line (a quarter of the size where every access is checked,
  // so that the rewrite still ends within the player's time-out).
  const std::size_t bigSize = kThreadChecked ? 2 << 20 : 8 << 20;
  std::string big = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
  for (int i = 0; big.size() < bigSize; ++i) big += "#EXTINF:1,\nseg" + std::to_string(i) + ".ts\n";
  big += "#EXT-X-ENDLIST\n";
  origin->addBody("/big.m3u8", big, "application/vnd.apple.mpegurl");
  auto server = LocalHLSServer::remoteStream(origin->url("/big.m3u8"), {});
  const std::string key = alias(server, "/live/k.key", RemoteResourceKind::key);
  ASSERT_EQ(ask(server->port(), get(key)).status, 200);
  // The player's read of the rewritten playlist: its first byte comes once the rewrite is done.
  std::atomic<bool> firstByte{false};
  std::string bigAnswer;
  LoopbackClient playerClient(server->port());
  ASSERT_TRUE(playerClient.send(get(pathOf(*server->remoteStreamAliasURL()))));
  std::thread player([&] {
    bigAnswer = playerClient.readSome(1);
    firstByte = true;
    bigAnswer += playerClient.readAll();
  });
  // Once the origin has sent all of it, the server is reading or rewriting it. Small requests
  // asked meanwhile are answered one after another; held behind the rewrite, the first of them
  // would wait for all of it and none would be answered before the playlist's first byte.
  ASSERT_TRUE(origin->waitFor([&] { return origin->finishedCount() >= 2; }));
  std::size_t answeredMeanwhile = 0;
  while (!firstByte) {
    Answer a = ask(server->port(), get(key));
    ASSERT_EQ(a.status, 200);
    if (!firstByte) ++answeredMeanwhile;
  }
  player.join();
  EXPECT_NE(bigAnswer.find("200"), std::string::npos) << bigAnswer.substr(0, 200);
  EXPECT_GT(bigAnswer.size(), big.size());  // every line an alias now
  EXPECT_GE(answeredMeanwhile, 5u);
}

// Connections that never finish their head, and players that never read their answer, are closed
// once their time passes.
TEST_F(Hostile, StalledHeadsAndReadersAreClosedWhenTheirTimePasses) {
  dir.write("copy/big.ts", std::string(32 << 20, 'b'));
  LocalHLSServer::Options options;
  options.headTimeout = std::chrono::milliseconds(300);
  options.readerIdleTimeout = std::chrono::milliseconds(300);
  auto server = LocalHLSServer::directory((dir.path() / "copy").string(), options);
  const std::string big = pathOf(*server->localAliasURL((dir.path() / "copy/big.ts").string()));
  LoopbackClient silent(server->port());
  LoopbackClient halfSent(server->port());
  halfSent.send("GET " + big + " HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  LoopbackClient notReading(server->port());
  ::setsockopt(notReading.fd(), SOL_SOCKET, SO_RCVBUF, &(const int&)65536, sizeof(int));
  notReading.send(get(big));
  const auto start = std::chrono::steady_clock::now();
  for (LoopbackClient* c : {&silent, &halfSent}) {
    bool closed = false;
    const std::string got = c->readAll(&closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(got.size(), 200u);  // at most an error answer
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The reader that stopped: its connection is closed long before it could have had everything.
  EXPECT_TRUE(closedBy(notReading, start + std::chrono::seconds(5)));
  bool closed = false;
  const std::string got = notReading.readAll(&closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(got.size(), std::size_t(32) << 20);
}

// Under a low descriptor limit, idle and half-sent connections take every descriptor; new
// clients are still served: the quietest connections make room, and the rest end on time.
TEST_F(Hostile, IdleConnectionsUnderALowDescriptorLimitDoNotDenyService) {
  // The undefined-behaviour checks open descriptors of their own to look at memory, and fail
  // (with a false report) when there are none left.
  if (!kPlainAllocator) GTEST_SKIP() << "not under the sanitizers";
  Child child;
  ASSERT_TRUE(child.start("DescriptorLimit"));
  const std::uint16_t port = child.port();
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<LoopbackClient>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<LoopbackClient>(port));
    if (i % 3 == 0) idle.back()->send("GET /x HTTP/1.1\r\nHost: 1");
  }
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    LoopbackClient client(port);
    client.send("GET /nothing HTTP/1.1\r\n\r\n");
    bool closed = false;
    Answer a = testing::parseAnswer(client.readAll(&closed));
    ASSERT_EQ(a.status, 403);  // an answer: no secret in that path
  }
  // Once their time has passed, the idle ones are all closed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (auto& c : idle) EXPECT_TRUE(closedBy(*c, deadline));
  EXPECT_EQ(child.finish(), 0);
}

// 300 relays at once in a server whose memory (and, for unprivileged users, thread count) is
// limited: each player gets its answer or 503, the server does not end, and it serves again
// once they are done. Relays share the URL layer's transfer threads: no thread per relay.
TEST_F(Hostile, ManyRelaysUnderResourceLimitsAnswerOr503AndTheServerGoesOn) {
  PathRule held;
  held.stall = true;
  held.stallAfterBytes = 100;
  origin->setRule("/live/seg0.ts", held);
  Child child;
  ASSERT_TRUE(child.start("ResourceLimits", origin->url("/live/seg0.ts")));
  const std::uint16_t port = child.port();
  ASSERT_NE(port, 0);
  std::string alias;
  {
    char c;
    while (::read(child.fromChild, &c, 1) == 1 && c != '\n') alias += c;
  }
  std::vector<std::unique_ptr<LoopbackClient>> players;
  for (int i = 0; i < 300; ++i) {
    players.push_back(std::make_unique<LoopbackClient>(port));
    players.back()->send(get(alias));
  }
  // Players get their head (the relays hold their transfers open) or 503; where memory ran out
  // in the middle of other work, a player may get nothing: what matters is that the server lives.
  int relayed = 0, refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto& p : players) {
    const auto left =
        std::max<std::int64_t>(10, std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now())
                                       .count());
    timeval tv{static_cast<time_t>(left / 1000), static_cast<suseconds_t>(left % 1000 * 1000)};
    ::setsockopt(p->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string head = p->readSome(256);
    if (head.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) ++relayed;
    if (head.rfind("HTTP/1.1 503 ", 0) == 0) ++refused;
  }
  EXPECT_GT(relayed, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, WNOHANG), 0) << "the server's process ended";
  const std::int64_t threads = threadsOf(child.pid);
  EXPECT_LT(threads, 40) << "threads with 300 relays in flight";
  origin->clearRules();
  origin->releaseAll();
  players.clear();
  Answer after = ask(port, get(alias));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, std::string(500, 's'));
  EXPECT_EQ(child.finish(), 0);
  std::cout << "relayed " << relayed << ", refused " << refused << ", threads " << threads << "\n";
}

TEST(HostileChild, ResourceLimits) {
  const char* origin = std::getenv(kChildVariable);
  if (!origin || std::string(origin) == "1") GTEST_SKIP() << "runs in the child of another test";
  auto server = LocalHLSServer::remoteFile(origin, {});
  // Room for a few hundred transfers' buffers, not for many more; and no new threads.
  rlimit memory{};
  memory.rlim_cur = memory.rlim_max = static_cast<rlim_t>(
      statusBytes("VmSize") + (kPlainAllocator && !kThreadChecked ? 96 << 20 : 1024 << 20));
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &memory), 0);
  rlimit threads{};
  threads.rlim_cur = threads.rlim_max = static_cast<rlim_t>(threadsOf(::getpid()) + 4);
  ::setrlimit(RLIMIT_NPROC, &threads);  // (not enforced for privileged users)
  const std::string line = pathOf(*server->remoteFileAliasURL()) + "\n";
  serveUntilParentEnds(server->port(), line);
}

TEST(HostileChild, DescriptorLimit) {
  if (!std::getenv(kChildVariable)) GTEST_SKIP() << "runs in the child of another test";
  TempFolder dir;
  dir.write("a.ts", "a");
  LocalHLSServer::Options options;
  options.headTimeout = std::chrono::milliseconds(1500);
  auto server = LocalHLSServer::directory(dir.path().string(), options);
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(openDescriptors() + 24);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  serveUntilParentEnds(server->port());
}

}  // namespace
}  // namespace vidplay
