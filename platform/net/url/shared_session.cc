/*
 * Hands callers one lazily made session and tears it down on request. Each session is paired with
 * a small record that is marked when its delivery queue is destroyed, and teardown waits on that
 * record. Creating, cancelling and waiting happen outside the lock, which guards just the stored
 * pair.
 */
#include "platform/net/url/shared_session.h"

#include <chrono>
#include <condition_variable>

#include "platform/dispatch/reaper.h"

namespace platform {

namespace {
constexpr auto kEndDeadline = std::chrono::seconds(5);
}  // namespace

struct SharedSession::Ending {
  std::mutex mutex;
  std::condition_variable cv;
  bool queueDestroyed = false;  // (mutex)
};

SharedSession::SharedSession(UrlSessionConfiguration configuration,
                             std::shared_ptr<UrlSessionDelegate> delegate)
    : configuration_(std::move(configuration)), delegate_(std::move(delegate)) {}

std::shared_ptr<UrlSession> SharedSession::get() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_) return session_;
  }
  auto ending = std::make_shared<Ending>();
  // The session's own delivery queue, which tells when it has gone.
  auto queue = Reaper::makeQueue("url-delivery", [ending] {
    {
      std::lock_guard<std::mutex> endingLock(ending->mutex);
      ending->queueDestroyed = true;
    }
    ending->cv.notify_all();
  });
  auto made = UrlSession::create(configuration_, delegate_, std::move(queue));
  std::shared_ptr<UrlSession> first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session_) {
      session_ = made;
      ending_ = std::move(ending);
      return made;
    }
    first = session_;
  }
  made->invalidateAndCancel();  // another caller made one first
  return first;
}

void SharedSession::end() {
  std::shared_ptr<UrlSession> session;
  std::shared_ptr<Ending> ending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session = std::move(session_);
    ending = std::move(ending_);
  }
  // Null when nothing was made or another end() already took the session; that later caller
  // returns without waiting.
  if (!session) return;
  session->invalidateAndCancel();
  session.reset();
  std::unique_lock<std::mutex> lock(ending->mutex);
  // The predicate also covers a queue destroyed before the wait began. After 5 seconds end()
  // returns regardless.
  ending->cv.wait_for(lock, kEndDeadline, [&] { return ending->queueDestroyed; });
}

}  // namespace platform
