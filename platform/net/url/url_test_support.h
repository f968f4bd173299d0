// Shared pieces of the URL loading tests: bodies, ports and a delegate that records what it hears
// (waiting with a deadline and temporary folders come from tests/support).
//
// Threads: `RecordingDelegate` is called on a session's delivery queue and read from the test
// thread; everything it records is under its mutex.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/url/url_session.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace urltest {

using namespace std::chrono_literals;
// Bounds only the wait in `fetch`. The delegate's own waits use `testsupport::kWaitDeadline`, so
// changing this value does not move them.
constexpr auto kDeadline = 20s;

using testsupport::eventually;

// Bytes that differ at every offset modulo 251, so a misplaced range shows.
inline std::string patternBody(std::size_t size, unsigned seed = 1) {
  // 7 and 251 share no factor, so the bytes take all 251 values before repeating. With seed 1,
  // offsets 0, 1 and 2 hold 1, 8 and 15, offset 36 wraps to 253 % 251 = 2, and offset 215 holds a
  // zero byte. Treat the result as binary with a length, not as a C string. A shift by an exact
  // multiple of 251 gives the same bytes again.
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251);
  return s;
}

// An empty file and one that can't be opened both give an empty string, so a test that cares about
// the difference must check that the file exists.
inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A loopback port with nothing listening on it.
inline int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port field stays 0 from the `{}` above, which makes `bind` pick a free port. `getsockname`
  // then reads back the chosen number, in network byte order, hence the `ntohs` at the end.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Holds the completion handler's three arguments in their order; `fetch` fills it by position, so
// reordering the fields breaks that.
struct DataResult {
  std::string body;
  std::optional<platform::HttpResponse> response;
  std::optional<platform::UrlError> error;
};

// Runs a data task with a completion handler and waits for it.
inline DataResult fetch(const std::shared_ptr<platform::UrlSession>& session,
                        platform::UrlRequest request) {
  // A promise can't be copied. Sharing it keeps the handler copyable and the promise alive for as
  // long as the handler is. The handler must run once only, since a second `set_value` throws.
  auto done = std::make_shared<std::promise<DataResult>>();
  auto task =
      session->dataTask(std::move(request), [done](std::string body, auto response, auto error) {
        done->set_value({std::move(body), std::move(response), std::move(error)});
      });
  task->resume();
  // Taking the future after `resume` is fine: a result set earlier is kept in the shared state.
  auto f = done->get_future();
  if (f.wait_for(kDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "the data task did not complete";
    task->cancel();
    // `get` has no deadline, so this return relies on a cancelled task still calling its handler.
    return f.get();
  }
  return f.get();
}

inline std::string errorName(const std::optional<platform::UrlError>& e) {
  return e ? std::string(e->name()) : "none";
}

// Records every delegate callback as one line, checks that no two run at once and that each runs
// on `queue` when one is given, and keeps the body and the finished downloads.
class RecordingDelegate : public platform::UrlSessionDelegate {
 public:
  // Holds no reference to `queue`: the last reference to a delegate may go on that queue.
  explicit RecordingDelegate(platform::DispatchQueue* queue = nullptr) {
    // Learns the queue's thread by running a block there, which assumes the queue keeps to one
    // thread. Without a queue the id stays empty and `Enter` skips the thread check.
    if (queue) queue->sync([this] { queueThread_ = std::this_thread::get_id(); });
  }

  // What `didReceiveResponse` does: allow, cancel, or keep `decide` for the test.
  enum class OnResponse { allow, cancel, hold };
  // Atomic because the test thread sets it while the delivery queue reads it.
  std::atomic<OnResponse> onResponse{OnResponse::allow};

  void didReceiveResponse(const std::shared_ptr<platform::UrlSessionDataTask>&,
                          const platform::HttpResponse& response,
                          std::function<void(platform::ResponseDisposition)> decide) override {
    Enter e(*this);
    add("response " + std::to_string(response.statusCode));
    // `decide` is called without `mutex_` held, as `add` has already released it. `Enter` is still
    // active, though, so a callback made from inside `decide` would count as an overlap.
    switch (onResponse.load()) {
      case OnResponse::allow:
        decide(platform::ResponseDisposition::allow);
        break;
      case OnResponse::cancel:
        decide(platform::ResponseDisposition::cancel);
        break;
      case OnResponse::hold: {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = std::move(decide);
        break;
      }
    }
  }
  void didReceiveData(const std::shared_ptr<platform::UrlSessionDataTask>&,
                      std::string data) override {
    Enter e(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    if (data.empty()) emptyChunks_++;
    // Consecutive chunks collapse into one line, because how a body is split isn't fixed. A
    // response, three chunks and a clean end give "response 200", "data", "complete none".
    if (events_.empty() || events_.back() != "data") events_.push_back("data");
    // There is one body for the whole delegate, so data tasks that share it have their bytes mixed
    // in arrival order.
    body_.append(data);
  }
  void didWriteData(const std::shared_ptr<platform::UrlSessionDownloadTask>& task,
                    std::int64_t written, std::int64_t total, std::int64_t expected) override {
    Enter e(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    if (events_.empty() || events_.back() != "progress") events_.push_back("progress");
    // Steps are added up, while the total and the expected size just keep the latest value, so a
    // test can check one against the other.
    progressSum_[task->taskIdentifier()] += written;
    lastTotal_[task->taskIdentifier()] = total;
    lastExpected_[task->taskIdentifier()] = expected;
  }
  void didResumeAtOffset(const std::shared_ptr<platform::UrlSessionDownloadTask>&,
                         std::int64_t offset, std::int64_t expected) override {
    Enter e(*this);
    add("resume " + std::to_string(offset) + " " + std::to_string(expected));
  }
  void didFinishDownloading(const std::shared_ptr<platform::UrlSessionDownloadTask>& task,
                            const std::filesystem::path& location) override {
    Enter e(*this);
    // Read during the callback, so `file` doesn't depend on the download still being at `location`
    // later, and before locking, so file access doesn't hold up readers.
    std::string bytes = readFile(location);
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("finished");
    files_[task->taskIdentifier()] = std::move(bytes);
    locations_[task->taskIdentifier()] = location;
  }
  void didComplete(const std::shared_ptr<platform::UrlSessionTask>& task,
                   const std::optional<platform::UrlError>& error) override {
    Enter e(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("complete " + errorName(error));
    // Added under the same lock as the event, so once `completed` is true the "complete" line is
    // visible too. A task that completed twice would be listed, and counted, twice.
    completed_.push_back(task->taskIdentifier());
  }
  void didBecomeInvalid(const std::optional<platform::UrlError>&) override {
    Enter e(*this);
    add("invalid");
  }

  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Compares whole lines: "complete" does not match "complete none".
  bool has(const std::string& event) const {
    auto ev = events();
    return std::find(ev.begin(), ev.end(), event) != ev.end();
  }
  bool waitFor(const std::string& event) const {
    return eventually([&] { return has(event); }, testsupport::kWaitDeadline, testsupport::rest,
                      "the event " + event);
  }
  // True once `didComplete` has run for the task `id` (a task's state says completed earlier).
  bool completed(std::uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(completed_.begin(), completed_.end(), id) != completed_.end();
  }
  bool waitForCompletion(std::uint64_t id) const {
    return eventually([&] { return completed(id); }, testsupport::kWaitDeadline, testsupport::rest,
                      "the completion of task " + std::to_string(id));
  }
  std::size_t completedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_.size();
  }
  std::string body() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return body_;
  }
  // Gives an empty string both for an unknown task and for an empty download; the "finished" event
  // tells them apart.
  std::string file(std::uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(id);
    return it == files_.end() ? std::string() : it->second;
  }
  std::filesystem::path location(std::uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = locations_.find(id);
    return it == locations_.end() ? std::filesystem::path() : it->second;
  }
  std::int64_t progressSum(std::uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Uses `at` because `operator[]` would insert an entry and can't be called in a const method.
    // An unknown task reads as 0.
    return progressSum_.count(id) ? progressSum_.at(id) : 0;
  }
  std::int64_t lastTotal(std::uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastTotal_.count(id) ? lastTotal_.at(id) : 0;
  }
  std::int64_t lastExpected(std::uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastExpected_.count(id) ? lastExpected_.at(id) : 0;
  }
  // Gives the held decision away, to be called outside the lock. It is empty if nothing has been
  // held.
  std::function<void(platform::ResponseDisposition)> takeHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(held_);
  }
  int overlaps() const { return overlaps_.load(); }
  int offQueue() const { return offQueue_.load(); }
  int emptyChunks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return emptyChunks_;
  }

 private:
  // Guards one callback. `fetch_add` returns the previous count, so a callback entering while
  // another is inside sees 1 and adds an overlap. It must come before the callback locks `mutex_`;
  // otherwise the lock would serialise the callbacks and hide the overlap.
  struct Enter {
    explicit Enter(RecordingDelegate& d) : d_(d) {
      if (d_.inside_.fetch_add(1) != 0) d_.overlaps_++;
      if (d_.queueThread_ != std::thread::id() && d_.queueThread_ != std::this_thread::get_id())
        d_.offQueue_++;
    }
    ~Enter() { d_.inside_--; }
    RecordingDelegate& d_;
  };
  // Takes the lock itself, and `mutex_` is not recursive, so callbacks that already hold it push
  // to `events_` directly.
  void add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }

  // Written only in the constructor, which is why `Enter` reads it without the lock.
  std::thread::id queueThread_;
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::string body_;
  int emptyChunks_ = 0;
  std::map<std::uint64_t, std::string> files_;
  std::map<std::uint64_t, std::filesystem::path> locations_;
  std::map<std::uint64_t, std::int64_t> progressSum_, lastTotal_, lastExpected_;
  std::vector<std::uint64_t> completed_;
  std::function<void(platform::ResponseDisposition)> held_;
  // Kept outside the mutex because `Enter` updates them before any lock is taken.
  std::atomic<int> inside_{0}, overlaps_{0}, offQueue_{0};
};

}  // namespace urltest
