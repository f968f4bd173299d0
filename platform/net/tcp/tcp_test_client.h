// Test helper: a blocking loopback client, for tests that need to see exactly what a peer gets.
// Every call blocks the calling thread, with a receive time-out so a broken test fails instead
// of hanging.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::testing {

class LoopbackClient {
 public:
  // Connects to 127.0.0.1:port; connected() tells whether it worked.
  explicit LoopbackClient(std::uint16_t port, const char* address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    connectErrno_ = connected_ ? 0 : errno;
  }
  ~LoopbackClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }
  int connectErrno() const { return connectErrno_; }
  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads until the peer closes (or the time-out). `closed` tells whether the end was reached.
  std::string readAll(bool* closed = nullptr) {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (closed) *closed = (n == 0 || errno == ECONNRESET);
      return out;
    }
  }
  // Reads at most `n` bytes that are available within the receive time-out.
  std::string readSome(std::size_t n) {
    std::string out(n, '\0');
    ssize_t got = ::recv(fd_, out.data(), n, 0);
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int connectErrno_ = 0;
};

// Sends `request` on a new connection and returns everything the server answered.
inline std::string exchange(std::uint16_t port, std::string_view request) {
  LoopbackClient client(port);
  if (!client.connected()) return {};
  client.send(request);
  return client.readAll();
}

}  // namespace platform::testing
