// What a request may reach and how long it may take: the address classes, the address policy at
// every connection (redirects, a connection taken from the pool) and the total deadline.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/net/url/address_class.h"
#include "platform/net/url/url_test_support.h"
#include "tests/support/origin/test_origin.h"

namespace {

using namespace urltest;
using platform::AddressClass;
using platform::AddressPolicy;
using platform::UrlRequest;
using platform::UrlSession;
using testsupport::PathRule;
using testsupport::TestOrigin;

TEST(AddressClass, EveryRangeAndItsEdges) {
  struct Case {
    const char* address;
    AddressClass expected;
  } cases[] = {
      // 0.0.0.0/8
      {"0.0.0.0", AddressClass::unspecified},
      {"0.255.255.255", AddressClass::unspecified},
      {"1.0.0.0", AddressClass::publicNetwork},
      // 10/8
      {"9.255.255.255", AddressClass::publicNetwork},
      {"10.0.0.0", AddressClass::privateNetwork},
      {"10.255.255.255", AddressClass::privateNetwork},
      {"11.0.0.0", AddressClass::publicNetwork},
      // 100.64/10
      {"100.63.255.255", AddressClass::publicNetwork},
      {"100.64.0.0", AddressClass::privateNetwork},
      {"100.127.255.255", AddressClass::privateNetwork},
      {"100.128.0.0", AddressClass::publicNetwork},
      // 127/8
      {"126.255.255.255", AddressClass::publicNetwork},
      {"127.0.0.0", AddressClass::loopback},
      {"127.0.0.1", AddressClass::loopback},
      {"127.255.255.255", AddressClass::loopback},
      {"128.0.0.0", AddressClass::publicNetwork},
      // 169.254/16
      {"169.253.255.255", AddressClass::publicNetwork},
      {"169.254.0.0", AddressClass::linkLocal},
      {"169.254.169.254", AddressClass::linkLocal},
      {"169.254.255.255", AddressClass::linkLocal},
      {"169.255.0.0", AddressClass::publicNetwork},
      // 172.16/12
      {"172.15.255.255", AddressClass::publicNetwork},
      {"172.16.0.0", AddressClass::privateNetwork},
      {"172.31.255.255", AddressClass::privateNetwork},
      {"172.32.0.0", AddressClass::publicNetwork},
      // 192.168/16
      {"192.167.255.255", AddressClass::publicNetwork},
      {"192.168.0.0", AddressClass::privateNetwork},
      {"192.168.255.255", AddressClass::privateNetwork},
      {"192.169.0.0", AddressClass::publicNetwork},
      // RFC 5737 documentation ranges are public addresses as far as routing goes.
      {"198.51.100.7", AddressClass::publicNetwork},
      {"203.0.113.1", AddressClass::publicNetwork},
      {"255.255.255.255", AddressClass::publicNetwork},
      // IPv6
      {"::", AddressClass::unspecified},
      {"::1", AddressClass::loopback},
      {"::2", AddressClass::publicNetwork},
      {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", AddressClass::publicNetwork},
      {"fc00::", AddressClass::privateNetwork},
      {"fd12:3456::1", AddressClass::privateNetwork},
      {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", AddressClass::privateNetwork},
      {"fe00::", AddressClass::publicNetwork},
      {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", AddressClass::publicNetwork},
      {"fe80::", AddressClass::linkLocal},
      {"fe80::1%lo", AddressClass::linkLocal},
      {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", AddressClass::linkLocal},
      {"fec0::", AddressClass::publicNetwork},
      {"2001:db8::1", AddressClass::publicNetwork},
      {"[::1]", AddressClass::loopback},
      // IPv4-mapped IPv6: the IPv4 address's class.
      {"::ffff:127.0.0.1", AddressClass::loopback},
      {"::ffff:7f00:1", AddressClass::loopback},
      {"::ffff:10.1.2.3", AddressClass::privateNetwork},
      {"::ffff:100.64.0.1", AddressClass::privateNetwork},
      {"::ffff:169.254.169.254", AddressClass::linkLocal},
      {"::ffff:0.0.0.0", AddressClass::unspecified},
      {"::ffff:192.168.1.1", AddressClass::privateNetwork},
      {"::ffff:8.8.8.8", AddressClass::publicNetwork},
      // No numeric address.
      {"", AddressClass::unknown},
      {"localhost", AddressClass::unknown},
      {"127.1", AddressClass::unknown},
      {"1.2.3.4.5", AddressClass::unknown},
  };
  for (const auto& c : cases) {
    // The address is streamed into the failure message because every row shares this one line.
    EXPECT_EQ(platform::classifyAddress(c.address), c.expected) << c.address;
    // The socket address of the same number is classed alike.
    sockaddr_in6 storage{};
    // A sockaddr_in6 is larger than a sockaddr_in, so one zeroed buffer serves both families; this
    // is the IPv4 view of it.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    std::string text = c.address;
    // inet_pton returns 1 only for a plain numeric address. Rows such as "localhost", "127.1",
    // "[::1]" and "fe80::1%lo" fail for both families, so for them only the text overload is
    // checked. The IPv4-mapped rows fail here and pass as IPv6 below.
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      EXPECT_EQ(platform::classifyAddress(reinterpret_cast<sockaddr*>(&storage)), c.expected)
          << c.address;
    } else if (inet_pton(AF_INET6, text.c_str(), &storage.sin6_addr) == 1) {
      storage.sin6_family = AF_INET6;
      EXPECT_EQ(platform::classifyAddress(reinterpret_cast<sockaddr*>(&storage)), c.expected)
          << c.address;
    }
  }
  // Text that is no address must not count as public, or a failed parse would pass a public-only
  // check.
  EXPECT_FALSE(platform::isPublic(AddressClass::unknown));
}

// An endpoint is an address with its port, and the testing override applies to that pair only. The
// test asks about the same address with the port, with the neighbouring port, without a port and
// as a socket address, then clears the override and asks again. The checks are EXPECTs, so a
// failing one still lets the clearing call run.
TEST(AddressClass, AnEndpointATestCountsPublicIsPublicUntilCleared) {
  EXPECT_EQ(platform::classifyEndpoint("127.0.0.1", 4000), AddressClass::loopback);
  platform::treatEndpointAsPublicForTesting("127.0.0.1", 4000);
  EXPECT_EQ(platform::classifyEndpoint("127.0.0.1", 4000), AddressClass::publicNetwork);
  EXPECT_EQ(platform::classifyEndpoint("127.0.0.1", 4001), AddressClass::loopback);
  // The address alone, without the setting's port, stays what it is.
  EXPECT_EQ(platform::classifyAddress("127.0.0.1"), AddressClass::loopback);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(4000);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(platform::classifyEndpoint(reinterpret_cast<sockaddr*>(&a)),
            AddressClass::publicNetwork);
  // The override outlives the test body unless it is cleared, and would then change what later
  // tests in this process see.
  platform::clearEndpointsTreatedAsPublicForTesting();
  EXPECT_EQ(platform::classifyEndpoint("127.0.0.1", 4000), AddressClass::loopback);
  EXPECT_EQ(platform::classifyEndpoint(reinterpret_cast<sockaddr*>(&a)), AddressClass::loopback);
}

// Two loopback origins, one of them standing in for a host on the public internet.
class AddressPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::treatEndpointAsPublicForTesting("127.0.0.1", publicOrigin_.port());
    publicOrigin_.addBody("/p", "public body");
    localOrigin_.addBody("/l", "local body");
  }
  // Runs even when an ASSERT has left the test body early, so the override cannot leak into the
  // next test.
  void TearDown() override { platform::clearEndpointsTreatedAsPublicForTesting(); }

  // The policy is set on the request and not on the session, so one shared session serves requests
  // with different policies.
  DataResult get(const std::string& url, AddressPolicy policy) {
    UrlRequest request(url);
    request.addressPolicy = policy;
    return fetch(UrlSession::shared(), request);
  }

  TestOrigin publicOrigin_;
  TestOrigin localOrigin_;
};

TEST_F(AddressPolicyTest, TheResponseTellsTheClassOfTheAddressItCameFrom) {
  auto p = get(publicOrigin_.url("/p"), AddressPolicy::any);
  ASSERT_TRUE(p.response);
  EXPECT_EQ(p.response->addressClass, AddressClass::publicNetwork);
  auto l = get(localOrigin_.url("/l"), AddressPolicy::any);
  ASSERT_TRUE(l.response);
  EXPECT_EQ(l.response->addressClass, AddressClass::loopback);
  EXPECT_EQ(l.body, "local body");
}

// The origin's own request count is the proof here: an error alone would not show whether the
// request had been sent before the refusal.
TEST_F(AddressPolicyTest, PublicOnlyRefusesANonPublicAddressBeforeAnyRequestGoesOut) {
  auto r = get(localOrigin_.url("/l"), AddressPolicy::publicOnly);
  EXPECT_EQ(errorName(r.error), "privateNetworkRefused");
  ASSERT_TRUE(r.error);
  // The message has to name the address together with its class, so that whoever reads the error
  // can see why it was refused.
  EXPECT_NE(r.error->message.find("127.0.0.1 (loopback)"), std::string::npos) << r.error->message;
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(localOrigin_.requestCount(), 0u);
  // A name resolves before the check: "localhost" is loopback too.
  auto byName = get("http://localhost:" + std::to_string(localOrigin_.port()) + "/l",
                    AddressPolicy::publicOnly);
  EXPECT_EQ(errorName(byName.error), "privateNetworkRefused");
  EXPECT_EQ(localOrigin_.requestCount(), 0u);

  auto p = get(publicOrigin_.url("/p"), AddressPolicy::publicOnly);
  EXPECT_EQ(errorName(p.error), "none");
  EXPECT_EQ(p.body, "public body");
}

// Follows redirects between the two origins under each policy. `publicOnceReached` lets a request
// start on loopback, but once a hop has reached a public address a later loopback hop is refused.
// Example: /via-public on the local origin (one local request) leads to /to-local-again on the
// public one, which points back to /l; that last hop is refused, so the local count stays 1.
TEST_F(AddressPolicyTest, RedirectsAreCheckedAtEveryHop) {
  PathRule toLocal;
  toLocal.redirectTo = localOrigin_.url("/l");
  publicOrigin_.setRule("/to-local", toLocal);
  PathRule toPublic;
  toPublic.redirectTo = publicOrigin_.url("/p");
  localOrigin_.setRule("/to-public", toPublic);
  PathRule toLocalAgain;
  toLocalAgain.redirectTo = localOrigin_.url("/l");
  publicOrigin_.setRule("/to-local-again", toLocalAgain);
  PathRule viaPublic;
  viaPublic.redirectTo = publicOrigin_.url("/to-local-again");
  localOrigin_.setRule("/via-public", viaPublic);

  struct Case {
    const char* name;
    std::string url;
    AddressPolicy policy;
    const char* error;
    // How many requests the local origin sees in this row. It tells a hop refused before sending
    // from one whose answer was merely dropped.
    std::size_t localRequests;
    // The class of the last response; `unknown` marks the rows that end in an error, where an
    // empty body is checked instead.
    AddressClass finalClass;
  } cases[] = {
      {"public to loopback, once public", publicOrigin_.url("/to-local"),
       AddressPolicy::publicOnceReached, "privateNetworkRefused", 0, AddressClass::unknown},
      {"public to loopback, public only", publicOrigin_.url("/to-local"), AddressPolicy::publicOnly,
       "privateNetworkRefused", 0, AddressClass::unknown},
      {"public to loopback, any", publicOrigin_.url("/to-local"), AddressPolicy::any, "none", 1,
       AddressClass::loopback},
      {"loopback to public, once public", localOrigin_.url("/to-public"),
       AddressPolicy::publicOnceReached, "none", 1, AddressClass::publicNetwork},
      {"loopback to public to loopback, once public", localOrigin_.url("/via-public"),
       AddressPolicy::publicOnceReached, "privateNetworkRefused", 1, AddressClass::unknown},
      {"loopback only, once public", localOrigin_.url("/l"), AddressPolicy::publicOnceReached,
       "none", 1, AddressClass::loopback},
  };
  for (const auto& c : cases) {
    // The count is compared row by row, so requests left from the row before must go first.
    localOrigin_.clearRequests();
    auto r = get(c.url, c.policy);
    EXPECT_EQ(errorName(r.error), c.error) << c.name;
    EXPECT_EQ(localOrigin_.requestCount(), c.localRequests) << c.name;
    if (c.finalClass != AddressClass::unknown) {
      // An ASSERT, because the next line dereferences the response; a failure here also skips the
      // remaining rows.
      ASSERT_TRUE(r.response) << c.name;
      EXPECT_EQ(r.response->addressClass, c.finalClass) << c.name;
    } else {
      EXPECT_TRUE(r.body.empty()) << c.name;
    }
  }
}

// A keep-alive HTTP/1.1 server on 127.0.0.1 that answers every request on a connection with a
// small body, and counts connections and requests.
class KeepAliveServer {
 public:
  // The port is left zero, so the kernel picks a free one and getsockname reads it back. The
  // thread starts last, from the body and not from an initializer: by then the socket, the port
  // and the atomics declared after `thread_` are all set.
  KeepAliveServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
      ADD_FAILURE() << "cannot listen";
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // A connection still pooled by the client ends here too.
  ~KeepAliveServer() {
    // Set before the sockets are shut down, so that the thread finds it true when accept wakes. It
    // also pairs with run(), which stores `client_` and then reads `stopping_`, while this side
    // stores `stopping_` and then reads `client_`. Whatever the interleaving, at least one side
    // sees the other's store and shuts the connection down, so recv cannot block the join for
    // good.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (int c = client_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  int requests() const { return requests_.load(); }

 private:
  // Serves one connection at a time until the peer closes it; a further one waits in the listen
  // queue meanwhile. Only request heads are read, so this suits requests without a body: body
  // bytes would be taken for the start of the next head.
  void run() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0 || stopping_) {
        if (c >= 0) ::close(c);
        return;
      }
      // Counted after the stop check, so the wake-up from the destructor is not taken for a
      // client.
      ++connections_;
      client_ = c;
      // The destructor may have looked at `client_` just before it was stored; then the shutdown
      // falls to this side.
      if (stopping_) ::shutdown(c, SHUT_RDWR);
      std::string in;
      char buf[4096];
      for (;;) {
        std::size_t end;
        // A head may arrive in several pieces, so the search repeats after each read. When the
        // peer closes or recv fails, `end` is still npos, which ends the connection below.
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          in.append(buf, static_cast<std::size_t>(n));
        }
        if (end == std::string::npos) break;
        // Drops the head with its blank line and keeps what follows for the next round. For "GET /
        // HTTP/1.1" directly followed by the blank line, `end` is 14 and 18 bytes go.
        in.erase(0, end + 4);
        // Counted before the answer is sent, so a client that holds the answer finds its request
        // already in the count.
        ++requests_;
        // The exact Content-Length lets the client see the end of the body without a close, which
        // is what makes the connection reusable.
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        // MSG_NOSIGNAL turns a write to a closed connection into an error; a SIGPIPE would end the
        // whole test process.
        if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
      }
      // Reset before the close, so that a destructor that loads it from here on does not shut down
      // a descriptor number that may already belong to something else.
      client_ = -1;
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  // The connection being served, or -1 for none. Atomic, like its neighbours, because the server
  // thread and the test's thread both use it.
  std::atomic<int> client_{-1};
  std::atomic<bool> stopping_{false};
};

// Two requests under the default policy put a connection into the pool and prove its reuse; the
// third asks for public addresses only. The server's port is not registered as public, so its
// class is loopback. The server is declared before the session and therefore outlives it.
TEST(AddressPolicyPool, AConnectionTakenFromThePoolIsCheckedToo) {
  KeepAliveServer server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto session = UrlSession::create(platform::UrlSessionConfiguration::defaultConfiguration());
  auto first = fetch(session, UrlRequest(url));
  EXPECT_EQ(first.body, "ok");
  auto again = fetch(session, UrlRequest(url));
  EXPECT_EQ(again.body, "ok");
  // Without reuse the refusal below would say nothing about pooled connections, so the test stops
  // here.
  ASSERT_EQ(server.connections(), 1) << "the second request did not reuse the connection";
  // The connection stays in the pool; a request that may reach only public addresses refuses it
  // as it does a new one.
  UrlRequest refused(url);
  refused.addressPolicy = AddressPolicy::publicOnly;
  auto r = fetch(session, refused);
  EXPECT_EQ(errorName(r.error), "privateNetworkRefused");
  // Still the two requests from before: the refused one was not written to the open connection.
  EXPECT_EQ(server.requests(), 2);
  session->invalidateAndCancel();
}

// Bytes keep arriving, so an idle timer is restarted over and over and only the total limit can
// end the transfer. At 200 bytes a second the 4000 bytes need 20 seconds, far beyond the 1 second
// allowed.
TEST(TotalTimeout, ASteadyTrickleEndsAtTheDeadline) {
  TestOrigin origin;
  origin.addBody("/trickle", patternBody(4000));
  PathRule trickle;  // about 20 s in all, a byte every few milliseconds
  trickle.bytesPerSecond = 200;
  origin.setRule("/trickle", trickle);
  UrlRequest request(origin.url("/trickle"));
  request.timeoutInterval = 30;  // the idle limit never passes
  request.totalTimeout = 1;
  // Taken before the fetch, on a clock that does not jump when the system time is set, so the
  // lower bound below holds.
  const auto start = std::chrono::steady_clock::now();
  auto r = fetch(UrlSession::shared(), request);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(errorName(r.error), "timedOut");
  ASSERT_TRUE(r.error);
  // The error name alone does not say which limit fired; the word in the message ties it to the
  // total one.
  EXPECT_NE(r.error->message.find("deadline"), std::string::npos) << r.error->message;
  // Some bytes had arrived by the deadline, yet a timed-out request hands out no partial body.
  EXPECT_TRUE(r.body.empty());
  // Guards against a deadline that fires too early.
  EXPECT_GE(took, std::chrono::milliseconds(1000));
}

}  // namespace
