#include "platform/dispatch/dispatch_queue.h"

#include <pthread.h>
#include <asio/post.hpp>
#include <future>
#include <new>
#include <system_error>

namespace platform {

DispatchQueue::DispatchQueue(std::string label)
    : label_(std::move(label)), guard_(asio::make_work_guard(context_)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
    // Work that runs out of memory or threads is dropped and the queue goes on with the rest:
    // a process near its limits degrades, it does not end.
    for (;;) {
      try {
        context_.run();
        return;
      } catch (const std::bad_alloc&) {
      } catch (const std::system_error&) {
      }
    }
  });
}

DispatchQueue::~DispatchQueue() {
  guard_.reset();
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

void DispatchQueue::async(std::function<void()> fn) {
  asio::post(context_, std::move(fn));
}

void DispatchQueue::sync(const std::function<void()>& fn) {
  if (isCurrent()) {
    fn();
    return;
  }
  std::promise<void> done;
  asio::post(context_, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace platform
