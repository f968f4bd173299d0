// Which part of the network an IP address lies in: the public internet, or the user's own machine
// and networks (loopback, private and shared ranges, link-local, unspecified). Requests of a
// stream that came from the public internet may not reach the latter (UrlRequest::addressPolicy).
//
// Threads: pure functions, and a test setting under a lock of its own; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct sockaddr;

namespace platform {

enum class AddressClass {
  unknown,         // no address is known (no connection was made)
  publicNetwork,   // anything not below
  loopback,        // 127.0.0.0/8, ::1
  privateNetwork,  // 10/8, 172.16/12, 192.168/16 (RFC 1918), 100.64/10 (RFC 6598), fc00::/7
  linkLocal,       // 169.254/16, fe80::/10
  unspecified,     // 0.0.0.0/8 ("this network", which Linux reaches as the machine), ::
};

inline bool isPublic(AddressClass c) {
  return c == AddressClass::publicNetwork;
}
std::string_view addressClassName(AddressClass c);

// The class of a numeric IPv4 or IPv6 address ("127.0.0.1", "::ffff:10.0.0.1", "fe80::1%eth0");
// an IPv4-mapped IPv6 address is classed as the IPv4 address it carries. `unknown` for text that
// is no numeric address.
AddressClass classifyAddress(std::string_view numeric);
// The class of a socket address (AF_INET, AF_INET6); `unknown` for other families.
AddressClass classifyAddress(const sockaddr* address);

// The class that the requests' checks use for a connection to `numeric`:`port`: classifyAddress,
// unless a test has set that endpoint to count as public.
AddressClass classifyEndpoint(std::string_view numeric, std::uint16_t port);
AddressClass classifyEndpoint(const sockaddr* address);

// For tests only: connections to `numeric`:`port` (a loopback origin standing in for a public
// host) count as public until the setting is cleared. No production code sets it.
void treatEndpointAsPublicForTesting(const std::string& numeric, std::uint16_t port);
void clearEndpointsTreatedAsPublicForTesting();

}  // namespace platform
