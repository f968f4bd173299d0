// The TcpConnection of the real listener (tcp_listener.cc): one accepted socket driven by Asio on
// the listener's serial queue. Private to platform/net/tcp.
//
// Threads: the TcpConnection members may be called from any thread and carry their work onto
// the queue, except that a send() off the queue with nothing queued before it writes on the
// calling thread under directMutex_ (the queue closes the socket under the same lock); the members
// for the listener (lastActivity, isCancelled, cancelOnQueue) and every private member run on the
// queue's thread.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/net/tcp/deadline_wheel.h"
#include "platform/net/tcp/tcp_connection.h"

namespace platform {

// A socket that accept4 made, non-blocking and close-on-exec, which no other descriptor shares.
// Asio counts a socket it is handed as possibly duplicated: it would make it non-blocking again
// (an ioctl) and remove it from the reactor's epoll set before closing it (an epoll_ctl), where
// closing the only descriptor does that. This tells the socket's state what is true of it.
class AcceptedSocket : public asio::ip::tcp::socket {
 public:
  explicit AcceptedSocket(asio::ip::tcp::socket&& socket)
      : asio::ip::tcp::socket(std::move(socket)) {
    namespace ops = asio::detail::socket_ops;
    auto& state = impl_.get_implementation().state_;
    state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::non_blocking);
  }
};

class AsioTcpConnection final : public TcpConnection,
                                public std::enable_shared_from_this<AsioTcpConnection> {
 public:
  // `socket` comes from accept4 (non-blocking, not shared); `deadlines` watches the deadline of
  // setDeadline(); it belongs to the same queue.
  AsioTcpConnection(std::shared_ptr<DispatchQueue> queue, asio::ip::tcp::socket socket,
                    std::uint16_t remotePort, std::shared_ptr<DeadlineWheel> deadlines);

  void setStateHandler(StateHandler handler) override;
  void start(std::shared_ptr<DispatchQueue> queue) override;
  void receive(std::size_t minimumBytes, std::size_t maximumBytes,
               ReceiveCompletion completion) override;
  void send(std::string_view data, bool isFinal, SendCompletion completion) override;
  void send(std::string data, bool isFinal, SendCompletion completion) override;
  using TcpConnection::sendFile;
  void sendFile(std::string head, std::shared_ptr<const UniqueFd> file, std::uint64_t offset,
                std::uint64_t length, bool isFinal, SendCompletion completion) override;
  void cancel() override;
  void expectNothingMore() override;
  void setDeadline(std::chrono::milliseconds after) override;
  void setSendIdleTimeout(std::chrono::milliseconds timeout) override;
  std::size_t pendingSendBytes() const override { return pendingBytes_.load(); }
  std::uint16_t remotePort() const override { return remotePort_; }

  // For the listener, on the queue: when a byte last moved either way, and whether it has ended.
  std::chrono::steady_clock::time_point lastActivity() const;
  bool isCancelled() const { return cancelled_; }
  void cancelOnQueue() { cancelNow(); }
  // For the deadline wheel, on the queue: closes the connection when its deadline has passed by
  // `now`; false once there is nothing more to watch (no deadline, or closed).
  bool checkDeadline(std::chrono::steady_clock::time_point now);

 private:
  struct SendItem {
    std::string data;  // the bytes, or a file's head
    std::size_t written = 0;
    bool isFile = false;
    std::shared_ptr<const UniqueFd> file;
    std::error_code openError;
    std::uint64_t offset = 0;
    std::uint64_t remaining = 0;
    bool corked = false;  // the socket holds back partial segments while this span goes out
    bool isFinal = false;
    SendCompletion completion;
  };

  struct ReceiveBuffer {
    explicit ReceiveBuffer(std::size_t n)
        : bytes(std::make_unique_for_overwrite<char[]>(n)), size(n) {}
    std::unique_ptr<char[]> bytes;
    std::size_t size;
  };

  template <class F>
  void onQueue(F&& f);

  // Bytes moved (or the connection began): restarts the quiet time.
  void moved() { lastActivity_ = std::chrono::steady_clock::now(); }
  void sendProgress();
  void armSendIdle();
  void report(State state, std::error_code error);
  void readSome(std::shared_ptr<ReceiveBuffer> buffer, std::size_t got, std::size_t minimumBytes,
                ReceiveCompletion completion);
  void enqueue(SendItem item);
  // The part of send() off the queue: true when the send is done (written whole, or failed on a
  // closed connection; the completion has run), else the bytes to queue start at `taken`.
  bool sentDirectly(std::string_view data, bool isFinal, std::size_t& taken,
                    SendCompletion& completion);
  // A send off the queue while nothing is queued: writes what the socket takes at once; the
  // bytes taken, or nullopt when the connection is closed for writing (nothing was written).
  std::optional<std::size_t> writeDirect(std::string_view data);
  void queueBytes(std::string data, bool isFinal, SendCompletion completion);
  void finishItem(SendItem& item, std::error_code ec);
  void frontDone(std::error_code ec);
  void closeWriteSide();
  void setCork(bool on);
  void moveOn();
  void written(std::error_code ec, std::size_t n, std::size_t count);
  void failAllSends(std::error_code ec);
  void writeNext();
  // After a write of the front file item failed with `error`: false to try again (interrupted);
  // otherwise waits until the socket takes more, or ends the item with the error.
  bool fileWriteStopped(int error);
  void waitWritable();
  void continueLater();
  void cancelNow();

  std::shared_ptr<DispatchQueue> queue_;
  AcceptedSocket socket_;
  const std::uint16_t remotePort_;
  std::mutex handlerMutex_;
  StateHandler stateHandler_;
  // Queue-thread state.
  bool started_ = false;
  bool cancelled_ = false;
  bool peerFinished_ = false;
  bool writing_ = false;
  bool writeClosed_ = false;
  bool inReadCompletion_ = false;  // a completion of a read made in receive() runs
  bool nothingMore_ = false;       // the peer sends nothing more (expectNothingMore)
  std::deque<SendItem> sends_;
  std::chrono::steady_clock::time_point lastActivity_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastSendProgress_ = lastActivity_;
  std::chrono::milliseconds sendIdleTimeout_{0};
  bool sendIdleArmed_ = false;
  const std::shared_ptr<DeadlineWheel> deadlines_;
  std::chrono::steady_clock::time_point deadlineDue_ = std::chrono::steady_clock::time_point::max();
  bool deadlineWatched_ = false;
  std::optional<asio::steady_timer> sendIdle_;
  std::atomic<std::size_t> pendingBytes_{0};
  // Items given to send() or sendFile() and not yet completed; changed from 0 under
  // directMutex_, so that a direct write never runs beside a queued one.
  std::atomic<std::size_t> queuedItems_{0};
  std::mutex directMutex_;
  bool directOpen_ = true;  // (directMutex_) the socket is open and its write side too
  // When a direct write last wrote (steady clock ticks): activity the queue does not see.
  std::atomic<std::chrono::steady_clock::rep> directActivity_{0};
};

}  // namespace platform
