#include "platform/net/url/url_session.h"

#include "platform/net/url/response_head.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

void initCurlOnce() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// A serial queue on its own detached thread; it ends once closed and drained.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  static std::shared_ptr<SerialQueue> start(std::string name) {
    auto q = std::shared_ptr<SerialQueue>(new SerialQueue());
    std::thread([q, name] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      q->run();
    }).detach();
    return q;
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    cv_.notify_one();
  }

 private:
  SerialQueue() = default;
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool closed_ = false;
};

std::string trim(std::string_view s) {
  return trimHeaderText(s);
}
std::optional<std::int64_t> parseCount(std::string_view s) {
  return parseHeaderCount(s);
}

// "bytes FIRST-LAST/TOTAL" → FIRST and TOTAL (-1 when "*").
bool parseContentRange(std::string_view v, std::int64_t& first, std::int64_t& total) {
  std::string t = trim(v);
  if (t.rfind("bytes ", 0) != 0) return false;
  t = t.substr(6);
  auto dash = t.find('-');
  auto slash = t.find('/');
  if (dash == std::string::npos || slash == std::string::npos || slash < dash) return false;
  auto f = parseCount(t.substr(0, dash));
  if (!f) return false;
  first = *f;
  std::string tot = t.substr(slash + 1);
  if (tot == "*") {
    total = -1;
  } else {
    auto n = parseCount(tot);
    if (!n) return false;
    total = *n;
  }
  return true;
}

std::string randomName() {
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(m);
  char buf[40];
  std::snprintf(buf, sizeof buf, "dl-%016llx.part", static_cast<unsigned long long>(rng()));
  return buf;
}

bool isPartialName(const std::string& name) {
  return name.size() == 3 + 16 + 5 && name.rfind("dl-", 0) == 0 &&
         name.compare(name.size() - 5, 5, ".part") == 0 &&
         name.find_first_not_of("0123456789abcdef", 3) == name.size() - 5;
}

// Partial files and who owns them. A transfer holds an exclusive flock on its file for as long as
// it writes it and until its completion has been delivered; a file kept for resume data stays
// locked by this process (in `keptPartials`) until a task resumes from it. A partial file that no
// process holds locked belongs to no live transfer (its process ended, perhaps killed) and is
// removed when a session of this process first uses its folder.
struct HeldFile {
  explicit HeldFile(int f) : fd(f) {}
  ~HeldFile() {
    if (fd >= 0) ::close(fd);
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  int fd;
};

class KeptPartials {
 public:
  void keep(const std::string& path, std::shared_ptr<HeldFile> file) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[path] = std::move(file);
  }
  // Gives up this process's hold on `path` (a task resumes from it).
  void release(const std::string& path) {
    std::shared_ptr<HeldFile> file;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(path);
    if (it == files_.end()) return;
    file = std::move(it->second);
    files_.erase(it);
  }
  // True the first time it is asked for `folder`.
  bool firstUse(const std::filesystem::path& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    return cleaned_.insert(folder.string()).second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<HeldFile>> files_;
  std::set<std::string> cleaned_;
};

KeptPartials& keptPartials() {
  static auto* kept = new KeptPartials();  // never destroyed: used until the process ends
  return *kept;
}

// Takes the exclusive lock of the file open at `fd` and named `path`; false when another holds
// it, or when the name no longer leads to that file (it was removed in between).
bool lockPartial(int fd, const std::filesystem::path& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  struct stat open {
  }, named{};
  return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         open.st_ino == named.st_ino && open.st_dev == named.st_dev;
}

// Removes the partial files in `folder` that no live transfer of any process holds.
void removeAbandonedPartials(const std::filesystem::path& folder) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    if (!isPartialName(path.filename().string()) || !it->is_regular_file(ec)) continue;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    if (lockPartial(fd, path)) ::unlink(path.c_str());
    ::close(fd);
  }
}

// libcurl's read buffer for streamed bodies.
constexpr long kStreamReadBuffer = 256 << 10;

std::chrono::milliseconds seconds(double s) {
  if (!(s > 0)) return std::chrono::milliseconds(0);
  if (s > 1e9) s = 1e9;
  return std::chrono::milliseconds(static_cast<std::int64_t>(s * 1000.0));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The task's session-side state. Fields marked (curl) are touched only on the session's transfer
// thread; (mutex) under `mutex`; atomics anywhere.

struct UrlSessionTask::Impl {
  Kind kind = UrlSessionTask::Kind::data;
  std::weak_ptr<UrlSession::State> state;
  std::weak_ptr<UrlSessionTask> owner;

  mutable std::mutex mutex;
  UrlSessionTaskState taskState = UrlSessionTaskState::suspended;  // (mutex)
  std::optional<HttpResponse> response;                            // (mutex)
  std::optional<UrlError> error;                                   // (mutex)
  bool resumeCalled = false;                                       // (mutex)
  std::atomic<std::int64_t> received{0};
  std::atomic<std::int64_t> expected{-1};

  UrlSession::DataCompletion dataCompletion;
  UrlSession::DownloadCompletion downloadCompletion;
  bool hasCompletion() const { return dataCompletion || downloadCompletion; }
  std::optional<ResumeData> resumeFrom;
  bool createdInvalid = false;  // made after the session was invalidated

  // (curl)
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  bool started = false;
  bool active = false;   // in the multi handle
  bool waiting = false;  // waiting for a connection slot
  bool completed = false;
  std::string hostKey;
  HttpResponse building;
  bool haveFinalResponse = false;
  int redirectsSeen = 0;
  std::string body;             // completion-handler data tasks
  bool tooLong = false;         // the body is longer than the request's maximumBodyLength
  bool resourceFailed = false;  // a callback ran out of memory
  int fd = -1;
  std::filesystem::path file;
  std::int64_t fileBase = 0;  // bytes in the file before this transfer's body
  bool writeFailed = false;
  bool userSuspended = false;
  bool awaitingDisposition = false;
  std::atomic<bool> backpressure{false};
  bool timedOut = false;
  Clock::time_point lastActivity{};
  Clock::time_point runningSince{};
  Clock::duration activeTime{};
  bool keepFileForResume = false;
  // A resumed download whose origin answered the range request with something other than the
  // rest of the body or the whole body (416, 412, a 206 at another offset): the answer is
  // dropped and the request is made again from the beginning, once.
  bool restartPending = false;
  bool restarted = false;

  // shared with the delivery queue
  std::atomic<std::size_t> undelivered{0};
  // Streamed body chunks that the delivery queue has not taken yet. Chunks that arrive while a
  // delivery is queued join it, so a delegate that falls behind costs no extra hand-offs.
  std::mutex pendingMutex;
  std::deque<std::string> pendingChunks;  // (pendingMutex)
  bool pendingScheduled = false;          // (pendingMutex) a delivery will take pendingChunks

  std::atomic<bool> progressPending{false};
  std::int64_t lastDeliveredTotal = 0;  // delivery queue only
  std::atomic<bool> dispositionGiven{false};

  // Set by suspend() at once, before the transfer thread takes the command: a transfer that reads
  // many pieces in one go stops taking body bytes at the next piece.
  std::atomic<bool> suspendRequested{false};

  bool paused() const {
    return userSuspended || awaitingDisposition || backpressure.load() || suspendRequested.load();
  }
};

// ---------------------------------------------------------------------------------------------

struct UrlSession::State : std::enable_shared_from_this<UrlSession::State> {
  UrlSessionConfiguration config;
  std::weak_ptr<UrlSession> handle;
  std::shared_ptr<DispatchQueue> externalQueue;
  std::shared_ptr<SerialQueue> ownQueue;

  std::mutex mutex;
  std::shared_ptr<UrlSessionDelegate> delegate;        // (mutex) until invalid
  std::deque<std::function<void()>> commands;          // (mutex)
  std::vector<std::shared_ptr<UrlSessionTask>> tasks;  // (mutex) not yet completed
  bool invalidated = false;                            // (mutex)
  bool exited = false;                                 // (mutex) the transfer thread has ended
  std::atomic<std::uint64_t> nextIdentifier{1};

  // (curl)
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::map<CURL*, std::shared_ptr<UrlSessionTask>> active;
  std::list<std::shared_ptr<UrlSessionTask>> waiting;
  std::map<std::string, int> perHost;
  bool invalidNoticePosted = false;

  ~State() {
    if (ownQueue) ownQueue->close();
    // A dispatch queue cannot be destroyed from its own thread; let another thread drop it.
    if (externalQueue && externalQueue->isCurrent()) {
      try {
        std::thread([q = externalQueue]() mutable { q.reset(); }).detach();
        externalQueue.reset();
      } catch (const std::system_error&) {
        // No thread to spare: the queue is kept rather than the process ended.
        new std::shared_ptr<DispatchQueue>(std::move(externalQueue));
      }
    }
  }

  void deliver(std::function<void()> fn) {
    if (externalQueue) {
      externalQueue->async(std::move(fn));
    } else {
      ownQueue->post(std::move(fn));
    }
  }

  std::shared_ptr<UrlSessionDelegate> currentDelegate() {
    std::lock_guard<std::mutex> lock(mutex);
    return delegate;
  }

  // Runs `fn` on the transfer thread; once that thread has ended, on the caller's thread.
  void post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!exited) {
        commands.push_back(std::move(fn));
        curl_multi_wakeup(multi);
        return;
      }
    }
    fn();
  }

  // Wakes the transfer thread; the caller holds `mutex`. Once the thread has ended its multi
  // handle is gone, so it must not be touched.
  void wakeLocked() {
    if (!exited) curl_multi_wakeup(multi);
  }

  // Joins one of the process's transfer loops. Sessions that keep cookies get a share of their
  // own for them (each session's cookies are its own); connections and DNS answers are the
  // loop's, shared by every session on it.
  void attach();

  // ---- on the transfer loop's thread ----

  void runCommands() {
    std::deque<std::function<void()>> todo;
    {
      std::lock_guard<std::mutex> lock(mutex);
      todo.swap(commands);
    }
    for (auto& fn : todo) fn();
  }

  // True, once, when the session is invalid and has nothing left to do: it then leaves its loop
  // (later posts run on the caller's thread).
  bool drained() {
    std::lock_guard<std::mutex> lock(mutex);
    if (invalidated && tasks.empty() && active.empty() && waiting.empty() && commands.empty()) {
      exited = true;
      return true;
    }
    return false;
  }

  void leave() {
    if (share) curl_share_cleanup(share);
    multi = nullptr;
    share = nullptr;
    auto d = currentDelegate();
    {
      std::lock_guard<std::mutex> lock(mutex);
      delegate.reset();
    }
    if (d) deliver([d] { d->didBecomeInvalid(std::nullopt); });
  }

  int pollTimeoutMs() {
    if (active.empty()) return 10000;
    auto now = Clock::now();
    auto soonest = std::chrono::milliseconds(1000);
    for (auto& [easy, task] : active) {
      auto& t = task->impl();
      if (t.paused()) continue;
      auto idle = idleTimeout(*task);
      if (idle.count() > 0) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(t.lastActivity + idle - now);
        soonest = std::min(soonest, left);
      }
    }
    return static_cast<int>(std::max<std::int64_t>(1, soonest.count() + 1));
  }

  std::chrono::milliseconds idleTimeout(const UrlSessionTask& task) const {
    double s = task.originalRequest().timeoutInterval > 0 ? task.originalRequest().timeoutInterval
                                                          : config.timeoutIntervalForRequest;
    return seconds(s);
  }

  void checkTimeouts() {
    auto now = Clock::now();
    std::vector<std::shared_ptr<UrlSessionTask>> expired;
    for (auto& [easy, task] : active) {
      auto& t = task->impl();
      if (t.paused()) continue;
      auto idle = idleTimeout(*task);
      auto resource = seconds(config.timeoutIntervalForResource);
      if ((idle.count() > 0 && now - t.lastActivity >= idle) ||
          (resource.count() > 0 && t.activeTime + (now - t.runningSince) >= resource))
        expired.push_back(task);
    }
    for (auto& task : expired) {
      task->impl().timedOut = true;
      finishTransfer(task, CURLE_OPERATION_TIMEDOUT);
    }
  }

  // Starts the waiting tasks that have a connection slot; true when it started any.
  bool startWaiting() {
    bool started = false;
    for (auto it = waiting.begin(); it != waiting.end();) {
      auto task = *it;
      auto& t = task->impl();
      int limit = std::max(1, config.httpMaximumConnectionsPerHost);
      if (t.userSuspended || perHost[t.hostKey] >= limit) {
        ++it;
        continue;
      }
      it = waiting.erase(it);
      t.waiting = false;
      addToMulti(task);
      started = true;
    }
    return started;
  }

  static std::string hostKeyOf(const std::string& url) {
    std::string key = url;
    CURLU* u = curl_url();
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
      curl_url_get(u, CURLUPART_HOST, &host, 0);
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
      key =
          std::string(scheme ? scheme : "") + "://" + (host ? host : "") + ":" + (port ? port : "");
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    return key;
  }

  std::filesystem::path downloadFolder() const {
    if (!config.downloadDirectory.empty()) return config.downloadDirectory;
    return std::filesystem::temp_directory_path() / "vidnative-url";
  }

  // Starts a task that `resume()` was called on for the first time.
  void begin(const std::shared_ptr<UrlSessionTask>& task) {
    auto& t = task->impl();
    if (t.started || t.completed) return;
    t.started = true;
    if (t.createdInvalid) {
      complete(task, UrlError(UrlErrorCode::cancelled, "the session was invalidated"));
      return;
    }
    if (!makeUrl(task->originalRequest().url)) {
      complete(task, UrlError(UrlErrorCode::badURL,
                              "not an http or https URL: " + task->originalRequest().url));
      return;
    }
    if (t.kind == UrlSessionTask::Kind::download) {
      if (auto err = openFile(t)) {
        complete(task, *err);
        return;
      }
    }
    t.hostKey = hostKeyOf(task->originalRequest().url);
    t.waiting = true;
    waiting.push_back(task);
  }

  std::optional<UrlError> openFile(UrlSessionTask::Impl& t) {
    std::error_code ec;
    auto folder = downloadFolder();
    std::filesystem::create_directories(folder, ec);
    if (t.resumeFrom && !t.resumeFrom->partialFile.empty()) {
      std::filesystem::path p = t.resumeFrom->partialFile;
      auto canonFolder = std::filesystem::weakly_canonical(folder, ec);
      auto canonParent = std::filesystem::weakly_canonical(p.parent_path(), ec);
      struct stat st {};
      if (!ec && canonFolder == canonParent && isPartialName(p.filename().string()) &&
          ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        keptPartials().release(p.string());
        int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0 && !lockPartial(fd, p)) {
          ::close(fd);  // another transfer has it: start afresh in a file of our own
          fd = -1;
        }
        if (fd >= 0) {
          std::int64_t have = t.resumeFrom->bytesReceived;
          bool resumable = have > 0 && st.st_size >= have && !t.resumeFrom->validator().empty();
          if (!resumable) have = 0;
          if (::ftruncate(fd, have) == 0 && ::lseek(fd, have, SEEK_SET) == have) {
            t.fd = fd;
            t.file = p;
            t.fileBase = have;
            t.received = have;
            return std::nullopt;
          }
          ::close(fd);
        }
      }
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto p = folder / randomName();
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0 && !lockPartial(fd, p)) {
        ::close(fd);  // removed as abandoned before it was locked: take another name
        continue;
      }
      if (fd >= 0) {
        t.fd = fd;
        t.file = p;
        t.fileBase = 0;
        return std::nullopt;
      }
      if (errno != EEXIST) break;
    }
    return UrlError(UrlErrorCode::cannotCreateFile,
                    "cannot create a file in " + folder.string() + ": " + std::strerror(errno));
  }

  void addToMulti(const std::shared_ptr<UrlSessionTask>& task) {
    auto& t = task->impl();
    const UrlRequest& req = task->originalRequest();
    CURL* e = curl_easy_init();
    if (!e) {
      complete(task, UrlError(UrlErrorCode::resourceUnavailable, "out of memory for a transfer"));
      return;
    }
    t.easy = e;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(config.maximumRedirects));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &State::guarded<&State::readHeader>);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, task.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &State::guarded<&State::readBody>);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, task.get());
    if (share) curl_easy_setopt(e, CURLOPT_SHARE, share);
    // Streamed bodies are read in large pieces: fewer reads and hand-offs per byte.
    if (t.kind == UrlSessionTask::Kind::data && !t.hasCompletion())
      curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kStreamReadBuffer);
    if (config.httpShouldSetCookies && !config.ephemeralStorage)
      curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
    auto idle = idleTimeout(*task);
    if (idle.count() > 0)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idle.count() + 1000));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);

    if (req.httpMethod == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.httpMethod != "GET" || !req.httpBody.empty()) {
      if (!req.httpBody.empty() || req.httpMethod == "POST" || req.httpMethod == "PUT") {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(req.httpBody.size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req.httpBody.c_str());
      }
      if (req.httpMethod != "POST")
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.httpMethod.c_str());
    }

    HttpHeaders headers = req.headers;
    for (const auto& [n, v] : config.httpAdditionalHeaders)
      if (!headers.contains(n)) headers.add(n, v);
    bool reload = req.cachePolicy == CachePolicy::reloadIgnoringLocalCacheData ||
                  config.requestCachePolicy == CachePolicy::reloadIgnoringLocalCacheData;
    if (reload && !headers.contains("Cache-Control")) headers.add("Cache-Control", "no-cache");
    if (!headers.contains("User-Agent")) headers.add("User-Agent", "vidnative/1.0");
    if (t.kind == UrlSessionTask::Kind::download && t.fileBase > 0 && t.resumeFrom) {
      headers.set("Range", "bytes=" + std::to_string(t.fileBase) + "-");
      headers.set("If-Range", t.resumeFrom->validator());
    }
    // Expect: 100-continue only slows uploads down against servers that ignore it.
    if (!headers.contains("Expect")) headers.add("Expect", "");
    // The last word on every line that goes out, whatever added it (configuration, resume data).
    headers.removeInvalid();
    for (const auto& [n, v] : headers) {
      std::string line = v.empty() ? n + ";" : n + ": " + v;
      if (n == "Expect" && v.empty()) line = "Expect:";
      t.headerList = curl_slist_append(t.headerList, line.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);

    t.active = true;
    auto now = Clock::now();
    t.lastActivity = now;
    t.runningSince = now;
    ++perHost[t.hostKey];
    active[e] = task;
    curl_multi_add_handle(multi, e);
  }

  void removeFromMulti(UrlSessionTask::Impl& t) {
    if (!t.active) return;
    t.active = false;
    curl_multi_remove_handle(multi, t.easy);
    active.erase(t.easy);
    curl_easy_cleanup(t.easy);
    t.easy = nullptr;
    curl_slist_free_all(t.headerList);
    t.headerList = nullptr;
    if (--perHost[t.hostKey] <= 0) perHost.erase(t.hostKey);
  }

  // ---- libcurl callbacks (transfer thread) ----

  // libcurl calls back into C: nothing may be thrown through it. A callback that runs out of
  // memory (or threads) ends its transfer with `resourceUnavailable` instead.
  template <size_t (*callback)(char*, size_t, size_t, void*)>
  static size_t guarded(char* data, size_t size, size_t n, void* ud) {
    try {
      return callback(data, size, n, ud);
    } catch (const std::exception&) {
      static_cast<UrlSessionTask*>(ud)->impl().resourceFailed = true;
      return 0;
    }
  }

  static size_t readHeader(char* data, size_t size, size_t n, void* ud) {
    auto* task = static_cast<UrlSessionTask*>(ud);
    auto& t = task->impl();
    auto st = t.state.lock();
    size_t len = size * n;
    if (!st) return len;
    std::string_view line(data, len);
    t.lastActivity = Clock::now();
    if (readResponseHeadLine(t.building, line) == ResponseHeadLine::end) {
      int status = t.building.statusCode;
      if (status >= 100 && status < 200) return len;
      if (status >= 300 && status < 400 && status != 304 &&
          t.building.headers.contains("Location") &&
          t.redirectsSeen < st->config.maximumRedirects) {
        ++t.redirectsSeen;
        return len;
      }
      st->finalResponse(*task);
      return t.tooLong ? 0 : len;  // 0 ends the transfer at once
    }
    return len;
  }

  void finalResponse(UrlSessionTask& task) {
    auto& t = task.impl();
    if (t.haveFinalResponse) return;
    t.haveFinalResponse = true;
    HttpResponse r = std::move(t.building);
    t.building = HttpResponse{};
    char* effective = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
    r.url = effective ? effective : task.originalRequest().url;
    deriveResponseFields(r);
    std::int64_t expected = r.expectedContentLength;
    const std::int64_t cap = task.originalRequest().maximumBodyLength;
    if (t.hasCompletion() && cap > 0 && expected > cap) t.tooLong = true;
    // The announced length within the limit: one buffer of that size.
    if (t.hasCompletion() && cap > 0 && expected > 0 && expected <= cap &&
        task.originalRequest().httpMethod != "HEAD")
      t.body.reserve(static_cast<std::size_t>(expected));
    auto self = task.shared_from_this();
    if (t.kind == UrlSessionTask::Kind::download) {
      std::int64_t offset = 0;
      if (t.fileBase > 0) {
        std::int64_t first = -1, total = -1;
        auto cr = r.headers.value("Content-Range");
        // The rest may be joined to the partial bytes only when it is the rest of the same
        // body: at the same offset and under the same strong validator (RFC 9110, 14.4).
        if (r.statusCode == 206 && cr && parseContentRange(*cr, first, total) &&
            first == t.fileBase && t.resumeFrom && t.resumeFrom->sameBody(r.headers)) {
          offset = t.fileBase;
          expected = total >= 0 ? total : (expected >= 0 ? offset + expected : -1);
        } else if (r.statusCode != 200 && !t.restarted) {
          t.restartPending = true;
          return;
        } else {
          // The origin sent the whole body (or something else): start the file again.
          if (::ftruncate(t.fd, 0) != 0 || ::lseek(t.fd, 0, SEEK_SET) != 0) t.writeFailed = true;
          t.fileBase = 0;
          t.received = 0;
        }
      }
      if (t.resumeFrom) {
        auto d = currentDelegate();
        auto dl = std::static_pointer_cast<UrlSessionDownloadTask>(self);
        if (d && !t.hasCompletion())
          deliver([d, dl, offset, expected] {
            // Progress after this counts the bytes written from `offset` on.
            dl->impl().lastDeliveredTotal = offset;
            d->didResumeAtOffset(dl, offset, expected);
          });
      }
    }
    t.expected = expected;
    {
      std::lock_guard<std::mutex> lock(t.mutex);
      t.response = r;
    }
    if (t.kind == UrlSessionTask::Kind::data && !t.hasCompletion()) {
      auto d = currentDelegate();
      if (d) {
        t.awaitingDisposition = true;
        auto dt = std::static_pointer_cast<UrlSessionDataTask>(self);
        std::weak_ptr<State> weakState = weak_from_this();
        std::weak_ptr<UrlSessionTask> weakTask = self;
        deliver([d, dt, r, weakState, weakTask] {
          auto decide = [weakState, weakTask](ResponseDisposition how) {
            auto st = weakState.lock();
            auto task = weakTask.lock();
            if (!st || !task || task->impl().dispositionGiven.exchange(true)) return;
            st->post([st, task, how] {
              auto& ti = task->impl();
              if (how == ResponseDisposition::cancel) {
                st->cancelTask(task);
                return;
              }
              ti.awaitingDisposition = false;
              ti.lastActivity = Clock::now();
              if (ti.active && !ti.paused()) curl_easy_pause(ti.easy, CURLPAUSE_CONT);
            });
          };
          d->didReceiveResponse(dt, r, decide);
        });
      }
    }
  }

  static size_t readBody(char* data, size_t size, size_t n, void* ud) {
    auto* task = static_cast<UrlSessionTask*>(ud);
    auto& t = task->impl();
    auto st = t.state.lock();
    size_t len = size * n;
    if (!st) return 0;
    t.lastActivity = Clock::now();
    if (!t.haveFinalResponse) st->finalResponse(*task);
    if (t.restartPending) return len;  // an answer that will be asked for again
    if (t.paused()) return CURL_WRITEFUNC_PAUSE;
    if (len == 0) return 0;
    switch (t.kind) {
      case UrlSessionTask::Kind::data:
        if (t.hasCompletion()) {
          const std::int64_t cap = task->originalRequest().maximumBodyLength;
          if (t.tooLong || (cap > 0 && static_cast<std::int64_t>(t.body.size() + len) > cap)) {
            t.tooLong = true;
            return 0;
          }
          // Under a limit the buffer grows at most once past 1 MiB, straight to the limit: no
          // chain of growth copies (each holds the old and the new buffer at once), and the pages
          // not yet written are never touched, so what is resident is what arrived.
          if (cap > 0 && t.body.size() + len > t.body.capacity()) {
            const std::size_t limit = static_cast<std::size_t>(cap);
            const std::size_t small = std::min<std::size_t>(limit, 1u << 20);
            t.body.reserve(t.body.size() + len <= small ? small : limit);
          }
          t.body.append(data, len);
        } else {
          std::size_t pending = t.undelivered.load();
          if (pending > 0 && pending + len > st->config.receiveBufferLimit) {
            t.backpressure = true;
            // Re-check: the delivery queue may have drained in between.
            if (t.undelivered.load() == 0) {
              t.backpressure = false;
            } else {
              return CURL_WRITEFUNC_PAUSE;
            }
          }
          t.undelivered += len;
          st->deliverChunk(*task, std::string_view(data, len));
        }
        break;
      case UrlSessionTask::Kind::download: {
        if (t.writeFailed) return 0;
        size_t done = 0;
        while (done < len) {
          ssize_t w = ::write(t.fd, data + done, len - done);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) {
            t.writeFailed = true;
            return 0;
          }
          done += static_cast<size_t>(w);
        }
        break;
      }
    }
    t.received += static_cast<std::int64_t>(len);
    if (t.kind == UrlSessionTask::Kind::download) st->deliverProgress(*task);
    return len;
  }

  void deliverChunk(UrlSessionTask& task, std::string_view chunk) {
    auto& t = task.impl();
    {
      std::lock_guard<std::mutex> lock(t.pendingMutex);
      t.pendingChunks.emplace_back(chunk);
      if (std::exchange(t.pendingScheduled, true)) return;  // the queued delivery takes it
    }
    auto d = currentDelegate();
    auto dt = std::static_pointer_cast<UrlSessionDataTask>(task.shared_from_this());
    std::weak_ptr<State> weakState = weak_from_this();
    deliver([d, dt, weakState] {
      auto& t = dt->impl();
      std::deque<std::string> chunks;
      {
        std::lock_guard<std::mutex> lock(t.pendingMutex);
        chunks.swap(t.pendingChunks);
        t.pendingScheduled = false;
      }
      std::size_t size = 0;
      for (std::string& chunk : chunks) {
        size += chunk.size();
        if (d) d->didReceiveData(dt, std::move(chunk));
      }
      std::size_t left = (t.undelivered -= size);
      auto st = weakState.lock();
      if (st && t.backpressure.load() && left <= st->config.receiveBufferLimit / 2) {
        st->post([dt] {
          auto& ti = dt->impl();
          if (!ti.backpressure.exchange(false)) return;
          ti.lastActivity = Clock::now();
          if (ti.active && !ti.paused()) curl_easy_pause(ti.easy, CURLPAUSE_CONT);
        });
      }
    });
  }

  void deliverProgress(UrlSessionTask& task) {
    auto& t = task.impl();
    if (t.hasCompletion()) return;
    if (t.progressPending.exchange(true)) return;
    auto d = currentDelegate();
    if (!d) {
      t.progressPending = false;
      return;
    }
    auto dl = std::static_pointer_cast<UrlSessionDownloadTask>(task.shared_from_this());
    deliver([d, dl] { deliverProgressNow(*d, dl); });
  }

  static void deliverProgressNow(UrlSessionDelegate& d,
                                 const std::shared_ptr<UrlSessionDownloadTask>& dl) {
    auto& t = dl->impl();
    t.progressPending = false;
    std::int64_t total = t.received.load();
    std::int64_t step = total - t.lastDeliveredTotal;
    if (step == 0) return;
    t.lastDeliveredTotal = total;
    d.didWriteData(dl, step, total, t.expected.load());
  }

  // The transfer ended (or is being ended) with `code`.
  void finishTransfer(const std::shared_ptr<UrlSessionTask>& task, CURLcode code) {
    auto& t = task->impl();
    if (t.completed) return;
    if (!t.haveFinalResponse && code == CURLE_OK && t.easy) finalResponse(*task);
    removeFromMulti(t);
    if (t.restartPending && !t.timedOut) {
      restartFromBeginning(task);
      return;
    }
    std::optional<UrlError> err;
    if (t.timedOut) {
      err = UrlError(UrlErrorCode::timedOut, "no data moved within the time-out");
    } else if (t.resourceFailed) {
      err = UrlError(UrlErrorCode::resourceUnavailable, "out of memory for the transfer");
    } else if (t.tooLong) {
      err = UrlError(UrlErrorCode::dataLengthExceedsMaximum,
                     "the body is longer than " +
                         std::to_string(task->originalRequest().maximumBodyLength) + " bytes");
    } else if (code != CURLE_OK) {
      err = urlErrorFromCurl(code);
      if (t.writeFailed) err = UrlError(UrlErrorCode::cannotCreateFile, "cannot write the file");
    } else if (t.writeFailed) {
      err = UrlError(UrlErrorCode::cannotCreateFile, "cannot write the file");
    }
    complete(task, err);
  }

  // Asks again for the whole body of a resumed download, without Range.
  void restartFromBeginning(const std::shared_ptr<UrlSessionTask>& task) {
    auto& t = task->impl();
    t.restartPending = false;
    t.restarted = true;
    t.activeTime += Clock::now() - t.runningSince;
    t.haveFinalResponse = false;
    t.building = HttpResponse{};
    t.redirectsSeen = 0;
    t.fileBase = 0;
    t.received = 0;
    t.expected = -1;
    if (::ftruncate(t.fd, 0) != 0 || ::lseek(t.fd, 0, SEEK_SET) != 0) {
      complete(task, UrlError(UrlErrorCode::cannotCreateFile, "cannot write the file"));
      return;
    }
    addToMulti(task);
  }

  void cancelTask(const std::shared_ptr<UrlSessionTask>& task) {
    auto& t = task->impl();
    if (t.completed) return;
    if (t.waiting) {
      waiting.remove(task);
      t.waiting = false;
    }
    removeFromMulti(t);
    t.started = true;
    complete(task, UrlError(UrlErrorCode::cancelled, "cancelled"));
  }

  // Delivers the end of a task, once.
  void complete(const std::shared_ptr<UrlSessionTask>& task, std::optional<UrlError> err) {
    auto& t = task->impl();
    if (t.completed) return;
    t.completed = true;
    // Held (and locked) until the completion has had the file and it is removed or kept.
    auto held = std::make_shared<HeldFile>(std::exchange(t.fd, -1));
    std::optional<HttpResponse> response;
    {
      std::lock_guard<std::mutex> lock(t.mutex);
      t.taskState = UrlSessionTaskState::completed;
      t.error = err;
      response = t.response;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      tasks.erase(std::remove(tasks.begin(), tasks.end(), task), tasks.end());
    }
    auto d = currentDelegate();
    std::filesystem::path file = t.file;
    bool keep = t.keepFileForResume;
    if (t.kind == UrlSessionTask::Kind::data) {
      auto dt = std::static_pointer_cast<UrlSessionDataTask>(task);
      if (t.dataCompletion) {
        std::string body = err ? std::string() : std::move(t.body);
        std::string().swap(t.body);  // a failed fetch's bytes go now, not with the task
        auto done = std::move(t.dataCompletion);
        deliver([done, body = std::move(body), response, err]() mutable {
          done(std::move(body), response, err);
        });
      } else if (d) {
        deliver([d, dt, err] { d->didComplete(dt, err); });
      }
      return;
    }
    auto dl = std::static_pointer_cast<UrlSessionDownloadTask>(task);
    auto cleanup = [file, keep, held] {
      if (file.empty()) return;
      if (keep) {
        keptPartials().keep(file.string(), held);
        return;
      }
      std::error_code ec;
      std::filesystem::remove(file, ec);
    };
    if (t.downloadCompletion) {
      auto done = std::move(t.downloadCompletion);
      std::optional<std::filesystem::path> location;
      if (!err && !file.empty()) location = file;
      deliver([done, location, response, err, cleanup] {
        done(location, response, err);
        cleanup();
      });
    } else if (d) {
      deliver([d, dl, err, file, cleanup] {
        deliverProgressNow(*d, dl);
        if (!err && !file.empty()) d->didFinishDownloading(dl, file);
        cleanup();
        d->didComplete(dl, err);
      });
    } else {
      deliver(cleanup);
    }
  }

  void suspendTask(const std::shared_ptr<UrlSessionTask>& task) {
    auto& t = task->impl();
    if (t.completed || t.userSuspended) return;
    t.userSuspended = true;
    if (t.active) {
      t.activeTime += Clock::now() - t.runningSince;
      curl_easy_pause(t.easy, CURLPAUSE_ALL);
    }
  }

  void resumeTask(const std::shared_ptr<UrlSessionTask>& task) {
    auto& t = task->impl();
    if (t.completed) return;
    if (!t.started) {
      begin(task);
      return;
    }
    if (!t.userSuspended) return;
    t.userSuspended = false;
    if (t.active) {
      auto now = Clock::now();
      t.lastActivity = now;
      t.runningSince = now;
      curl_easy_pause(t.easy, t.paused() ? CURLPAUSE_SEND_CONT : CURLPAUSE_CONT);
    }
  }

  void produceResumeData(const std::shared_ptr<UrlSessionTask>& task,
                         std::function<void(std::optional<std::string>)> completion) {
    auto& t = task->impl();
    std::optional<std::string> data;
    if (!t.completed && task->originalRequest().httpMethod == "GET") {
      ResumeData r;
      r.url = task->originalRequest().url;
      r.method = "GET";
      r.headers = task->originalRequest().headers;
      r.timeoutInterval = task->originalRequest().timeoutInterval;
      std::optional<HttpResponse> response;
      {
        std::lock_guard<std::mutex> lock(t.mutex);
        response = t.response;
      }
      if (response && response->isSuccess()) {
        r.etag = response->value("ETag").value_or("");
        r.lastModified = response->value("Last-Modified").value_or("");
      } else if (!response && t.resumeFrom) {
        r.etag = t.resumeFrom->etag;
        r.lastModified = t.resumeFrom->lastModified;
      }
      if (!t.file.empty() && (response ? response->isSuccess() : true)) {
        r.partialFile = t.file.string();
        r.bytesReceived = t.received.load();
        r.bytesExpected = t.expected.load();
        t.keepFileForResume = true;
      }
      data = r.encode();
    }
    deliver([completion, data] { completion(data); });
    cancelTask(task);
  }
};

// The process's transfer threads: a fixed set of loops, each one libcurl multi handle (with its
// connection pool and DNS cache) serving every session attached to it. A session stays on the
// loop it joined until it has become invalid and its last task has ended.
class TransferLoop {
 public:
  TransferLoop() : multi_(curl_multi_init()) {
    // Only once the thread runs is the loop usable; a thread that cannot start throws here.
    std::thread([this] {
      pthread_setname_np(pthread_self(), "url-transfer");
      run();
    }).detach();
  }

  CURLM* multi() const { return multi_; }
  int load() const { return load_.load(); }

  void attach(std::shared_ptr<UrlSession::State> st) {
    ++load_;
    std::lock_guard<std::mutex> lock(mutex_);
    joining_.push_back(std::move(st));
    curl_multi_wakeup(multi_);
  }

 private:
  void run() {
    std::vector<std::shared_ptr<UrlSession::State>> sessions;
    for (;;) {
      try {
        runWith(sessions);
      } catch (const std::bad_alloc&) {
        // Out of memory in the middle of a pass: what it was doing is lost, the loop goes on.
      } catch (const std::system_error&) {
      }
    }
  }

  void runWith(std::vector<std::shared_ptr<UrlSession::State>>& sessions) {
    while (true) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        sessions.reserve(sessions.size() + joining_.size());  // may throw: then nothing moved
        for (auto& st : joining_) sessions.push_back(std::move(st));
        joining_.clear();
      }
      for (auto& st : sessions) {
        st->runCommands();
        st->startWaiting();
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        char* priv = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
        auto* t = reinterpret_cast<UrlSessionTask::Impl*>(priv);
        auto st = t ? t->state.lock() : nullptr;
        if (!st) continue;
        auto it = st->active.find(msg->easy_handle);
        if (it == st->active.end()) continue;
        auto task = it->second;
        st->finishTransfer(task, msg->data.result);
      }
      // Slots freed by the transfers that just ended go to waiting tasks at once, not after the
      // next wake-up.
      bool again = false;
      for (auto& st : sessions) {
        st->checkTimeouts();
        again = st->startWaiting() || again;
      }
      if (again) continue;
      for (auto it = sessions.begin(); it != sessions.end();) {
        if ((*it)->drained()) {
          (*it)->leave();
          it = sessions.erase(it);
          --load_;
        } else {
          ++it;
        }
      }
      int timeout = 10000;
      for (auto& st : sessions) timeout = std::min(timeout, st->pollTimeoutMs());
      curl_multi_poll(multi_, nullptr, 0, timeout, nullptr);
    }
  }

  CURLM* multi_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<UrlSession::State>> joining_;  // (mutex_)
  std::atomic<int> load_{0};
};

// The loop with the fewest sessions; the loops start with the first session. Throws
// std::system_error when not a single transfer thread can be started.
TransferLoop& leastLoadedLoop() {
  static std::mutex mutex;
  static std::vector<TransferLoop*> loops;  // never destroyed: sessions run to the process's end
  std::lock_guard<std::mutex> lock(mutex);
  const std::size_t wanted = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 2, 4);
  while (loops.size() < wanted) {
    try {
      loops.push_back(new TransferLoop());
    } catch (const std::system_error&) {
      if (loops.empty()) throw;
      break;  // fewer threads than wanted: the ones there are carry the load
    }
  }
  TransferLoop* best = loops.front();
  for (TransferLoop* l : loops)
    if (l->load() < best->load()) best = l;
  return *best;
}

void UrlSession::State::attach() {
  TransferLoop& loop = leastLoadedLoop();
  multi = loop.multi();
  if (config.httpShouldSetCookies && !config.ephemeralStorage) {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  loop.attach(shared_from_this());
}

// ---------------------------------------------------------------------------------------------

UrlSessionTask::UrlSessionTask(Kind kind, std::uint64_t id, UrlRequest request,
                               std::weak_ptr<UrlSession> s)
    : kind_(kind),
      identifier_(id),
      request_(std::move(request)),
      droppedHeaders_(request_.headers.removeInvalid()),
      session_(std::move(s)),
      impl_(std::make_unique<Impl>()) {
  impl_->kind = kind;
}

UrlSessionTask::~UrlSessionTask() = default;

UrlSessionTaskState UrlSessionTask::state() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->taskState;
}

std::optional<HttpResponse> UrlSessionTask::response() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->response;
}

std::optional<UrlError> UrlSessionTask::error() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->error;
}

std::int64_t UrlSessionTask::countOfBytesReceived() const {
  return impl_->received.load();
}
std::int64_t UrlSessionTask::countOfBytesExpectedToReceive() const {
  return impl_->expected.load();
}

void UrlSessionTask::resume() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->taskState != UrlSessionTaskState::suspended) return;
    impl_->taskState = UrlSessionTaskState::running;
    impl_->suspendRequested = false;
  }
  auto st = impl_->state.lock();
  if (!st) return;
  auto self = shared_from_this();
  st->post([st, self] { st->resumeTask(self); });
}

void UrlSessionTask::suspend() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->taskState != UrlSessionTaskState::running) return;
    impl_->taskState = UrlSessionTaskState::suspended;
    impl_->suspendRequested = true;
  }
  auto st = impl_->state.lock();
  if (!st) return;
  auto self = shared_from_this();
  st->post([st, self] { st->suspendTask(self); });
}

void UrlSessionTask::cancel() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->taskState == UrlSessionTaskState::completed ||
        impl_->taskState == UrlSessionTaskState::canceling)
      return;
    impl_->taskState = UrlSessionTaskState::canceling;
  }
  auto st = impl_->state.lock();
  if (!st) return;
  auto self = shared_from_this();
  st->post([st, self] { st->cancelTask(self); });
}

std::string UrlSessionTask::description() const {
  return "Task <" + std::to_string(identifier_) + "> " + request_.httpMethod + " " + request_.url;
}

void UrlSessionDownloadTask::cancelByProducingResumeData(
    std::function<void(std::optional<std::string>)> completion) {
  auto st = impl().state.lock();
  if (!st) {
    completion(std::nullopt);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(impl().mutex);
    if (impl().taskState != UrlSessionTaskState::completed)
      impl().taskState = UrlSessionTaskState::canceling;
  }
  auto self = shared_from_this();
  st->post(
      [st, self, completion = std::move(completion)] { st->produceResumeData(self, completion); });
}

// ---------------------------------------------------------------------------------------------

UrlSessionConfiguration UrlSessionConfiguration::defaultConfiguration() {
  return {};
}

UrlSessionConfiguration UrlSessionConfiguration::ephemeral() {
  UrlSessionConfiguration c;
  c.ephemeralStorage = true;
  c.httpShouldSetCookies = false;
  c.requestCachePolicy = CachePolicy::reloadIgnoringLocalCacheData;
  return c;
}

UrlSessionConfiguration UrlSessionConfiguration::background(std::string identifier) {
  UrlSessionConfiguration c;
  c.identifier = std::move(identifier);
  c.httpMaximumConnectionsPerHost = 3;
  return c;
}

std::shared_ptr<UrlSession> UrlSession::shared() {
  // Never destroyed: callers may use it until the process exits.
  static auto* session =
      new std::shared_ptr<UrlSession>(create(UrlSessionConfiguration::defaultConfiguration()));
  return *session;
}

std::shared_ptr<UrlSession> UrlSession::create(UrlSessionConfiguration configuration,
                                               std::shared_ptr<UrlSessionDelegate> delegate,
                                               std::shared_ptr<DispatchQueue> delegateQueue) {
  initCurlOnce();
  auto session = std::shared_ptr<UrlSession>(new UrlSession());
  auto st = std::make_shared<State>();
  st->config = std::move(configuration);
  st->handle = session;
  st->delegate = std::move(delegate);
  st->externalQueue = std::move(delegateQueue);
  // What killed processes left behind in the folder goes when this process first uses it.
  {
    std::error_code ec;
    const auto folder = st->downloadFolder();
    if (std::filesystem::is_directory(folder, ec) && keptPartials().firstUse(folder))
      removeAbandonedPartials(folder);
  }
  if (!st->externalQueue) st->ownQueue = SerialQueue::start("url-delivery");
  st->attach();
  session->state_ = st;
  return session;
}

UrlSession::~UrlSession() {
  if (state_) finishTasksAndInvalidate();
}

const UrlSessionConfiguration& UrlSession::configuration() const {
  return state_->config;
}

std::shared_ptr<UrlSessionDelegate> UrlSession::delegate() const {
  return state_->currentDelegate();
}

namespace {

template <typename T>
std::shared_ptr<T> makeTask(const std::shared_ptr<UrlSession::State>& st,
                            const std::shared_ptr<UrlSession>& session, UrlRequest request) {
  auto task = std::make_shared<T>(st->nextIdentifier++, std::move(request), session);
  auto& t = task->impl();
  t.state = st;
  t.owner = task;
  return task;
}

}  // namespace

template <typename T>
static void registerTask(const std::shared_ptr<UrlSession::State>& st,
                         const std::shared_ptr<T>& task) {
  std::unique_lock<std::mutex> lock(st->mutex);
  if (st->invalidated) {
    task->impl().createdInvalid = true;
  }
  // Every task is listed until it completes, invalid ones too (their resume completes them).
  st->tasks.push_back(task);
  if (!st->invalidated) return;
  // An invalid session keeps running until this task has completed as cancelled; once its
  // transfer thread has ended, the task completes here.
  if (!st->exited) {
    st->commands.push_back([st, task] { st->begin(task); });
    st->wakeLocked();
    return;
  }
  lock.unlock();
  st->begin(task);
}

std::shared_ptr<UrlSessionDataTask> UrlSession::dataTask(UrlRequest request,
                                                         DataCompletion completion) {
  auto task = makeTask<UrlSessionDataTask>(state_, shared_from_this(), std::move(request));
  task->impl().dataCompletion = std::move(completion);
  registerTask(state_, task);
  return task;
}

std::shared_ptr<UrlSessionDataTask> UrlSession::dataTask(UrlRequest request) {
  auto task = makeTask<UrlSessionDataTask>(state_, shared_from_this(), std::move(request));
  registerTask(state_, task);
  return task;
}

std::shared_ptr<UrlSessionDownloadTask> UrlSession::downloadTask(UrlRequest request,
                                                                 DownloadCompletion completion) {
  auto task = makeTask<UrlSessionDownloadTask>(state_, shared_from_this(), std::move(request));
  task->impl().downloadCompletion = std::move(completion);
  registerTask(state_, task);
  return task;
}

std::shared_ptr<UrlSessionDownloadTask> UrlSession::downloadTask(UrlRequest request) {
  auto task = makeTask<UrlSessionDownloadTask>(state_, shared_from_this(), std::move(request));
  registerTask(state_, task);
  return task;
}

std::shared_ptr<UrlSessionDownloadTask> UrlSession::downloadTaskWithResumeData(
    std::string_view resumeData, DownloadCompletion completion) {
  auto data = ResumeData::decode(resumeData);
  if (!data) return nullptr;
  UrlRequest request(data->url);
  request.headers = data->headers;
  request.timeoutInterval = data->timeoutInterval;
  auto task = makeTask<UrlSessionDownloadTask>(state_, shared_from_this(), std::move(request));
  task->impl().resumeFrom = std::move(*data);
  task->impl().downloadCompletion = std::move(completion);
  registerTask(state_, task);
  return task;
}

std::shared_ptr<UrlSessionDownloadTask> UrlSession::downloadTaskWithResumeData(
    std::string_view resumeData) {
  return downloadTaskWithResumeData(resumeData, nullptr);
}

void UrlSession::getAllTasks(std::function<void(TaskList)> completion) {
  auto st = state_;
  TaskList list;
  {
    std::lock_guard<std::mutex> lock(st->mutex);
    list = st->tasks;
  }
  st->deliver([completion = std::move(completion), list = std::move(list)]() mutable {
    completion(std::move(list));
  });
}

void UrlSession::finishTasksAndInvalidate() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->invalidated = true;
  state_->wakeLocked();
}

void UrlSession::invalidateAndCancel() {
  TaskList list;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->invalidated = true;
    list = state_->tasks;
  }
  for (auto& t : list) t->cancel();
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->wakeLocked();
}

bool UrlSession::isInvalidated() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->invalidated;
}

}  // namespace platform
