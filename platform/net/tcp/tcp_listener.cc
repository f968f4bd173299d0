#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net/tcp/asio_tcp_connection.h"
#include "platform/net/tcp/tcp_listener.h"

namespace platform {

namespace {

// Bytes a socket may hold that it has not yet put on the wire. The kernel sizes each send buffer
// itself, and this bounds what a reader that stops reading leaves queued in it, whatever the
// system's ceiling for send buffers is. 4 MiB is the kernel's default ceiling: a socket that
// takes a whole segment in one sendfile() leaves the sending to the reader's acknowledgements,
// while a smaller bound makes this thread write again and again, and put every piece on the
// loopback wire on its own time (with 128 KiB, a 1 MiB answer cost this process about half as
// much CPU time again, and a 1 MiB bound cost 8 MiB answers as much).
constexpr int kNotSentLowWater = 4 << 20;

// Connections taken in one go before other work of the queue runs (a connection whose request
// has arrived already is answered as it is taken: see AsioTcpConnection::receive).
constexpr int kAcceptBatch = 64;

class AsioTcpListener final : public TcpListener,
                              public std::enable_shared_from_this<AsioTcpListener> {
 public:
  AsioTcpListener() = default;

  void setStateHandler(StateHandler handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    stateHandler_ = std::move(handler);
  }
  void setNewConnectionHandler(NewConnectionHandler handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    connectionHandler_ =
        handler ? std::make_shared<const NewConnectionHandler>(std::move(handler)) : nullptr;
  }

  void start(std::shared_ptr<DispatchQueue> queue) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (started_) return;
      started_ = true;
      queue_ = queue;
    }
    asio::post(queue->context(), [self = shared_from_this()] { self->startNow(); });
  }

  Outcome listen(std::shared_ptr<DispatchQueue> queue,
                 std::chrono::steady_clock::time_point) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (started_) return {State::failed, std::make_error_code(std::errc::invalid_argument)};
      started_ = true;
      if (cancelRequested_) return {State::cancelled, {}};
    }
    // The socket is made and bound here; no other thread sees the acceptor before the queue is
    // set below, and cancel() before that finds no queue.
    std::error_code ec = openAndListen(queue);
    bool cancelled = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled = cancelRequested_;
      if (!ec && !cancelled) queue_ = queue;
    }
    if (ec || cancelled) {
      std::error_code ignored;
      acceptor_->close(ignored);
      if (ec) return {State::failed, ec};
      return {State::cancelled, {}};
    }
    // The accept loop starts on the queue before this returns, as start() would have it by the
    // time it reports `ready`: the queue's first work is done while the creator still waits.
    auto self = shared_from_this();
    queue->sync([self] {
      if (self->cancelled_) return;
      self->report(State::ready, {});
      self->beginAccepting();
    });
    return {State::ready, {}};
  }

  void cancel() override {
    std::shared_ptr<DispatchQueue> queue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cancelRequested_) return;
      cancelRequested_ = true;
      queue = queue_;
    }
    if (!queue) return;
    // Synchronous, so that once cancel() returns the port refuses connections.
    auto self = shared_from_this();
    queue->sync([self] { self->cancelNow(); });
  }

  std::optional<std::uint16_t> port() const override {
    std::uint16_t p = port_.load();
    if (p == 0) return std::nullopt;
    return p;
  }

 private:
  void report(State state, std::error_code ec) {
    StateHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handler = stateHandler_;
    }
    if (handler) handler(state, ec);
  }

  void startNow() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cancelRequested_) return;
    }
    if (std::error_code ec = openAndListen(queue_)) {
      std::error_code ignored;
      acceptor_->close(ignored);
      failed_ = true;
      report(State::failed, ec);
      return;
    }
    report(State::ready, {});
    beginAccepting();
  }

  // Makes the socket on `queue`'s context, binds it to a port the system chooses and listens;
  // the port is known after. On the thread that starts the listener, before any accepting.
  std::error_code openAndListen(const std::shared_ptr<DispatchQueue>& queue) {
    acceptor_.emplace(queue->context());
    std::error_code ec;
    asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor_->open(endpoint.protocol(), ec);
    if (!ec) {
      // Accepted sockets inherit these options from the listening one, which spares two system
      // calls on every connection.
      int on = 1;
      int lowWater = kNotSentLowWater;
      int fd = acceptor_->native_handle();
      // Not inherited by programs the process starts: a child must not keep the port open.
      if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
          ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater) != 0) {
        ec = std::error_code(errno, std::system_category());
      }
    }
    if (!ec) acceptor_->non_blocking(true, ec);  // accept4 below must not wait
    if (!ec) acceptor_->bind(endpoint, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      auto local = acceptor_->local_endpoint(ec);
      if (!ec) port_ = local.port();
    }
    return ec;
  }

  // The accept loop, on the queue once listening.
  void beginAccepting() {
    deadlines_ = std::make_shared<DeadlineWheel>(queue_);
    // Connections may be pending already: the first readiness change may have passed.
    acceptPending();
  }

  // Waits until a connection is pending; only once the backlog has been seen empty, since the
  // listening socket reports a change of readiness, not readiness that lasts.
  void waitForConnections() {
    acceptor_->async_wait(asio::socket_base::wait_read,
                          [self = shared_from_this()](std::error_code ec) {
                            if (self->cancelled_ || ec == asio::error::operation_aborted) return;
                            self->acceptPending();
                          });
  }

  // Takes every pending connection, kAcceptBatch at a time with the queue's other work between.
  // accept4 makes each socket non-blocking and not inherited by programs the process starts, in
  // the one call, and reports the peer's address.
  void acceptPending() {
    for (int taken = 0; taken < kAcceptBatch; ++taken) {
      if (cancelled_) return;
      sockaddr_in peer{};
      socklen_t peerLength = sizeof peer;
      const int fd = ::accept4(acceptor_->native_handle(), reinterpret_cast<sockaddr*>(&peer),
                               &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        backOff_ = std::chrono::milliseconds(5);
        offer(UniqueFd(fd), ntohs(peer.sin_port));
        continue;
      }
      switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
          waitForConnections();
          return;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors (or kernel memory): make room by closing the connections that
          // have been quiet longest, and wait a little longer each time it goes on.
          shedQuietConnections();
          backOff_ = std::min(backOff_ * 2, std::chrono::milliseconds(1000));
          retryAccept(backOff_);
          return;
        case EBADF:
        case EINVAL:
        case ENOTSOCK:
          return;  // the listening socket is gone
        default:
          break;  // interrupted, or a connection reset before it was taken: the next one
      }
    }
    asio::post(queue_->context(), [self = shared_from_this()] {
      if (!self->cancelled_) self->acceptPending();
    });
  }

  // Hands the accepted socket `fd` to the new-connection handler.
  void offer(UniqueFd fd, std::uint16_t peerPort) {
    std::shared_ptr<AsioTcpConnection> connection;
    try {
      asio::ip::tcp::socket socket(queue_->context());
      std::error_code ec;
      socket.assign(asio::ip::tcp::v4(), fd.get(), ec);
      if (ec) return;
      fd.release();  // the socket's now
      connection =
          std::make_shared<AsioTcpConnection>(queue_, std::move(socket), peerPort, deadlines_);
      track(connection);
    } catch (const std::bad_alloc&) {
      // No memory for this one (it is closed with its socket, or before it had one): the
      // listener goes on.
      return;
    }
    // Shared, so that taking it for the call copies no captures.
    std::shared_ptr<const NewConnectionHandler> handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handler = connectionHandler_;
    }
    if (handler) {
      (*handler)(connection);
    } else {
      connection->cancel();
    }
  }

  void retryAccept(std::chrono::milliseconds after) {
    auto timer = std::make_shared<asio::steady_timer>(queue_->context(), after);
    timer->async_wait([self = shared_from_this(), timer](std::error_code) {
      if (!self->cancelled_) self->acceptPending();
    });
  }

  // Keeps a weak list of the connections accepted, for shedding; ended ones leave it.
  void track(const std::shared_ptr<AsioTcpConnection>& connection) {
    if (accepted_.size() >= 2 * liveAtLastSweep_ + 64) {
      std::erase_if(accepted_, [](const std::weak_ptr<AsioTcpConnection>& w) {
        auto c = w.lock();
        return !c || c->isCancelled();
      });
      liveAtLastSweep_ = accepted_.size();
    }
    accepted_.push_back(connection);
  }

  void shedQuietConnections() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<AsioTcpConnection>> quiet;
    for (auto& weak : accepted_) {
      auto c = weak.lock();
      if (c && !c->isCancelled() && now - c->lastActivity() >= kShedQuietMinimum)
        quiet.push_back(std::move(c));
    }
    if (quiet.empty()) return;
    std::sort(quiet.begin(), quiet.end(),
              [](const auto& a, const auto& b) { return a->lastActivity() < b->lastActivity(); });
    const std::size_t shed = std::max<std::size_t>(1, quiet.size() / 4);
    for (std::size_t i = 0; i < shed; ++i) quiet[i]->cancelOnQueue();
  }

  void cancelNow() {
    if (cancelled_) return;
    cancelled_ = true;
    if (acceptor_) {
      std::error_code ec;
      acceptor_->close(ec);
    }
    report(State::cancelled, {});
    std::lock_guard<std::mutex> lock(mutex_);
    stateHandler_ = nullptr;
    connectionHandler_ = nullptr;
  }

  mutable std::mutex mutex_;
  StateHandler stateHandler_;
  std::shared_ptr<const NewConnectionHandler> connectionHandler_;
  std::shared_ptr<DispatchQueue> queue_;
  bool started_ = false;
  bool cancelRequested_ = false;
  std::atomic<std::uint16_t> port_{0};
  // Queue-thread state.
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<DeadlineWheel> deadlines_;  // shared with the connections it accepted
  asio::ip::tcp::endpoint peer_;              // filled in by each accept
  bool cancelled_ = false;
  bool failed_ = false;
  std::chrono::milliseconds backOff_{5};
  std::vector<std::weak_ptr<AsioTcpConnection>> accepted_;
  std::size_t liveAtLastSweep_ = 0;
};

}  // namespace

std::shared_ptr<TcpListener> TcpListener::loopback() {
  return std::make_shared<AsioTcpListener>();
}

ScriptedTcpListener::ScriptedTcpListener(std::vector<Step> script,
                                         std::optional<std::uint16_t> readyPort)
    : script_(std::move(script)), readyPort_(readyPort) {}

void ScriptedTcpListener::setStateHandler(StateHandler handler) {
  stateHandler_ = std::move(handler);
}
void ScriptedTcpListener::setNewConnectionHandler(NewConnectionHandler) {}

void ScriptedTcpListener::start(std::shared_ptr<DispatchQueue> queue) {
  queue_ = queue;
  for (const Step& step : script_) {
    queue->async([handler = stateHandler_, step] {
      if (handler) handler(step.state, step.error);
    });
  }
}

TcpListener::Outcome ScriptedTcpListener::listen(std::shared_ptr<DispatchQueue> queue,
                                                 std::chrono::steady_clock::time_point deadline) {
  start(queue);
  for (const Step& step : script_) {
    if (step.state != State::setup && step.state != State::waiting) return {step.state, step.error};
  }
  // A listener that never gets to listen: it says so when the caller stops waiting.
  std::this_thread::sleep_until(deadline);
  return {State::waiting, {}};
}

void ScriptedTcpListener::cancel() {
  if (!queue_) return;
  queue_->async([handler = stateHandler_] {
    if (handler) handler(State::cancelled, {});
  });
}

}  // namespace platform
