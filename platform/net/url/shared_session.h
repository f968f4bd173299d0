// A session that many callers share, made on first use and ended on demand: a library's
// process-wide session, ended when the plugin that uses it is torn down.
//
// Ending it cancels its tasks, invalidates it and waits (a few seconds at most) until its last
// delivery has run and its delivery queue has been destroyed and its thread joined. The next use
// makes a new session.
//
// Threads: `get()` may be called from any thread; `end()` from any thread but the session's
// delivery queue and the transfer threads.
#pragma once

#include <memory>
#include <mutex>

#include "platform/net/url/url_session.h"

namespace platform {

class SharedSession {
 public:
  explicit SharedSession(UrlSessionConfiguration configuration,
                         std::shared_ptr<UrlSessionDelegate> delegate = nullptr);
  SharedSession(const SharedSession&) = delete;
  SharedSession& operator=(const SharedSession&) = delete;

  // Throws std::system_error when no session can be made (see UrlSession::create).
  std::shared_ptr<UrlSession> get();
  void end();

 private:
  struct Ending;

  const UrlSessionConfiguration configuration_;
  const std::shared_ptr<UrlSessionDelegate> delegate_;  // of every session made
  std::mutex mutex_;
  std::shared_ptr<UrlSession> session_;  // (mutex_)
  std::shared_ptr<Ending> ending_;       // (mutex_) the current session's
};

}  // namespace platform
