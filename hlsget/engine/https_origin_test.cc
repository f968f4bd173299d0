// HTTPS origins: nginx with TLS and HTTP/2 on 127.0.0.1, with a certificate authority made by the
// test (trusted through SSL_CERT_FILE, as OpenSSL's own tools take it) and a certificate that no
// authority vouches for. A whole HLS task goes over one HTTP/2 connection; an untrusted
// certificate fails the task, and the relay answers 502.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "hlsget/engine/plus_download_operation.h"
#include "hlsget/engine/task_test_fixture.h"
#include "platform/net/tcp/tcp_test_client.h"
#include "platform/net/url/url_session.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"
#include "vidplay/server/local_hls_server.h"

namespace hlsget {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tasktest::Reports;

std::uint16_t freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool accepts(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

bool onPath(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// nginx serving `root` over TLS and HTTP/2 on two ports: one with the certificate that the test's
// authority signed, one with a certificate signed by itself. Its access log has, for each request,
// the connection's serial number and the protocol.
class HttpsOrigin {
 public:
  HttpsOrigin(const fs::path& work, const fs::path& root) : work_(work) {
    const char* src = std::getenv("VN_SOURCE_DIR");
    const std::string script = std::string(src ? src : ".") + "/tests/support/tls/make_certs.sh '" +
                               (work / "tls").string() + "'";
    if (std::system(script.c_str()) != 0) return;
    fs::create_directories(work / "nginx" / "logs");
    trustedPort = freePort();
    untrustedPort = freePort();
    const std::string tls = (work / "tls").string();
    const std::string tmp = (work / "nginx" / "tmp").string();
    std::ofstream(work / "nginx" / "nginx.conf")
        << "worker_processes 1;\ndaemon off;\npid " << (work / "nginx" / "nginx.pid").string()
        << ";\nerror_log " << (work / "nginx" / "logs" / "error.log").string() << " warn;\n"
        << (::getuid() == 0 ? "user root;\n" : "") << "events { worker_connections 256; }\n"
        << "http {\n  log_format conn '$connection $server_protocol $status $uri';\n"
        << "  access_log " << log().string() << " conn;\n"
        << "  client_body_temp_path " << tmp << "; proxy_temp_path " << tmp
        << "; fastcgi_temp_path " << tmp << "; uwsgi_temp_path " << tmp << "; scgi_temp_path "
        << tmp << ";\n"
        << "  server { listen 127.0.0.1:" << trustedPort << " ssl http2; root " << root.string()
        << "; ssl_certificate " << tls << "/server.pem; ssl_certificate_key " << tls
        << "/server.key; }\n"
        << "  server { listen 127.0.0.1:" << untrustedPort << " ssl http2; root " << root.string()
        << "; ssl_certificate " << tls << "/untrusted.pem; ssl_certificate_key " << tls
        << "/untrusted.key; }\n}\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string prefix = (work / "nginx").string();
      const std::string conf = (work / "nginx" / "nginx.conf").string();
      ::execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), nullptr);
      ::_exit(127);
    }
    ready = testsupport::holdsWithin([&] { return accepts(trustedPort) && accepts(untrustedPort); },
                                     10s);
  }
  ~HttpsOrigin() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  fs::path caFile() const { return work_ / "tls" / "ca.pem"; }
  fs::path log() const { return work_ / "nginx" / "logs" / "access.log"; }
  // Each logged request: connection serial and protocol.
  std::vector<std::pair<std::string, std::string>> requests() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(log());
    std::string connection, protocol, status, uri;
    while (in >> connection >> protocol >> status >> uri) out.emplace_back(connection, protocol);
    return out;
  }

  bool ready = false;
  std::uint16_t trustedPort = 0;
  std::uint16_t untrustedPort = 0;

 private:
  fs::path work_;
  pid_t pid_ = -1;
};

class HttpsOriginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_.emplace("https-origin-test");
    const fs::path work = work_->path();
    fs::create_directories(work / "root" / "v");
    std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (int i = 0; i < kSegments; ++i) {
      std::ofstream(work / "root" / "v" / ("s" + std::to_string(i) + ".ts"), std::ios::binary)
          << std::string(20000 + 37 * i, static_cast<char>('a' + i % 26));
      playlist += "#EXTINF:2.0,\ns" + std::to_string(i) + ".ts\n";
    }
    std::ofstream(work / "root" / "v" / "index.m3u8") << playlist << "#EXT-X-ENDLIST\n";
    if (!onPath("nginx") || !onPath("openssl")) return;
    origin_ = new HttpsOrigin(work, work / "root");
    // The process's transfers read the further trust anchors once, before the first of them.
    ::setenv("SSL_CERT_FILE", origin_->caFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete origin_;
    origin_ = nullptr;
    work_.reset();
  }
  void SetUp() override {
    if (!origin_ || !origin_->ready) GTEST_SKIP() << "no nginx with TLS, or no openssl";
    dir_ = work_->path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }

  DownloadConfig config(std::uint16_t port) {
    DownloadConfig c;
    c.url = "https://127.0.0.1:" + std::to_string(port) + "/v/index.m3u8";
    c.taskId = "N1.plus";
    c.maxConcurrenceCount = 4;
    c.subFileSavePath = (dir_ / "N-plus").string();
    c.plusFileSavePath = (dir_ / "N").string();
    return c;
  }

  static constexpr int kSegments = 24;
  static inline std::optional<testsupport::TempFolder> work_;
  static inline HttpsOrigin* origin_ = nullptr;
  fs::path dir_;
  platform::OperationQueue queue_{"tasks"};
};

TEST_F(HttpsOriginTest, AWholeTaskGoesOverOneHttp2Connection) {
  Reports r;
  auto op = std::make_shared<PlusDownloadOperation>(config(origin_->trustedPort), nullptr,
                                                    r.progressBlock(), r.resultBlock());
  queue_.addOperation(op);
  ASSERT_TRUE(r.waitForResult(30s));
  EXPECT_FALSE(r.error.has_value());
  for (int i = 0; i < kSegments; ++i) {
    EXPECT_EQ(fs::file_size(dir_ / "N-plus" / (std::to_string(i) + ".ts")),
              static_cast<std::uintmax_t>(20000 + 37 * i));
  }
  std::set<std::string> connections;
  int requests = 0;
  for (const auto& [connection, protocol] : origin_->requests()) {
    ++requests;
    connections.insert(connection);
    EXPECT_EQ(protocol, "HTTP/2.0");
  }
  EXPECT_EQ(requests, kSegments + 1);  // the playlist and every segment
  EXPECT_EQ(connections.size(), 1u);
}

// Tasks that start together on one session, before any connection to the host is there: the
// first connection being set up carries them all once it has said it speaks HTTP/2.
TEST_F(HttpsOriginTest, TasksStartedTogetherShareOneConnection) {
  const auto before = origin_->requests().size();
  auto session =
      platform::UrlSession::create(platform::UrlSessionConfiguration::defaultConfiguration());
  constexpr int kTasks = 4;
  std::vector<std::unique_ptr<Reports>> reports;
  for (int i = 0; i < kTasks; ++i) {
    reports.push_back(std::make_unique<Reports>());
    DownloadConfig c = config(origin_->trustedPort);
    c.taskId = "N" + std::to_string(i) + ".plus";
    c.plusFileSavePath = (dir_ / ("N" + std::to_string(i))).string();
    c.subFileSavePath = c.plusFileSavePath + "-plus";
    queue_.addOperation(std::make_shared<PlusDownloadOperation>(
        c, session, reports.back()->progressBlock(), reports.back()->resultBlock()));
  }
  for (auto& r : reports) {
    ASSERT_TRUE(r->waitForResult(30s));
    EXPECT_FALSE(r->error.has_value());
  }
  const auto all = origin_->requests();
  std::set<std::string> connections;
  for (std::size_t i = before; i < all.size(); ++i) connections.insert(all[i].first);
  EXPECT_EQ(all.size() - before, static_cast<std::size_t>(kTasks * (kSegments + 1)));
  EXPECT_EQ(connections.size(), 1u);
  session->invalidateAndCancel();
}

TEST_F(HttpsOriginTest, AnUntrustedCertificateFailsTheTaskAndTheRelayAnswers502) {
  Reports r;
  auto op = std::make_shared<PlusDownloadOperation>(config(origin_->untrustedPort), nullptr,
                                                    r.progressBlock(), r.resultBlock());
  queue_.addOperation(op);
  ASSERT_TRUE(r.waitForResult(30s));
  EXPECT_TRUE(r.error.has_value());
  EXPECT_FALSE(fs::exists(dir_ / "N-plus" / "0.ts"));

  const std::string untrusted = "https://127.0.0.1:" + std::to_string(origin_->untrustedPort);
  auto stream = vidplay::LocalHLSServer::remoteStream(untrusted + "/v/index.m3u8", {});
  auto file = vidplay::LocalHLSServer::remoteFile(untrusted + "/v/s0.ts", {});
  for (const auto& [server, alias] : {std::pair{stream, *stream->remoteStreamAliasURL()},
                                      std::pair{file, *file->remoteFileAliasURL()}}) {
    const std::string path = alias.substr(alias.find('/', std::string("http://").size()));
    platform::testing::LoopbackClient client(server->port());
    client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string answer = client.readAll();
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 502 Bad Gateway") << alias;
  }
  // The same origin's trusted side relays.
  const std::string trusted = "https://127.0.0.1:" + std::to_string(origin_->trustedPort);
  auto good = vidplay::LocalHLSServer::remoteFile(trusted + "/v/s1.ts", {});
  const std::string alias = *good->remoteFileAliasURL();
  platform::testing::LoopbackClient client(good->port());
  client.send("GET " + alias.substr(alias.find('/', std::string("http://").size())) +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string answer = client.readAll();
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), std::string(20037, 'b'));
}

}  // namespace
}  // namespace hlsget
