// A TCP listener on the loopback interface with a system-chosen port.
//
// Made with TcpListener::loopback() (default TCP parameters, bound to 127.0.0.1 only, port 0 so
// that the system chooses). Nothing happens before start(queue); from then on the state handler
// and the new-connection handler run on that queue's thread, one at a time. A new connection is
// bound to the same queue and must still be started by the receiver (TcpConnection::start).
//
// States: setup (made, not started), waiting (cannot listen yet), ready (listening; port()
// known), failed (with the error; no further connections), cancelled (after cancel()).
//
// Out of descriptors: when accepting fails for lack of descriptors (EMFILE, ENFILE), the listener
// cancels the connections it accepted that have been quiet longest (no byte moved either way
// for at least `kShedQuietMinimum`), a quarter of those at a time and at least one, and tries
// again after a back-off that doubles from 10 ms up to 1 s while the shortage lasts.
//
// Threads: members may be called from any thread; handlers are called on the queue without any
// lock of the listener held. The listener keeps itself alive while started and not cancelled.
//
// Test seam: ScriptedTcpListener reports a script of states instead of listening, for example
// none at all (a listener that never becomes ready) or `ready` without a port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/net/tcp/tcp_connection.h"

namespace platform {

class TcpListener {
 public:
  static constexpr std::chrono::milliseconds kShedQuietMinimum{250};

  enum class State { setup, waiting, ready, failed, cancelled };
  // error is set for `failed` only.
  using StateHandler = std::function<void(State state, std::error_code error)>;
  using NewConnectionHandler = std::function<void(std::shared_ptr<TcpConnection> connection)>;

  virtual ~TcpListener() = default;

  // The real listener. Only the object is made here; start() makes the socket, binds and listens
  // on the queue, and a failure there (no descriptor, no port) is reported as `failed` with the
  // system's error.
  static std::shared_ptr<TcpListener> loopback();

  virtual void setStateHandler(StateHandler handler) = 0;
  virtual void setNewConnectionHandler(NewConnectionHandler handler) = 0;
  virtual void start(std::shared_ptr<DispatchQueue> queue) = 0;
  // The state a listen reached, and the error of `failed`.
  struct Outcome {
    State state;
    std::error_code error{};
  };
  // Starts as start() does, on the caller's thread: the real listener makes the socket, binds
  // and listens here and returns `ready` (port() known) or `failed` with the system's error. The
  // accept loop runs on the queue, which also gets the same report; it has started when this
  // returns. A listener that cannot
  // tell at once waits for its first state until `deadline` and returns `waiting` when none came.
  // Once per listener, in place of start().
  virtual Outcome listen(std::shared_ptr<DispatchQueue> queue,
                         std::chrono::steady_clock::time_point deadline) = 0;
  // Stops listening; connections already accepted are not touched. Once it returns, new
  // connection attempts are refused (it waits for the queue when called from another thread).
  // Idempotent.
  virtual void cancel() = 0;
  // The port the system gave, once ready. Any thread.
  virtual std::optional<std::uint16_t> port() const = 0;
};

// Makes listeners; lets a user of listeners take a scripted one in tests.
using TcpListenerFactory = std::function<std::shared_ptr<TcpListener>()>;

// A listener that listens nowhere and, when started, reports the scripted states on its queue
// in order. An empty script gives a listener that never reports a state. port() is `readyPort`.
class ScriptedTcpListener : public TcpListener {
 public:
  struct Step {
    State state;
    std::error_code error{};
  };
  explicit ScriptedTcpListener(std::vector<Step> script,
                               std::optional<std::uint16_t> readyPort = std::nullopt);

  void setStateHandler(StateHandler handler) override;
  void setNewConnectionHandler(NewConnectionHandler handler) override;
  void start(std::shared_ptr<DispatchQueue> queue) override;
  // The first state of the script that is not setup or waiting, at once; with none, blocks
  // until `deadline` and gives `waiting`.
  Outcome listen(std::shared_ptr<DispatchQueue> queue,
                 std::chrono::steady_clock::time_point deadline) override;
  void cancel() override;
  std::optional<std::uint16_t> port() const override { return readyPort_; }

 private:
  std::vector<Step> script_;
  std::optional<std::uint16_t> readyPort_;
  StateHandler stateHandler_;
  std::shared_ptr<DispatchQueue> queue_;
};

}  // namespace platform
