#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <asio/dispatch.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net/tcp/tcp_listener.h"

namespace platform {

std::shared_ptr<DispatchQueue> makeSharedQueue(std::string label) {
  return std::shared_ptr<DispatchQueue>(new DispatchQueue(std::move(label)), [](DispatchQueue* q) {
    if (q->isCurrent()) {
      try {
        std::thread([q] { delete q; }).detach();
      } catch (const std::system_error&) {
        // No thread to spare: the queue is kept rather than the process ended.
      }
    } else {
      delete q;
    }
  });
}

namespace {

// The most that one sendfile() moves on Linux.
constexpr std::size_t kSendFileMax = 0x7ffff000;
// Bytes a socket may hold that it has not yet put on the wire. The kernel sizes each send buffer
// itself, and this bounds what a reader that stops reading leaves queued in it, whatever the
// system's ceiling for send buffers is. 4 MiB is the kernel's default ceiling: a socket that
// takes a whole segment in one sendfile() leaves the sending to the reader's acknowledgements,
// while a smaller bound makes this thread write again and again, and put every piece on the
// loopback wire on its own time (with 128 KiB, a 1 MiB answer cost this process about half as
// much CPU time again, and a 1 MiB bound cost 8 MiB answers as much).
constexpr int kNotSentLowWater = 4 << 20;
constexpr std::size_t kMaxGather = 64;

class AsioTcpConnection final : public TcpConnection,
                                public std::enable_shared_from_this<AsioTcpConnection> {
 public:
  AsioTcpConnection(std::shared_ptr<DispatchQueue> queue, asio::ip::tcp::socket socket,
                    std::uint16_t remotePort)
      : queue_(std::move(queue)), socket_(std::move(socket)), remotePort_(remotePort) {
    // No delay and the unsent-bytes bound come from the listening socket (see startNow).
    std::error_code ec;
    socket_.non_blocking(true, ec);
  }

  void setStateHandler(StateHandler handler) override {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    stateHandler_ = std::move(handler);
  }

  void start(std::shared_ptr<DispatchQueue> /*queue*/) override {
    // An accepted connection is bound to its listener's queue already.
    onQueue([self = shared_from_this()] {
      if (self->cancelled_ || self->started_) return;
      self->started_ = true;
      self->report(State::ready, {});
    });
  }

  void receive(std::size_t minimumBytes, std::size_t maximumBytes,
               ReceiveCompletion completion) override {
    if (maximumBytes == 0) maximumBytes = 1;
    minimumBytes = std::max<std::size_t>(1, std::min(minimumBytes, maximumBytes));
    onQueue([self = shared_from_this(), minimumBytes, maximumBytes,
             completion = std::move(completion)]() mutable {
      if (self->cancelled_) {
        completion(std::nullopt, false, std::make_error_code(std::errc::operation_canceled));
        return;
      }
      if (self->peerFinished_) {
        completion(std::nullopt, true, {});
        return;
      }
      // Left uninitialised: only the bytes read are ever looked at.
      auto buffer = std::make_shared<ReceiveBuffer>(maximumBytes);
      self->readSome(std::move(buffer), 0, minimumBytes, std::move(completion));
    });
  }

  void send(std::string data, bool isFinal, SendCompletion completion) override {
    pendingBytes_ += data.size();
    SendItem item;
    item.data = std::move(data);
    item.isFinal = isFinal;
    item.completion = std::move(completion);
    enqueue(std::move(item));
  }

  void sendFile(std::string head, UniqueFd file, std::uint64_t offset, std::uint64_t length,
                bool isFinal, SendCompletion completion) override {
    SendItem item;
    pendingBytes_ += head.size() + length;
    item.data = std::move(head);
    item.file = std::move(file);
    item.offset = offset;
    item.remaining = length;
    item.isFinal = isFinal;
    item.completion = std::move(completion);
    item.isFile = true;
    if (!item.file) item.openError = std::make_error_code(std::errc::bad_file_descriptor);
    enqueue(std::move(item));
  }

  void cancel() override {
    onQueue([self = shared_from_this()] { self->cancelNow(); });
  }

  void setDeadline(std::chrono::milliseconds after) override {
    onQueue([self = shared_from_this(), after] {
      if (self->cancelled_) return;
      if (!self->deadline_) self->deadline_.emplace(self->queue_->context());
      self->deadline_->cancel();
      if (after.count() <= 0) return;
      self->deadline_->expires_after(after);
      self->deadline_->async_wait([weak = self->weak_from_this()](std::error_code ec) {
        auto self = weak.lock();
        if (!ec && self) self->cancelNow();
      });
    });
  }

  void setSendIdleTimeout(std::chrono::milliseconds timeout) override {
    onQueue([self = shared_from_this(), timeout] {
      self->sendIdleTimeout_ = timeout;
      self->armSendIdle();
    });
  }

  std::size_t pendingSendBytes() const override { return pendingBytes_.load(); }
  std::uint16_t remotePort() const override { return remotePort_; }

  // For the listener, on the queue: when a byte last moved either way, and whether it has ended.
  std::chrono::steady_clock::time_point lastActivity() const { return lastActivity_; }
  bool isCancelled() const { return cancelled_; }
  void cancelOnQueue() { cancelNow(); }

 private:
  // Bytes moved (or the connection began): restarts the quiet time.
  void moved() { lastActivity_ = std::chrono::steady_clock::now(); }

  // Watches a send that waits: a peer that takes nothing for sendIdleTimeout_ loses the
  // connection. The timer holds the connection weakly.
  void armSendIdle() {
    if (cancelled_ || sendIdleTimeout_.count() <= 0 || sends_.empty() || sendIdleArmed_) return;
    if (!sendIdle_) sendIdle_.emplace(queue_->context());
    sendIdleArmed_ = true;
    sendIdle_->expires_at(lastSendProgress_ + sendIdleTimeout_);
    sendIdle_->async_wait([weak = weak_from_this()](std::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->sendIdleArmed_ = false;
      if (ec || self->cancelled_ || self->sends_.empty()) return;
      if (std::chrono::steady_clock::now() - self->lastSendProgress_ >= self->sendIdleTimeout_) {
        // Closed with a reset: a FIN would wait behind the unread bytes for as long as the peer
        // keeps its window shut, and the socket would stay.
        std::error_code ignored;
        self->socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        self->cancelNow();
        return;
      }
      self->armSendIdle();
    });
  }
  void sendProgress() {
    lastSendProgress_ = std::chrono::steady_clock::now();
    lastActivity_ = lastSendProgress_;
  }

  struct SendItem {
    std::string data;  // the bytes, or a file's head
    std::size_t written = 0;
    bool isFile = false;
    UniqueFd file;
    std::error_code openError;
    std::uint64_t offset = 0;
    std::uint64_t remaining = 0;
    bool isFinal = false;
    SendCompletion completion;
  };

  template <class F>
  void onQueue(F&& f) {
    asio::dispatch(queue_->context(), std::forward<F>(f));
  }

  void report(State state, std::error_code error) {
    StateHandler handler;
    {
      std::lock_guard<std::mutex> lock(handlerMutex_);
      handler = stateHandler_;
    }
    if (handler) handler(state, error);
  }

  struct ReceiveBuffer {
    explicit ReceiveBuffer(std::size_t n)
        : bytes(std::make_unique_for_overwrite<char[]>(n)), size(n) {}
    std::unique_ptr<char[]> bytes;
    std::size_t size;
  };

  void readSome(std::shared_ptr<ReceiveBuffer> buffer, std::size_t got, std::size_t minimumBytes,
                ReceiveCompletion completion) {
    socket_.async_read_some(
        asio::buffer(buffer->bytes.get() + got, buffer->size - got),
        [self = shared_from_this(), buffer, got, minimumBytes, completion = std::move(completion)](
            std::error_code ec, std::size_t n) mutable {
          got += n;
          if (n > 0) self->moved();
          auto data = [&]() -> std::optional<std::string> {
            if (got == 0) return std::nullopt;
            return std::string(buffer->bytes.get(), got);
          };
          if (ec == asio::error::eof) {
            self->peerFinished_ = true;
            completion(data(), true, {});
            return;
          }
          if (ec) {
            if (ec == asio::error::operation_aborted) {
              ec = std::make_error_code(std::errc::operation_canceled);
            }
            completion(data(), false, ec);
            return;
          }
          if (got >= minimumBytes || self->cancelled_) {
            completion(data(), false, {});
            return;
          }
          self->readSome(std::move(buffer), got, minimumBytes, std::move(completion));
        });
  }

  void enqueue(SendItem item) {
    auto boxed = std::make_shared<SendItem>(std::move(item));
    onQueue([self = shared_from_this(), boxed] {
      if (self->cancelled_ || self->writeClosed_) {
        self->finishItem(*boxed,
                         std::make_error_code(self->cancelled_ ? std::errc::operation_canceled
                                                               : std::errc::broken_pipe));
        return;
      }
      if (self->sends_.empty()) self->lastSendProgress_ = std::chrono::steady_clock::now();
      self->sends_.push_back(std::move(*boxed));
      self->armSendIdle();
      if (!self->writing_) self->writeNext();
    });
  }

  void finishItem(SendItem& item, std::error_code ec) {
    pendingBytes_ -= item.data.size() - item.written + (item.isFile ? item.remaining : 0);
    item.file.reset();
    auto completion = std::move(item.completion);
    if (completion) completion(ec);
  }

  // Completes the front item and moves on to the next.
  void frontDone(std::error_code ec) {
    SendItem item = std::move(sends_.front());
    sends_.pop_front();
    writing_ = false;
    if (!ec && item.isFinal) closeWriteSide();
    finishItem(item, ec);
    moveOn();
  }

  // After a final item: the peer reads the end of the stream, and later sends fail.
  void closeWriteSide() {
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    writeClosed_ = true;
  }

  // After completions have run: writes what is queued next, or fails it once writing has ended.
  void moveOn() {
    if (cancelled_ || writeClosed_) {
      // A send queued by a completion may be in flight already: its own end fails the rest.
      if (!writing_)
        failAllSends(std::make_error_code(cancelled_ ? std::errc::operation_canceled
                                                     : std::errc::broken_pipe));
      return;
    }
    // A completion may have queued a send and started writing it already.
    if (!sends_.empty() && !writing_) writeNext();
  }

  // The end of a gathered write of the first `count` items: completes those written whole, in
  // order, and moves on.
  void written(std::error_code ec, std::size_t n, std::size_t count) {
    if (n > 0) sendProgress();
    std::vector<SendItem> done;
    bool finalDone = false;
    for (std::size_t i = 0; i < count && !sends_.empty() && !finalDone; ++i) {
      SendItem& front = sends_.front();
      std::size_t take = std::min(n, front.data.size() - front.written);
      front.written += take;
      pendingBytes_ -= take;
      n -= take;
      if (front.written < front.data.size()) break;
      finalDone = front.isFinal;
      done.push_back(std::move(front));
      sends_.pop_front();
    }
    if (ec == asio::error::operation_aborted)
      ec = std::make_error_code(std::errc::operation_canceled);
    if (finalDone && !ec) closeWriteSide();
    writing_ = false;
    for (SendItem& item : done) finishItem(item, {});
    if (ec) {
      // The item the write broke off in gets the error (unless a completion above started
      // writing it again, which then meets the same error).
      if (!writing_ && !sends_.empty()) frontDone(ec);
      return;
    }
    moveOn();
  }

  void failAllSends(std::error_code ec) {
    while (!sends_.empty()) {
      SendItem item = std::move(sends_.front());
      sends_.pop_front();
      finishItem(item, ec);
    }
  }

  void writeNext() {
    if (sends_.empty()) return;
    writing_ = true;
    SendItem& item = sends_.front();
    if (!item.isFile) {
      // Byte items queued one after another go out together, in one gathered write.
      std::vector<asio::const_buffer> buffers;
      for (SendItem& next : sends_) {
        if (next.isFile || buffers.size() == kMaxGather) break;
        buffers.emplace_back(next.data.data() + next.written, next.data.size() - next.written);
        if (next.isFinal) break;
      }
      socket_.async_write_some(
          buffers, [self = shared_from_this(), count = buffers.size()](
                       std::error_code ec, std::size_t n) { self->written(ec, n, count); });
      return;
    }
    if (item.openError) {
      frontDone(item.openError);
      return;
    }
    // A file: the head first, then the file while the socket takes it; then wait until it can
    // take more. The head is not held back to share a segment with the file's first bytes: on
    // loopback that delays the whole answer (a tenth of a millisecond at 1 MiB) to save a small
    // segment.
    while (item.written < item.data.size()) {
      ssize_t n = ::send(socket_.native_handle(), item.data.data() + item.written,
                         item.data.size() - item.written, MSG_NOSIGNAL);
      if (n >= 0) {
        sendProgress();
        item.written += static_cast<std::size_t>(n);
        pendingBytes_ -= static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitWritable();
        return;
      }
      frontDone(std::error_code(errno, std::system_category()));
      return;
    }
    while (item.remaining > 0) {
      off_t off = static_cast<off_t>(item.offset);
      // The whole rest of the span: the socket takes what it can, mostly all of it at once.
      std::size_t piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(item.remaining, kSendFileMax));
      ssize_t n = ::sendfile(socket_.native_handle(), item.file.get(), &off, piece);
      if (n > 0) {
        sendProgress();
        item.offset += static_cast<std::uint64_t>(n);
        item.remaining -= static_cast<std::uint64_t>(n);
        pendingBytes_ -= static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) {
        frontDone(std::make_error_code(std::errc::io_error));  // the file ended early
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitWritable();
        return;
      }
      frontDone(std::error_code(errno, std::system_category()));
      return;
    }
    frontDone({});
  }

  // Continues the front file item once the socket can take more.
  void waitWritable() {
    socket_.async_wait(asio::ip::tcp::socket::wait_write,
                       [self = shared_from_this()](std::error_code ec) {
                         if (ec) {
                           self->frontDone(ec == asio::error::operation_aborted
                                               ? std::make_error_code(std::errc::operation_canceled)
                                               : ec);
                         } else {
                           self->writeNext();
                         }
                       });
  }

  void cancelNow() {
    if (cancelled_) return;
    cancelled_ = true;
    if (deadline_) deadline_->cancel();
    if (sendIdle_) sendIdle_->cancel();
    std::error_code ec;
    if (socket_.is_open()) {
      // Read what the peer sent and nobody asked for, so that closing sends a FIN and not a
      // reset that could discard the answer before the peer has read it.
      char scratch[4096];
      for (int i = 0; i < 16; ++i) {
        std::size_t n = socket_.read_some(asio::buffer(scratch), ec);
        if (ec || n == 0) break;
      }
      // After a final send the write side is shut already; closing does the rest.
      if (!writeClosed_) socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      socket_.close(ec);
    }
    if (!writing_) failAllSends(std::make_error_code(std::errc::operation_canceled));
    report(State::cancelled, {});
    std::lock_guard<std::mutex> lock(handlerMutex_);
    stateHandler_ = nullptr;
  }

  std::shared_ptr<DispatchQueue> queue_;
  asio::ip::tcp::socket socket_;
  const std::uint16_t remotePort_;
  std::mutex handlerMutex_;
  StateHandler stateHandler_;
  // Queue-thread state.
  bool started_ = false;
  bool cancelled_ = false;
  bool peerFinished_ = false;
  bool writing_ = false;
  bool writeClosed_ = false;
  std::deque<SendItem> sends_;
  std::chrono::steady_clock::time_point lastActivity_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastSendProgress_ = lastActivity_;
  std::chrono::milliseconds sendIdleTimeout_{0};
  bool sendIdleArmed_ = false;
  std::optional<asio::steady_timer> deadline_;
  std::optional<asio::steady_timer> sendIdle_;
  std::atomic<std::size_t> pendingBytes_{0};
};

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
    connectionHandler_ = std::move(handler);
  }

  void start(std::shared_ptr<DispatchQueue> queue) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_) return;
      queue_ = queue;
    }
    asio::post(queue->context(), [self = shared_from_this()] { self->startNow(); });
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
    acceptor_.emplace(queue_->context());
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
    if (!ec) acceptor_->bind(endpoint, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      auto local = acceptor_->local_endpoint(ec);
      if (!ec) port_ = local.port();
    }
    if (ec) {
      acceptor_->close(ec);
      failed_ = true;
      report(State::failed, ec);
      return;
    }
    report(State::ready, {});
    acceptNext();
  }

  void acceptNext() {
    // The accept itself reports the peer's address: no separate query per connection.
    acceptor_->async_accept(
        peer_, [self = shared_from_this()](std::error_code ec, asio::ip::tcp::socket socket) {
          if (self->cancelled_ || ec == asio::error::operation_aborted) return;
          if (ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
              ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
            // Out of descriptors (or kernel memory): make room by closing the connections that
            // have been quiet longest, and wait a little longer each time it goes on.
            self->shedQuietConnections();
            self->backOff_ = std::min(self->backOff_ * 2, std::chrono::milliseconds(1000));
            self->retryAccept(self->backOff_);
            return;
          }
          if (ec) {
            // A connection reset before it was taken: go on with the next.
            self->retryAccept(std::chrono::milliseconds(0));
            return;
          }
          self->backOff_ = std::chrono::milliseconds(5);
          std::shared_ptr<AsioTcpConnection> connection;
          try {
            connection = std::make_shared<AsioTcpConnection>(self->queue_, std::move(socket),
                                                             self->peer_.port());
            self->track(connection);
          } catch (const std::bad_alloc&) {
            // No memory for this one (it is closed with its socket): the listener goes on.
            self->retryAccept(std::chrono::milliseconds(10));
            return;
          }
          NewConnectionHandler handler;
          {
            std::lock_guard<std::mutex> lock(self->mutex_);
            handler = self->connectionHandler_;
          }
          if (handler) {
            handler(connection);
          } else {
            connection->cancel();
          }
          self->acceptNext();
        });
  }

  void retryAccept(std::chrono::milliseconds after) {
    auto timer = std::make_shared<asio::steady_timer>(queue_->context(), after);
    timer->async_wait([self = shared_from_this(), timer](std::error_code) {
      if (!self->cancelled_) self->acceptNext();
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
  NewConnectionHandler connectionHandler_;
  std::shared_ptr<DispatchQueue> queue_;
  bool cancelRequested_ = false;
  std::atomic<std::uint16_t> port_{0};
  // Queue-thread state.
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  asio::ip::tcp::endpoint peer_;  // filled in by each accept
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

void ScriptedTcpListener::cancel() {
  if (!queue_) return;
  queue_->async([handler = stateHandler_] {
    if (handler) handler(State::cancelled, {});
  });
}

}  // namespace platform
