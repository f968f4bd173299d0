// The private-network rule as a user meets it. The test runs in a network namespace of its own,
// whose loopback interface also carries a public test address (198.51.100.7, 203.0.113.9: RFC
// 5737), a LAN address (192.168.77.1) and the link-local address at which clouds answer for their
// machines' credentials (169.254.169.254). Origins on each stand in for a CDN, a router, a
// metadata service and a service on the user's own machine; the address classes are the real
// ones, with no test setting.
//
// A namespace needs root or user namespaces. Where neither is allowed the test fails, saying
// why, unless VN_NO_NETWORK_NAMESPACE=1 declares this machine to have none: it then exits 77,
// which CTest reports as skipped. The tests with the address classes' test setting
// (request_limits_test, relay_limits_test, hlsget_engine_limits_test) cover the rule either way.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hlsget/engine/task_test_fixture.h"
#include "tests/support/origin/test_origin.h"
#include "tests/support/temp_folder.h"
#include "vidplay/server/local_hls_server.h"
#include "vidplay/server/server_test_support.h"

namespace {

constexpr const char* kPublic = "198.51.100.7";
constexpr const char* kOtherPublic = "203.0.113.9";
constexpr const char* kLan = "192.168.77.1";
constexpr const char* kMetadata = "169.254.169.254";

bool writeText(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Enters a network namespace of this process's own (as root, or as root of a user namespace of
// its own) with loopback up and the test addresses on it. "" on success, else what failed.
std::string enterNetworkNamespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWNET) != 0) {
    const int asRoot = errno;
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("unshare(CLONE_NEWNET): ") + std::strerror(asRoot) +
             "; with a user namespace: " + std::strerror(errno);
    }
    if (!writeText("/proc/self/setgroups", "deny") ||
        !writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return std::string("cannot map the user namespace's ids: ") + std::strerror(errno);
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq up{};
  std::strcpy(up.ifr_name, "lo");
  if (::ioctl(s, SIOCGIFFLAGS, &up) != 0) return std::string("lo flags: ") + std::strerror(errno);
  up.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &up) != 0) return std::string("lo up: ") + std::strerror(errno);
  int n = 0;
  for (const char* address : {kPublic, kOtherPublic, kLan, kMetadata}) {
    const std::string label = "lo:" + std::to_string(++n);
    ifreq a{};
    std::strcpy(a.ifr_name, label.c_str());
    auto* in = reinterpret_cast<sockaddr_in*>(&a.ifr_addr);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &in->sin_addr);
    if (::ioctl(s, SIOCSIFADDR, &a) != 0)
      return std::string("address ") + address + ": " + std::strerror(errno);
    ifreq m{};
    std::strcpy(m.ifr_name, label.c_str());
    in = reinterpret_cast<sockaddr_in*>(&m.ifr_netmask);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, "255.255.255.255", &in->sin_addr);
    if (::ioctl(s, SIOCSIFNETMASK, &m) != 0)
      return std::string("netmask of ") + address + ": " + std::strerror(errno);
  }
  ::close(s);
  return "";
}

using testsupport::PathRule;
using testsupport::TestOrigin;

// A CDN, another CDN, a router, a metadata service and a service on this machine, each serving a
// segment and a key; the CDN redirects /to-lan.ts to the router.
class PrivateNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    for (TestOrigin* o : {&cdn, &otherCdn, &router, &metadata, &local}) {
      o->addBody("/seg.ts", std::string(1000, 's'));
      o->addBody("/k.key", "0123456789abcdef");
    }
    PathRule toLan;
    toLan.redirectTo = router.url("/seg.ts");
    cdn.setRule("/to-lan.ts", toLan);
  }

  // A media playlist with a key and segments.
  static std::string playlist(const std::string& key, const std::vector<std::string>& segments) {
    std::string p = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n";
    if (!key.empty()) p += "#EXT-X-KEY:METHOD=AES-128,URI=\"" + key + "\",IV=0x0f\n";
    for (const auto& s : segments) p += "#EXTINF:1.0,\n" + s + "\n";
    return p + "#EXT-X-ENDLIST\n";
  }
  // The public stream: a key on this machine, then segments on the CDN, this machine, the
  // router, the metadata service, the other CDN, and a redirect from the CDN to the router.
  std::string publicStream() {
    return playlist(local.url("/k.key"),
                    {cdn.url("/seg.ts"), local.url("/seg.ts"), router.url("/seg.ts"),
                     metadata.url("/seg.ts"), otherCdn.url("/seg.ts"), cdn.url("/to-lan.ts")});
  }
  // A home media server's stream: it names itself, this machine and the CDN.
  std::string homeStream() {
    return playlist(router.url("/k.key"),
                    {router.url("/seg.ts"), local.url("/seg.ts"), cdn.url("/seg.ts")});
  }
  std::size_t privateRequests() const {
    return router.requestCount() + metadata.requestCount() + local.requestCount();
  }

  TestOrigin cdn{{}, kPublic};
  TestOrigin otherCdn{{}, kOtherPublic};
  TestOrigin router{{}, kLan};
  TestOrigin metadata{{}, kMetadata};
  TestOrigin local;
};

std::vector<std::string> references(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    if (line[0] != '#') {
      out.push_back(line);
    } else if (auto at = line.find("URI=\""); at != std::string::npos) {
      out.push_back(line.substr(at + 5, line.find('"', at + 5) - at - 5));
    }
  }
  return out;
}

// The statuses of the entry and then of every reference of it, fetched through the relay.
std::vector<int> playThrough(const std::string& entryURL) {
  using vidplay::testing::ask;
  using vidplay::testing::get;
  using vidplay::testing::pathOf;
  auto server = vidplay::LocalHLSServer::remoteStream(entryURL, {{"X-Token", "t1"}});
  auto entry = ask(server->port(), get(pathOf(*server->remoteStreamAliasURL())));
  std::vector<int> statuses{entry.status};
  for (const auto& ref : references(entry.body))
    statuses.push_back(ask(server->port(), get(pathOf(ref))).status);
  return statuses;
}

TEST_F(PrivateNetwork, TheRelayOfAPublicStreamReachesOnlyPublicAddresses) {
  cdn.addBody("/index.m3u8", publicStream());
  // Entry; key on this machine; CDN, this machine, router, metadata, other CDN, redirect.
  EXPECT_EQ(playThrough(cdn.url("/index.m3u8")),
            (std::vector<int>{200, 403, 200, 403, 403, 403, 200, 403}));
  EXPECT_EQ(privateRequests(), 0u);
  for (const auto& r : cdn.requests()) EXPECT_EQ(r.header("X-Token"), "t1") << r.target;
}

TEST_F(PrivateNetwork, TheRelayOfAHomeStreamIsNotLimited) {
  router.addBody("/index.m3u8", homeStream());
  EXPECT_EQ(playThrough(router.url("/index.m3u8")), (std::vector<int>{200, 200, 200, 200, 200}));
  local.addBody("/index.m3u8", homeStream());
  EXPECT_EQ(playThrough(local.url("/index.m3u8")), (std::vector<int>{200, 200, 200, 200, 200}));
}

class PrivateNetworkDownload : public PrivateNetwork {
 protected:
  // A write queued before the end (the downloaded playlist text) may still be under way on the
  // file store's queue, and would race the folder's removal: let it land first.
  void TearDown() override {
    hlsget::FileStore::shared().ioQueue().sync([] {});
  }

  hlsget::tasktest::Reports& download(const std::string& url) {
    hlsget::DownloadConfig c;
    c.url = url;
    c.taskId = "N1.plus";
    c.subFileSavePath = (dir / "N-plus").string();
    c.plusFileSavePath = (dir / "N").string();
    reports.push_back(std::make_unique<hlsget::tasktest::Reports>());
    auto& r = *reports.back();
    queue.addOperation(std::make_shared<hlsget::PlusDownloadOperation>(
        std::move(c), nullptr, r.progressBlock(), r.resultBlock()));
    EXPECT_TRUE(r.waitForResult());
    return r;
  }
  std::string segment(int i) const {
    return hlsget::tasktest::readFile(dir / "N-plus" / (std::to_string(i) + ".ts"));
  }

  testsupport::TempFolder folder{"private-network"};
  const std::filesystem::path dir = folder.path();
  platform::OperationQueue queue{"tasks"};
  std::vector<std::unique_ptr<hlsget::tasktest::Reports>> reports;
};

TEST_F(PrivateNetworkDownload, APublicStreamFailsAndKeepsItsPublicFiles) {
  cdn.addBody("/index.m3u8", publicStream());
  auto& r = download(cdn.url("/index.m3u8"));
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->is(platform::UrlErrorCode::privateNetworkRefused));
  EXPECT_FALSE(r.path);
  EXPECT_EQ(r.progress.size(), 7u);  // every file reported
  EXPECT_EQ(segment(0), std::string(1000, 's'));
  EXPECT_EQ(segment(4), std::string(1000, 's'));
  for (int i : {1, 2, 3, 5})
    EXPECT_FALSE(std::filesystem::exists(dir / "N-plus" / (std::to_string(i) + ".ts"))) << i;
  EXPECT_EQ(privateRequests(), 0u);
}

TEST_F(PrivateNetworkDownload, AHomeStreamDownloadsWhole) {
  router.addBody("/index.m3u8", homeStream());
  auto& r = download(router.url("/index.m3u8"));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.path, (dir / "N").string());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(segment(i), std::string(1000, 's')) << i;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: a namespace is the whole process's only while it has one thread.
  const std::string failed = enterNetworkNamespace();
  if (!failed.empty()) {
    const char* optOut = std::getenv("VN_NO_NETWORK_NAMESPACE");
    const bool declared = optOut && std::string(optOut) == "1";
    std::fprintf(stderr,
                 "private_network_test: cannot make a network namespace (%s).\n"
                 "It needs root or user namespaces. %s\n",
                 failed.c_str(),
                 declared ? "VN_NO_NETWORK_NAMESPACE=1: skipped; the tests with the address "
                            "classes' test setting cover the rule."
                          : "Set VN_NO_NETWORK_NAMESPACE=1 to skip it on a machine without.");
    return declared ? 77 : 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
