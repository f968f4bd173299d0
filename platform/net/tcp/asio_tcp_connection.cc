#include "platform/net/tcp/asio_tcp_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <csignal>
#include <ctime>

#include <algorithm>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <vector>

namespace platform {

namespace {
// The most that one sendfile() is asked to move. While a call runs the socket is this thread's,
// and the reader's acknowledgements wait for it: each one then sends more of the span from here
// (on loopback, with the reader's receiving too). Between calls they send it from the reader's
// side. A larger span goes in pieces with the queue's other work between them (8 MiB answers
// cost this process about a fifth less CPU time than in one call).
constexpr std::size_t kSendFilePiece = 2 << 20;
// The most byte items that one gathered write takes.
constexpr std::size_t kMaxGather = 64;
// The most that receive() reads at once before it has a buffer of its own (a request head
// fits).
constexpr std::size_t kDirectReceive = 16384;

// sendfile() has no flag that keeps a write to a peer that has gone from raising SIGPIPE, whose
// default action ends the whole process: a thread that calls it keeps SIGPIPE blocked, and one
// that such a write raised is taken off the pending signals again (the write itself fails with
// EPIPE, which ends the span like any other error).
void blockBrokenPipeSignalOnThisThread() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  blocked = true;
}

void discardBrokenPipeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec none{0, 0};
  while (sigtimedwait(&set, nullptr, &none) == SIGPIPE) {
  }
}
}  // namespace

template <class F>
void AsioTcpConnection::onQueue(F&& f) {
  asio::dispatch(queue_->context(), std::forward<F>(f));
}

AsioTcpConnection::AsioTcpConnection(std::shared_ptr<DispatchQueue> queue,
                                     asio::ip::tcp::socket socket, std::uint16_t remotePort,
                                     std::shared_ptr<DeadlineWheel> deadlines)
    : queue_(std::move(queue)),
      socket_(std::move(socket)),
      remotePort_(remotePort),
      deadlines_(std::move(deadlines)) {
  // No delay and the unsent-bytes bound come from the listening socket (see startNow), and
  // accept4 made the socket non-blocking.
}

void AsioTcpConnection::setStateHandler(StateHandler handler) {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  stateHandler_ = std::move(handler);
}

void AsioTcpConnection::start(std::shared_ptr<DispatchQueue> /*queue*/) {
  // An accepted connection is bound to its listener's queue already.
  onQueue([self = shared_from_this()] {
    if (self->cancelled_ || self->started_) return;
    self->started_ = true;
    self->report(State::ready, {});
  });
}

void AsioTcpConnection::receive(std::size_t minimumBytes, std::size_t maximumBytes,
                                ReceiveCompletion completion) {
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
    std::size_t got = 0;
    std::shared_ptr<ReceiveBuffer> buffer;
    if (!self->inReadCompletion_) {
      // Mostly the bytes are there already (a request follows its connection at once): read
      // them here and answer now, rather than through the reactor's queue of completions. Not
      // from within such a completion, so that a peer that keeps sending cannot deepen the stack.
      // Into this frame's storage (left uninitialised: only the bytes read are looked at); a
      // buffer of the reader's own is made only when the read has to wait.
      char direct[kDirectReceive];
      ssize_t n;
      do {
        n = ::recv(self->socket_.native_handle(), direct, std::min(maximumBytes, sizeof direct), 0);
      } while (n < 0 && errno == EINTR);
      if (n > 0) {
        got = static_cast<std::size_t>(n);
        self->moved();
        if (got >= minimumBytes) {
          self->inReadCompletion_ = true;
          completion(std::string(direct, got), false, {});
          self->inReadCompletion_ = false;
          return;
        }
        buffer = std::make_shared<ReceiveBuffer>(maximumBytes);
        std::memcpy(buffer->bytes.get(), direct, got);
      } else if (n == 0) {
        self->peerFinished_ = true;
        self->inReadCompletion_ = true;
        completion(std::nullopt, true, {});
        self->inReadCompletion_ = false;
        return;
      }
      // Nothing yet, or an error: the reactor's read waits for bytes, or reports it.
    }
    if (!buffer) buffer = std::make_shared<ReceiveBuffer>(maximumBytes);
    self->readSome(std::move(buffer), got, minimumBytes, std::move(completion));
  });
}

bool AsioTcpConnection::sentDirectly(std::string_view data, bool isFinal, std::size_t& taken,
                                     SendCompletion& completion) {
  taken = 0;
  if (isFinal || data.empty() || queue_->context().get_executor().running_in_this_thread()) {
    return false;
  }
  auto written = writeDirect(data);
  if (!written) {
    // Closed: the failure completes here, with nothing queued for a connection that has ended
    // (a queued send would keep it, and its queue, alive in the queue's own work).
    if (completion) completion(std::make_error_code(std::errc::broken_pipe));
    return true;
  }
  taken = *written;
  if (taken < data.size()) return false;
  if (completion) completion({});
  return true;
}

void AsioTcpConnection::send(std::string_view data, bool isFinal, SendCompletion completion) {
  std::size_t taken = 0;
  if (sentDirectly(data, isFinal, taken, completion)) return;
  queueBytes(std::string(data.substr(taken)), isFinal, std::move(completion));
}

void AsioTcpConnection::send(std::string data, bool isFinal, SendCompletion completion) {
  std::size_t taken = 0;
  if (sentDirectly(data, isFinal, taken, completion)) return;
  if (taken > 0) data.erase(0, taken);
  queueBytes(std::move(data), isFinal, std::move(completion));
}

std::optional<std::size_t> AsioTcpConnection::writeDirect(std::string_view data) {
  std::lock_guard<std::mutex> lock(directMutex_);
  if (!directOpen_) return std::nullopt;
  if (queuedItems_.load() != 0) return 0;  // bytes before these wait: they go in order
  // One write: what the socket cannot take now waits in the queue for room, and goes out in one
  // large write then, rather than in small ones as the reader frees room piece by piece.
  std::size_t taken = 0;
  for (;;) {
    ssize_t n =
        ::send(socket_.native_handle(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // Full, or failed: the rest goes through the queue, which reports the error.
    if (n > 0) taken = static_cast<std::size_t>(n);
    break;
  }
  if (taken > 0) directActivity_ = std::chrono::steady_clock::now().time_since_epoch().count();
  return taken;
}

void AsioTcpConnection::queueBytes(std::string data, bool isFinal, SendCompletion completion) {
  {
    std::lock_guard<std::mutex> lock(directMutex_);
    ++queuedItems_;
  }
  pendingBytes_ += data.size();
  SendItem item;
  item.data = std::move(data);
  item.isFinal = isFinal;
  item.completion = std::move(completion);
  enqueue(std::move(item));
}

void AsioTcpConnection::sendFile(std::string head, std::shared_ptr<const UniqueFd> file,
                                 std::uint64_t offset, std::uint64_t length, bool isFinal,
                                 SendCompletion completion) {
  {
    std::lock_guard<std::mutex> lock(directMutex_);
    ++queuedItems_;
  }
  SendItem item;
  pendingBytes_ += head.size() + length;
  item.data = std::move(head);
  item.file = std::move(file);
  item.offset = offset;
  item.remaining = length;
  item.isFinal = isFinal;
  item.completion = std::move(completion);
  item.isFile = true;
  if (!item.file || !*item.file)
    item.openError = std::make_error_code(std::errc::bad_file_descriptor);
  enqueue(std::move(item));
}

std::chrono::steady_clock::time_point AsioTcpConnection::lastActivity() const {
  const std::chrono::steady_clock::time_point direct{
      std::chrono::steady_clock::duration(directActivity_.load())};
  return std::max(lastActivity_, direct);
}

void AsioTcpConnection::expectNothingMore() {
  onQueue([self = shared_from_this()] { self->nothingMore_ = true; });
}

void AsioTcpConnection::cancel() {
  onQueue([self = shared_from_this()] { self->cancelNow(); });
}

void AsioTcpConnection::setDeadline(std::chrono::milliseconds after) {
  onQueue([self = shared_from_this(), after] {
    if (self->cancelled_) return;
    if (after.count() <= 0) {
      self->deadlineDue_ = std::chrono::steady_clock::time_point::max();
      return;
    }
    self->deadlineDue_ = std::chrono::steady_clock::now() + after;
    if (!self->deadlineWatched_) {
      self->deadlineWatched_ = true;
      self->deadlines_->watch(self->weak_from_this());
    }
  });
}

bool AsioTcpConnection::checkDeadline(std::chrono::steady_clock::time_point now) {
  const auto none = std::chrono::steady_clock::time_point::max();
  if (!cancelled_ && deadlineDue_ != none && now >= deadlineDue_) cancelNow();
  deadlineWatched_ = !cancelled_ && deadlineDue_ != none;
  return deadlineWatched_;
}

void AsioTcpConnection::setSendIdleTimeout(std::chrono::milliseconds timeout) {
  onQueue([self = shared_from_this(), timeout] {
    self->sendIdleTimeout_ = timeout;
    self->armSendIdle();
  });
}

// Watches a send that waits: a peer that takes nothing for sendIdleTimeout_ loses the
// connection. The timer holds the connection weakly.
void AsioTcpConnection::armSendIdle() {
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
void AsioTcpConnection::sendProgress() {
  lastSendProgress_ = std::chrono::steady_clock::now();
  lastActivity_ = lastSendProgress_;
}

void AsioTcpConnection::report(State state, std::error_code error) {
  StateHandler handler;
  {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    // The last report takes the handler with it; the others call a copy.
    if (state == State::cancelled) {
      handler = std::move(stateHandler_);
      stateHandler_ = nullptr;
    } else {
      handler = stateHandler_;
    }
  }
  if (handler) handler(state, error);
}

void AsioTcpConnection::readSome(std::shared_ptr<ReceiveBuffer> buffer, std::size_t got,
                                 std::size_t minimumBytes, ReceiveCompletion completion) {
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

void AsioTcpConnection::enqueue(SendItem item) {
  onQueue([self = shared_from_this(), item = std::move(item)]() mutable {
    if (self->cancelled_ || self->writeClosed_) {
      self->finishItem(item, std::make_error_code(self->cancelled_ ? std::errc::operation_canceled
                                                                   : std::errc::broken_pipe));
      return;
    }
    if (self->sends_.empty()) self->lastSendProgress_ = std::chrono::steady_clock::now();
    self->sends_.push_back(std::move(item));
    if (!self->writing_) self->writeNext();
    // Watched only when something is left waiting: a file span that the socket took at once
    // needs no timer (nor the system call that setting one costs).
    self->armSendIdle();
  });
}

void AsioTcpConnection::finishItem(SendItem& item, std::error_code ec) {
  pendingBytes_ -= item.data.size() - item.written + (item.isFile ? item.remaining : 0);
  --queuedItems_;
  item.file.reset();
  auto completion = std::move(item.completion);
  if (completion) completion(ec);
}

// Completes the front item and moves on to the next.
void AsioTcpConnection::frontDone(std::error_code ec) {
  SendItem item = std::move(sends_.front());
  sends_.pop_front();
  writing_ = false;
  const bool ending = !ec && item.isFinal;
  // What follows a span goes out as it is queued.
  if (item.corked && !ending) setCork(false);
  // Later sends fail from here on; the end of the stream itself waits for the completion, which
  // mostly closes the connection, and closing sends it (on the last segment of a corked span)
  // without a call of its own.
  if (ending) writeClosed_ = true;
  finishItem(item, ec);
  if (ending && !cancelled_) {
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  moveOn();
}

void AsioTcpConnection::setCork(bool on) {
  int value = on ? 1 : 0;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// After a final item: the peer reads the end of the stream, and later sends fail.
void AsioTcpConnection::closeWriteSide() {
  {
    std::lock_guard<std::mutex> lock(directMutex_);
    directOpen_ = false;
  }
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  writeClosed_ = true;
}

// After completions have run: writes what is queued next, or fails it once writing has ended.
void AsioTcpConnection::moveOn() {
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
void AsioTcpConnection::written(std::error_code ec, std::size_t n, std::size_t count) {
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

void AsioTcpConnection::failAllSends(std::error_code ec) {
  while (!sends_.empty()) {
    SendItem item = std::move(sends_.front());
    sends_.pop_front();
    finishItem(item, ec);
  }
}

void AsioTcpConnection::writeNext() {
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
  // take more. The socket is corked for the span, so that the head shares the first segment with
  // the file's bytes and, for a final span, the end of the stream rides on the last one: on
  // loopback every segment costs this thread the peer's receive work too.
  if (!item.corked) {
    item.corked = true;
    setCork(true);
  }
  while (item.written < item.data.size()) {
    ssize_t n = ::send(socket_.native_handle(), item.data.data() + item.written,
                       item.data.size() - item.written, MSG_NOSIGNAL);
    if (n >= 0) {
      sendProgress();
      item.written += static_cast<std::size_t>(n);
      pendingBytes_ -= static_cast<std::size_t>(n);
    } else if (fileWriteStopped(errno)) {
      return;
    }
  }
  if (item.remaining > 0) blockBrokenPipeSignalOnThisThread();
  while (item.remaining > 0) {
    off_t off = static_cast<off_t>(item.offset);
    // The socket takes what it can of the piece, mostly all of it at once.
    std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(item.remaining, kSendFilePiece));
    ssize_t n = ::sendfile(socket_.native_handle(), item.file->get(), &off, piece);
    if (n > 0) {
      sendProgress();
      item.offset += static_cast<std::uint64_t>(n);
      item.remaining -= static_cast<std::uint64_t>(n);
      pendingBytes_ -= static_cast<std::size_t>(n);
      if (item.remaining > 0) {
        continueLater();
        return;
      }
      continue;
    }
    if (n == 0) {
      frontDone(std::make_error_code(std::errc::io_error));  // the file ended early
      return;
    }
    const int error = errno;
    if (error == EPIPE) discardBrokenPipeSignal();
    if (fileWriteStopped(error)) return;
  }
  frontDone({});
}

bool AsioTcpConnection::fileWriteStopped(int error) {
  if (error == EINTR) return false;
  if (error == EAGAIN || error == EWOULDBLOCK) {
    waitWritable();
  } else {
    frontDone(std::error_code(error, std::system_category()));
  }
  return true;
}

// Continues the front file item after the queue's other work.
void AsioTcpConnection::continueLater() {
  asio::post(queue_->context(), [self = shared_from_this()] {
    if (self->cancelled_) {
      self->frontDone(std::make_error_code(std::errc::operation_canceled));
    } else {
      self->writeNext();
    }
  });
}

// Continues the front file item once the socket can take more.
void AsioTcpConnection::waitWritable() {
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

void AsioTcpConnection::cancelNow() {
  if (cancelled_) return;
  cancelled_ = true;
  if (sendIdle_) sendIdle_->cancel();
  std::error_code ec;
  if (socket_.is_open()) {
    // Read what the peer sent and nobody asked for, so that closing sends a FIN and not a
    // reset that could discard the answer before the peer has read it (unless the peer said all
    // it had to say).
    char scratch[4096];
    for (int i = 0; i < 16 && !nothingMore_; ++i) {
      std::size_t n = socket_.read_some(asio::buffer(scratch), ec);
      if (ec || n == 0) break;
    }
    // After a final send the write side is shut already, or closing shuts it. A direct write on
    // another thread is done before the descriptor goes.
    std::lock_guard<std::mutex> lock(directMutex_);
    directOpen_ = false;
    if (!writeClosed_) socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
  if (!writing_) failAllSends(std::make_error_code(std::errc::operation_canceled));
  report(State::cancelled, {});
  std::lock_guard<std::mutex> lock(handlerMutex_);
  stateHandler_ = nullptr;
}

}  // namespace platform
