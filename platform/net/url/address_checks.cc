// The checks of a request's AddressPolicy: libcurl asks before it opens each socket (the address
// a resolved name gave), and again before it sends each request on a connection (the address
// actually connected, also for a connection taken from the pool).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/net/url/session_state.h"

namespace platform {

namespace {

// Whether the request's policy takes only public addresses now.
bool publicRequired(const UrlSessionTask& task) {
  switch (task.originalRequest().addressPolicy) {
    case AddressPolicy::any:
      return false;
    case AddressPolicy::publicOnceReached:
      return task.impl().reachedPublic;
    case AddressPolicy::publicOnly:
      return true;
  }
  return true;
}

void refuse(UrlSessionTask& task, std::string_view address, AddressClass c) {
  try {
    task.impl().refusedAddress =
        std::string(address) + " (" + std::string(addressClassName(c)) + ")";
  } catch (const std::exception&) {
    task.impl().refusedAddress = "?";
  }
}

}  // namespace

curl_socket_t UrlSession::State::openSocket(void* ud, curlsocktype purpose,
                                            curl_sockaddr* address) {
  auto* task = static_cast<UrlSessionTask*>(ud);
  if (purpose == CURLSOCKTYPE_IPCXN && publicRequired(*task)) {
    const AddressClass c = classifyEndpoint(&address->addr);
    if (!isPublic(c)) {
      char text[64] = "?";
      if (address->family == AF_INET || address->family == AF_INET6) {
        const void* where =
            address->family == AF_INET
                ? static_cast<const void*>(
                      &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr)
                : static_cast<const void*>(
                      &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr);
        inet_ntop(address->family, where, text, sizeof text);
      }
      refuse(*task, text, c);
      return CURL_SOCKET_BAD;  // libcurl tries the name's other addresses, if any
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int UrlSession::State::checkConnection(void* ud, char* primaryIp, char*, int primaryPort, int) {
  auto* task = static_cast<UrlSessionTask*>(ud);
  const std::string_view ip = primaryIp ? primaryIp : "";
  const AddressClass c = classifyEndpoint(ip, static_cast<std::uint16_t>(primaryPort));
  if (publicRequired(*task) && !isPublic(c)) {
    refuse(*task, ip, c);
    return CURL_PREREQFUNC_ABORT;
  }
  if (isPublic(c)) task->impl().reachedPublic = true;
  // A refusal of another of the name's addresses did not end the request.
  task->impl().refusedAddress.clear();
  return CURL_PREREQFUNC_OK;
}

}  // namespace platform
