// One TCP byte stream on the loopback interface, driven from a serial queue.
//
// A connection is accepted by a TcpListener (tcp_listener.h) and bound to the listener's queue:
// every completion and state change of it runs on that queue's thread, one at a time with all
// other work of the queue. Its members may be called from any thread; calls made off the queue
// are carried onto it in the order they were made, so sends issued from one thread go out in
// the order issued.
//
// Lifetime: a connection with a receive or send in progress keeps itself alive until that
// operation completes; cancel() ends everything in progress. Completion callbacks are called
// without any lock of the connection held.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/net/tcp/unique_fd.h"

namespace platform {

// A serial queue shared by a listener and its connections. The queue goes away with the last
// reference; when that reference is dropped on the queue's own thread (a connection may release
// it from one of its own completions), the queue is handed to the reaper (platform/dispatch/
// reaper.h), which destroys it and joins its thread.
std::shared_ptr<DispatchQueue> makeSharedQueue(std::string label);

// Waits until everything handed to the reaper so far (every shared queue released on its own
// thread among it) has been let go of: for an orderly shutdown, once the servers are stopped. Not
// on a shared queue's thread.
void waitForReleasedQueues();

class TcpConnection {
 public:
  enum class State { setup, preparing, ready, failed, cancelled };
  // error is set for `failed` only.
  using StateHandler = std::function<void(State state, std::error_code error)>;
  // data: the bytes received (none when nothing arrived); isComplete: the peer has finished
  // sending and no more bytes will arrive; error: the read failed (or the connection was
  // cancelled), in which case data may be present and is what arrived before the failure.
  using ReceiveCompletion =
      std::function<void(std::optional<std::string> data, bool isComplete, std::error_code error)>;
  // Called once the bytes have been written to the socket, or with the error that stopped them.
  using SendCompletion = std::function<void(std::error_code error)>;

  virtual ~TcpConnection() = default;

  virtual void setStateHandler(StateHandler handler) = 0;
  // Starts the connection on `queue` (for an accepted connection, the listener's queue); the
  // state handler then reports `ready`.
  virtual void start(std::shared_ptr<DispatchQueue> queue) = 0;
  // Reads at least `minimumBytes` (or up to the end of the stream) and at most `maximumBytes`.
  virtual void receive(std::size_t minimumBytes, std::size_t maximumBytes,
                       ReceiveCompletion completion) = 0;
  // Sends `data` after everything sent before it. Called off the queue while nothing sent before
  // waits to be written and the connection is open for writing, it writes what the socket takes
  // at once on the calling thread, and queues only the rest (copied); a send that went out whole
  // that way completes on the calling thread before it returns (a relay handing on what it
  // receives sends from the thread it receives on, without a hop). Otherwise the bytes are
  // queued, and the completion runs on the queue. With `isFinal` the write side is closed once
  // the data is out (the peer reads the end of the stream); later sends fail.
  virtual void send(std::string_view data, bool isFinal, SendCompletion completion) = 0;
  // The same for bytes the connection may keep without a copy when they are queued.
  virtual void send(std::string data, bool isFinal, SendCompletion completion) = 0;
  void send(const char* data, bool isFinal, SendCompletion completion) {
    send(std::string_view(data), isFinal, std::move(completion));
  }
  // Queues `head` followed by `length` bytes of the open file `file` from `offset`, after
  // everything sent before it; the connection holds the file until done (an owner that keeps the
  // file open for later answers, such as a cache of open files, may hold it too; the file's own
  // position is neither used nor moved). The
  // file bytes go from the file to the socket without passing through user memory, the whole
  // span in one call where the socket takes it (a socket holds at most a few MiB it has not
  // sent). The
  // completion reports an error when the file ends early or cannot be read. `isFinal` as for
  // send().
  virtual void sendFile(std::string head, std::shared_ptr<const UniqueFd> file,
                        std::uint64_t offset, std::uint64_t length, bool isFinal,
                        SendCompletion completion) = 0;
  // The same for a file that the connection takes over, and closes when done.
  void sendFile(std::string head, UniqueFd file, std::uint64_t offset, std::uint64_t length,
                bool isFinal, SendCompletion completion) {
    sendFile(std::move(head), std::make_shared<const UniqueFd>(std::move(file)), offset, length,
             isFinal, std::move(completion));
  }
  // Tells the connection that the peer has sent all it is going to (a request read to its end
  // that announces nothing after it). Closing reads what the peer sent and nobody asked for, so
  // that it sends a FIN and not a reset that could discard the answer before the peer has read
  // it; after this call it closes without that read. Any thread; calls made off the queue take
  // effect in order with the others.
  virtual void expectNothingMore() {}
  // Closes the connection: receives and sends in progress complete with
  // std::errc::operation_canceled, the state handler reports `cancelled`. Idempotent.
  virtual void cancel() = 0;

  // Cancels the connection once `after` has passed, unless a later call changes that; zero (or
  // less) removes the deadline. For a peer that must finish something (a request head) in time.
  // Coarse: the connections of a listener share one timer, and a deadline is met up to a tenth
  // of a second late.
  virtual void setDeadline(std::chrono::milliseconds after) = 0;
  // Cancels the connection when bytes wait to be sent and the peer takes none of them for
  // `timeout` (a reader that stopped reading); zero turns it off (the default).
  virtual void setSendIdleTimeout(std::chrono::milliseconds timeout) = 0;

  // Bytes queued by send() that the socket has not taken yet. Any thread.
  virtual std::size_t pendingSendBytes() const = 0;
  // The peer's port, 0 when unknown. Any thread.
  virtual std::uint16_t remotePort() const = 0;
};

}  // namespace platform
