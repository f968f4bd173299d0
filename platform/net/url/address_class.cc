/*
 * Sorts an IP address into a class by comparing its leading bits with fixed ranges. Numeric text
 * and socket addresses are both reduced to either a host-order 32-bit value or 16 raw bytes, and
 * one function per IP version then tests the ranges in turn. The endpoint functions look first in
 * a process-wide set of address and port pairs registered by tests, and fall back to the plain
 * classification. An atomic flag stands in front of that set, so that its mutex is left alone
 * while the set is unused.
 */
#include "platform/net/url/address_class.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

namespace platform {

namespace {

AddressClass classifyV4(std::uint32_t a) {  // host order
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  if (in(0x00000000, 8)) return AddressClass::unspecified;      // 0.0.0.0/8
  if (in(0x7F000000, 8)) return AddressClass::loopback;         // 127.0.0.0/8
  if (in(0x0A000000, 8)) return AddressClass::privateNetwork;   // 10.0.0.0/8
  if (in(0xAC100000, 12)) return AddressClass::privateNetwork;  // 172.16.0.0/12
  if (in(0xC0A80000, 16)) return AddressClass::privateNetwork;  // 192.168.0.0/16
  if (in(0x64400000, 10)) return AddressClass::privateNetwork;  // 100.64.0.0/10
  if (in(0xA9FE0000, 16)) return AddressClass::linkLocal;       // 169.254.0.0/16
  return AddressClass::publicNetwork;
}

AddressClass classifyV6(const unsigned char b[16]) {
  static const unsigned char zero[16] = {};
  if (std::memcmp(b, zero, 16) == 0) return AddressClass::unspecified;             // ::
  if (std::memcmp(b, zero, 15) == 0 && b[15] == 1) return AddressClass::loopback;  // ::1
  // ::ffff:a.b.c.d, the IPv4 address it carries.
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, mapped, 12) == 0) {
    // Each byte is widened first, because a plain unsigned char promotes to signed int, which a
    // shift by 24 can overflow.
    return classifyV4((std::uint32_t(b[12]) << 24) | (std::uint32_t(b[13]) << 16) |
                      (std::uint32_t(b[14]) << 8) | std::uint32_t(b[15]));
  }
  if ((b[0] & 0xFE) == 0xFC) return AddressClass::privateNetwork;             // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return AddressClass::linkLocal;  // fe80::/10
  return AddressClass::publicNetwork;
}

// The endpoints that tests count as public: numeric address text and port.
struct TestEndpoints {
  std::atomic<bool> any{false};
  std::mutex mutex;
  std::set<std::pair<std::string, std::uint16_t>> endpoints;  // (mutex)
};

TestEndpoints& testEndpoints() {
  static auto* endpoints = new TestEndpoints;  // never destroyed: transfers may ask at exit
  return *endpoints;
}

// Matches the text exactly, so another spelling of the same address is not found. The socket
// address path looks up what inet_ntop writes, and an endpoint has to be registered in that form.
bool countedPublicByTest(std::string_view numeric, std::uint16_t port) {
  auto& t = testEndpoints();
  if (!t.any.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.endpoints.count({std::string(numeric), port}) > 0;
}

}  // namespace

std::string_view addressClassName(AddressClass c) {
  switch (c) {
    case AddressClass::unknown:
      return "unknown";
    case AddressClass::publicNetwork:
      return "public";
    case AddressClass::loopback:
      return "loopback";
    case AddressClass::privateNetwork:
      return "private";
    case AddressClass::linkLocal:
      return "link-local";
    case AddressClass::unspecified:
      return "unspecified";
  }
  return "unknown";
}

AddressClass classifyAddress(std::string_view numeric) {
  std::string text(numeric.substr(0, numeric.find('%')));  // without an IPv6 zone
  if (text.size() > 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return classifyV4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return classifyV6(v6.s6_addr);
  return AddressClass::unknown;
}

AddressClass classifyAddress(const sockaddr* address) {
  if (!address) return AddressClass::unknown;
  if (address->sa_family == AF_INET) {
    // Copied into a typed local, which avoids alignment and aliasing trouble. The caller's storage
    // must hold a whole sockaddr_in, not just a sockaddr.
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    return classifyV4(ntohl(in.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    return classifyV6(in6.sin6_addr.s6_addr);
  }
  return AddressClass::unknown;
}

AddressClass classifyEndpoint(std::string_view numeric, std::uint16_t port) {
  // Asked first, so a registered loopback endpoint counts as public while the same address on
  // another port keeps its loopback class.
  if (countedPublicByTest(numeric, port)) return AddressClass::publicNetwork;
  return classifyAddress(numeric);
}

AddressClass classifyEndpoint(const sockaddr* address) {
  if (!address) return AddressClass::unknown;
  if (testEndpoints().any.load(std::memory_order_acquire)) {
    char text[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    if (address->sa_family == AF_INET) {
      sockaddr_in in{};
      std::memcpy(&in, address, sizeof in);
      inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
      port = ntohs(in.sin_port);
    } else if (address->sa_family == AF_INET6) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, address, sizeof in6);
      inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      port = ntohs(in6.sin6_port);
    }
    if (countedPublicByTest(text, port)) return AddressClass::publicNetwork;
  }
  return classifyAddress(address);
}

void treatEndpointAsPublicForTesting(const std::string& numeric, std::uint16_t port) {
  auto& t = testEndpoints();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.endpoints.emplace(numeric, port);
  t.any.store(true, std::memory_order_release);
}

void clearEndpointsTreatedAsPublicForTesting() {
  auto& t = testEndpoints();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.endpoints.clear();
  // A reader that saw the flag still set waits for the mutex and then finds the set empty, so it
  // also answers false.
  t.any.store(false, std::memory_order_release);
}

}  // namespace platform
