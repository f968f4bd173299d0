#include "hlsget/engine/transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/scramble.h"
#include "platform/dispatch/dispatch_queue.h"

namespace hlsget::detail {

namespace {

std::atomic<long> gTimeoutSeconds{60};
constexpr std::size_t kMaxPlaylistBytes = 64u << 20;

Error makeUrlError(long code) {
  return Error{kUrlErrorDomain, code, {}};
}

Error errorOf(CURLcode rc) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return makeUrlError(UrlErrorCode::badURL);
    case CURLE_OPERATION_TIMEDOUT:
      return makeUrlError(UrlErrorCode::timedOut);
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      return makeUrlError(UrlErrorCode::cannotConnectToHost);
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return makeUrlError(UrlErrorCode::networkConnectionLost);
    case CURLE_WRITE_ERROR:
      return makeUrlError(UrlErrorCode::cannotCreateFile);
    case CURLE_FILESIZE_EXCEEDED:
      return makeUrlError(UrlErrorCode::badServerResponse);
    default:
      return makeUrlError(UrlErrorCode::unknown);
  }
}

}  // namespace

// One transfer on the loop.
class DownloadTask : public std::enable_shared_from_this<DownloadTask> {
 public:
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  bool toFile = false;
  int fd = -1;
  std::string tempPath;
  std::string body;
  bool tooLarge = false;
  std::function<void(DataResult)> dataCompletion;
  DownloadCompletion downloadCompletion;
  bool done = false;  // loop thread only
  std::atomic<bool> paused{false};

  ~DownloadTask() {
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
    if (fd >= 0) ::close(fd);
  }

  static size_t onData(char* ptr, size_t size, size_t n, void* user) {
    auto* self = static_cast<DownloadTask*>(user);
    size_t len = size * n;
    // Pausing from inside the write callback holds even data that has already arrived.
    if (self->paused.load()) return CURL_WRITEFUNC_PAUSE;
    if (self->toFile) {
      size_t done = 0;
      while (done < len) {
        ssize_t w = ::write(self->fd, ptr + done, len - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          return 0;
        }
        done += static_cast<size_t>(w);
      }
      return len;
    }
    if (self->body.size() + len > kMaxPlaylistBytes) {
      self->tooLarge = true;
      return 0;
    }
    self->body.append(ptr, len);
    return len;
  }
};

namespace {

// One libcurl multi handle on its own thread; completions go to one serial delivery queue.
class Loop {
 public:
  static Loop& shared() {
    static Loop* loop = new Loop();  // lives for the whole process
    return *loop;
  }

  void post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(std::move(fn));
    }
    curl_multi_wakeup(multi_);
  }

  void add(std::shared_ptr<DownloadTask> task, bool paused = false) {
    post([this, task, paused] {
      if (task->done) return;
      running_[task->easy] = task;
      curl_multi_add_handle(multi_, task->easy);
      if (paused) {
        task->paused = true;
        curl_easy_pause(task->easy, CURLPAUSE_ALL);
      }
    });
  }

  void finish(const std::shared_ptr<DownloadTask>& task, CURLcode rc) {
    if (task->done) return;
    task->done = true;
    if (running_.erase(task->easy)) curl_multi_remove_handle(multi_, task->easy);
    long status = 0;
    curl_easy_getinfo(task->easy, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    curl_easy_getinfo(task->easy, CURLINFO_EFFECTIVE_URL, &effective);
    std::string finalUrl = effective && status != 0 ? effective : "";
    if (task->fd >= 0) {
      if (::close(task->fd) != 0 && rc == CURLE_OK) rc = CURLE_WRITE_ERROR;
      task->fd = -1;
    }
    delivery_.async([task, rc, status, finalUrl] {
      if (task->toFile) {
        std::optional<std::string> location;
        std::optional<Error> error;
        if (rc == CURLE_OK) {
          location = task->tempPath;
        } else {
          error =
              rc == CURLE_ABORTED_BY_CALLBACK ? makeUrlError(UrlErrorCode::cancelled) : errorOf(rc);
        }
        if (task->downloadCompletion)
          task->downloadCompletion(location, static_cast<int>(status), error);
        task->downloadCompletion = nullptr;
        // Whatever the receiver did not move away is removed.
        std::error_code ignored;
        std::filesystem::remove(task->tempPath, ignored);
      } else {
        DataResult result;
        if (rc != CURLE_OK) {
          result.error = rc == CURLE_ABORTED_BY_CALLBACK ? makeUrlError(UrlErrorCode::cancelled)
                         : task->tooLarge ? makeUrlError(UrlErrorCode::badServerResponse)
                                          : errorOf(rc);
        } else {
          result.hasBody = true;
          result.body = std::move(task->body);
        }
        result.status = static_cast<int>(status);
        result.finalUrl = finalUrl;
        if (task->dataCompletion) task->dataCompletion(std::move(result));
        task->dataCompletion = nullptr;
      }
    });
  }

 private:
  Loop() : delivery_(UNSCRAMBLE("hlsget.delivery")) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { run(); });
    thread_.detach();
  }

  void run() {
    for (;;) {
      std::deque<std::function<void()>> commands;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        commands.swap(commands_);
      }
      for (auto& c : commands) c();
      int active = 0;
      curl_multi_perform(multi_, &active);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = running_.find(msg->easy_handle);
        if (it == running_.end()) continue;
        std::shared_ptr<DownloadTask> task = it->second;
        finish(task, msg->data.result);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::deque<std::function<void()>> commands_;
  std::unordered_map<CURL*, std::shared_ptr<DownloadTask>> running_;  // loop thread only
  platform::DispatchQueue delivery_;
  std::thread thread_;
};

std::shared_ptr<DownloadTask> makeTask(const std::string& url, const HeaderFields& headers) {
  auto task = std::make_shared<DownloadTask>();
  task->easy = curl_easy_init();
  if (!task->easy) return nullptr;
  CURL* e = task->easy;
  long timeout = gTimeoutSeconds.load();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 16L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, timeout);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, timeout);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &DownloadTask::onData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, task.get());
  for (const auto& [name, value] : headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    task->headerList = curl_slist_append(task->headerList, line.c_str());
  }
  if (task->headerList) curl_easy_setopt(e, CURLOPT_HTTPHEADER, task->headerList);
  return task;
}

}  // namespace

Error urlError(UrlErrorCode code) {
  return makeUrlError(code);
}

Error fileError(const std::error_code& ec) {
  return Error{kPosixErrorDomain, static_cast<long>(ec.value()), ec.message()};
}

void setRequestTimeoutSeconds(long seconds) {
  gTimeoutSeconds.store(seconds < 1 ? 1 : seconds);
}

bool isAddress(const std::string& text) {
  if (text.empty()) return false;
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(u);
  return ok;
}

void loadData(const std::string& url, const HeaderFields& headers,
              std::function<void(DataResult)> completion) {
  Loop& loop = Loop::shared();
  auto task = makeTask(url, headers);
  if (!task) {
    DataResult r;
    r.error = makeUrlError(UrlErrorCode::unknown);
    completion(std::move(r));
    return;
  }
  task->dataCompletion = std::move(completion);
  loop.add(task);
}

std::shared_ptr<DownloadTask> makeDownload(const std::shared_ptr<platform::UrlSession>& session,
                                            const std::string& url, const HeaderFields& headers,
                                            DownloadCompletion completion) {
  (void)session;  // every transfer runs on the engine's one loop
  auto task = makeTask(url, headers);
  std::string temp = (std::filesystem::temp_directory_path() / "hlsget-XXXXXX").string();
  int fd = task ? ::mkstemp(temp.data()) : -1;
  if (fd < 0) {
    completion(std::nullopt, 0, makeUrlError(UrlErrorCode::cannotCreateFile));
    return nullptr;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  task->toFile = true;
  task->fd = fd;
  task->tempPath = temp;
  task->downloadCompletion = std::move(completion);
  return task;
}

void launch(DownloadTask& task, bool paused) { Loop::shared().add(task.shared_from_this(), paused); }

void suspendTask(DownloadTask& task) {
  auto t = task.shared_from_this();
  t->paused = true;
  Loop::shared().post([t] {
    if (!t->done && t->paused) curl_easy_pause(t->easy, CURLPAUSE_ALL);
  });
}

void resumeTask(DownloadTask& task) {
  auto t = task.shared_from_this();
  Loop::shared().post([t] {
    t->paused = false;
    if (!t->done) curl_easy_pause(t->easy, CURLPAUSE_CONT);
  });
}

void cancelTask(DownloadTask& task) {
  auto t = task.shared_from_this();
  Loop& loop = Loop::shared();
  loop.post([t, &loop] { loop.finish(t, CURLE_ABORTED_BY_CALLBACK); });
}

}  // namespace hlsget::detail
