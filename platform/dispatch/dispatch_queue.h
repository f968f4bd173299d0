// A serial queue: one thread running one Asio io_context. Work posted to it runs one item at a
// time, in the order posted. Sockets and timers bound to `context()` complete on the same thread.
//
// Work that throws std::bad_alloc or std::system_error (out of memory or threads) is dropped;
// the queue goes on with the next.
//
// Threads: every member may be called from any thread. The destructor stops the thread and
// drops work not yet run; it must not be called from the queue's own thread.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <string>
#include <thread>

namespace platform {

class DispatchQueue {
 public:
  explicit DispatchQueue(std::string label);
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  const std::string& label() const { return label_; }
  asio::io_context& context() { return context_; }

  // Runs fn on the queue's thread, after everything posted before it.
  void async(std::function<void()> fn);
  // Runs fn on the queue's thread and waits for it; runs it at once when already on the queue.
  void sync(const std::function<void()>& fn);
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  std::string label_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace platform
