#include "platform/net/tcp/deadline_wheel.h"

#include "platform/net/tcp/asio_tcp_connection.h"

namespace platform {

DeadlineWheel::DeadlineWheel(std::shared_ptr<DispatchQueue> queue)
    : queue_(std::move(queue)), timer_(queue_->context()) {}

void DeadlineWheel::watch(std::weak_ptr<AsioTcpConnection> connection) {
  watched_.push_back(std::move(connection));
  startTicking();
}

void DeadlineWheel::startTicking() {
  if (ticking_) return;
  ticking_ = true;
  timer_.expires_after(kTick);
  timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    self->tick();
  });
}

void DeadlineWheel::tick() {
  ticking_ = false;
  // A check may close its connection, and what that calls may arm the deadline of another: that
  // one joins the next round.
  round_.swap(watched_);
  const auto now = std::chrono::steady_clock::now();
  for (auto& weak : round_) {
    auto connection = weak.lock();
    if (connection && connection->checkDeadline(now)) watched_.push_back(std::move(weak));
  }
  round_.clear();
  if (!watched_.empty()) startTicking();
}

}  // namespace platform
