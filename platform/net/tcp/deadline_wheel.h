// Coarse deadlines for the connections of one listener, all watched by one periodic timer on the
// listener's queue. Arming, moving or clearing a deadline is a store in the connection and costs
// no system call; a passed deadline is acted on at the first tick after it, at most kTick late.
// The timer runs only while some connection is watched. Private to platform/net/tcp.
//
// Threads: every member runs on the queue's thread.
#pragma once

#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"

namespace platform {

class AsioTcpConnection;

class DeadlineWheel : public std::enable_shared_from_this<DeadlineWheel> {
 public:
  static constexpr std::chrono::milliseconds kTick{100};

  explicit DeadlineWheel(std::shared_ptr<DispatchQueue> queue);

  // Watches `connection` until its check (AsioTcpConnection::checkDeadline) lets it go; a
  // connection is added once, however often its deadline moves.
  void watch(std::weak_ptr<AsioTcpConnection> connection);

 private:
  void startTicking();
  void tick();

  std::shared_ptr<DispatchQueue> queue_;  // before the timer, which is bound to it
  asio::steady_timer timer_;
  bool ticking_ = false;
  std::vector<std::weak_ptr<AsioTcpConnection>> watched_;
  std::vector<std::weak_ptr<AsioTcpConnection>> round_;  // the ones a tick checks
};

}  // namespace platform
