#include "hlsget/front/normal_downloader.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/scramble.h"
#include "hlsget/engine/file_store.h"
#include "hlsget/engine/request_headers.h"
#include "platform/net/url/url_session.h"

namespace hlsget {

namespace {

namespace fs = std::filesystem;

// Hands the session's callbacks to the downloader while it lives. The session keeps its delegate
// until it is invalidated, so the delegate must not keep the downloader.
class SessionDelegate : public platform::UrlSessionDelegate {
 public:
  explicit SessionDelegate(std::weak_ptr<NormalDownloader> owner) : owner_(std::move(owner)) {}

  void didWriteData(const std::shared_ptr<platform::UrlSessionDownloadTask>& task, std::int64_t,
                    std::int64_t totalBytesWritten,
                    std::int64_t totalBytesExpectedToWrite) override {
    if (auto owner = owner_.lock())
      owner->onProgress(task, totalBytesWritten, totalBytesExpectedToWrite);
  }
  void didFinishDownloading(const std::shared_ptr<platform::UrlSessionDownloadTask>& task,
                            const fs::path& location) override {
    if (auto owner = owner_.lock()) owner->onFinished(task, location);
  }
  void didComplete(const std::shared_ptr<platform::UrlSessionTask>& task,
                   const std::optional<platform::UrlError>& error) override {
    if (auto owner = owner_.lock()) owner->onCompleted(task, error);
  }

 private:
  std::weak_ptr<NormalDownloader> owner_;
};

// The application's bundle identifier; applications on this platform have none.
std::string bundleIdentifier() {
  return {};
}

// Unique per construction: the time in microseconds, moved on when two constructions share one.
std::string makeSessionIdentifier() {
  static std::mutex mutex;
  static double last = 0;
  double now = secondsSince1970();
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (now <= last + 1e-6) now = last + 2e-6;
    last = now;
  }
  const std::string format = UNSCRAMBLE("%shlsget.downloads.%.6f");
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format.c_str(), bundleIdentifier().c_str(), now);
  return buffer;
}

// Request header fields from the header text (requestHeadersFromJson).
void applyHeaders(const std::string& headers, platform::UrlRequest& request) {
  for (const auto& [name, value] : requestHeadersFromJson(headers)) request.setValue(name, value);
}

bool isDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

std::optional<std::string> readWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// Replaces whatever file is at `to` with `bytes` (or a copy of `from`) in one rename, so the
// destination never holds a partial file. The temporary file is made new (no link at its name is
// followed) and the rename replaces a link at `to` rather than writing through it.
bool replaceFile(const fs::path& to, const std::string* bytes, const fs::path* from) {
  if (isDirectory(to)) return false;
  // A short name beside the destination, so that a destination name of the longest length the
  // file system allows still has its temporary file.
  static std::atomic<unsigned> counter{0};
  fs::path temporary = to.parent_path() / (UNSCRAMBLE(".part-") + std::to_string(::getpid()) + "-" +
                                           std::to_string(counter.fetch_add(1)));
  std::error_code ec;
  bool written = false;
  int fd = createFileForWriting(temporary.string());
  if (fd >= 0) {
    auto put = [fd](const char* p, std::size_t n) {
      while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
      }
      return true;
    };
    if (bytes != nullptr) {
      written = put(bytes->data(), bytes->size());
    } else {
      std::ifstream in(*from, std::ios::binary);
      std::vector<char> buffer(1 << 20);
      written = static_cast<bool>(in);
      while (written && in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        written = put(buffer.data(), static_cast<std::size_t>(in.gcount()));
      }
      written = written && !in.bad();
    }
    if (::close(fd) != 0) written = false;
  }
  if (!written) {
    fs::remove(temporary, ec);
    return false;
  }
  fs::rename(temporary, to, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<NormalDownloader> NormalDownloader::create(
    std::weak_ptr<DownloadEventReceiver> plugin) {
  auto downloader = std::make_shared<NormalDownloader>(PassKey(), std::move(plugin));
  auto configuration = platform::UrlSessionConfiguration::background(makeSessionIdentifier());
  configuration.httpMaximumConnectionsPerHost = 3;
  downloader->session_ = platform::UrlSession::create(
      std::move(configuration), std::make_shared<SessionDelegate>(downloader->weak_from_this()));
  return downloader;
}

NormalDownloader::NormalDownloader(PassKey, std::weak_ptr<DownloadEventReceiver> plugin)
    : plugin_(std::move(plugin)) {}

NormalDownloader::~NormalDownloader() {
  if (session_) session_->invalidateAndCancel();
}

void NormalDownloader::send(const DownloadEvent& event) {
  if (auto plugin = plugin_.lock()) plugin->sendMessage(event);
}

std::string NormalDownloader::taskIdFor(const platform::UrlSessionTask& task) const {
  std::string identifier = session_->configuration().identifier;
  if (identifier.empty()) identifier = UNSCRAMBLE("url.task");
  return identifier + "." + std::to_string(task.taskIdentifier());
}

std::optional<fs::path> NormalDownloader::destination(const TaskRecord& record) {
  if (!isUsableDestination(record.saveDir, record.fileName)) return std::nullopt;
  return fs::path(record.saveDir) / record.fileName;
}

std::optional<TaskRecord> NormalDownloader::record(const std::string& taskId) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = runnerTaskDict_.find(taskId);
  if (it == runnerTaskDict_.end()) return std::nullopt;
  return it->second;
}

std::string NormalDownloader::enqueue(const std::string& url, const std::string& fileName,
                                      const std::string& saveDir, const std::string& headers) {
  auto address = platform::makeUrl(url);
  if (!address) return {};
  platform::UrlRequest request(*address, platform::CachePolicy::useProtocolCachePolicy, 60);
  applyHeaders(headers, request);
  // No redirect from the public internet into the user's own machine or networks.
  request.addressPolicy = platform::AddressPolicy::publicOnceReached;
  auto task = session_->downloadTask(std::move(request));
  if (!task) return {};
  std::string taskId = taskIdFor(*task);
  // A name that is not one path component has nowhere to go inside the save folder: the task
  // fails at once, before its transfer starts (its completion finds no record and sends nothing).
  if (!isUsableDestination(saveDir, fileName)) {
    task->cancel();
    send(DownloadEvent::failed(taskId, 0));
    return taskId;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    TaskRecord record;
    record.url = url;
    record.fileName = fileName;
    record.saveDir = saveDir;
    record.headers = headers;
    runnerTaskDict_[taskId] = std::move(record);
  }
  task->resume();
  return taskId;
}

void NormalDownloader::onProgress(const std::shared_ptr<platform::UrlSessionDownloadTask>& task,
                                  std::int64_t written, std::int64_t expected) {
  if (expected < 1) return;  // the size is unknown
  // The body of an answer outside 200-299 is an error page, not the file: it makes no progress.
  auto response = task->response();
  if (response && !response->isSuccess()) return;
  std::int64_t p =
      roundHalfAway(static_cast<double>(written) * 100.0 / static_cast<double>(expected));
  std::string taskId = taskIdFor(*task);
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = runnerTaskDict_.find(taskId);
    std::int64_t last = it == runnerTaskDict_.end() ? 0 : it->second.progress;
    if (!normalProgressIsReported(last, p)) return;
    if (it != runnerTaskDict_.end()) it->second.progress = p;
  }
  send(DownloadEvent::running(taskId, p, written));
}

void NormalDownloader::onFinished(const std::shared_ptr<platform::UrlSessionDownloadTask>& task,
                                  const fs::path& location) {
  std::string taskId = taskIdFor(*task);
  std::optional<TaskRecord> found = record(taskId);
  if (!found) return;
  // An answer outside 200-299 is an error page, not the file: the completion reports it failed.
  auto response = task->response();
  if (!response || !response->isSuccess()) return;
  auto to = destination(*found);
  if (!to || !replaceFile(*to, nullptr, &location)) {
    send(DownloadEvent::failed(taskId, 0));
    return;
  }
  std::error_code ec;
  auto size = fs::file_size(*to, ec);
  send(DownloadEvent::complete(taskId, ec ? 0 : static_cast<std::int64_t>(size)));
}

void NormalDownloader::onCompleted(const std::shared_ptr<platform::UrlSessionTask>& task,
                                   const std::optional<platform::UrlError>& error) {
  auto response = task->response();
  bool good = response && response->isSuccess();
  if (!error && good) return;
  std::string taskId = taskIdFor(*task);
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = runnerTaskDict_.find(taskId);
    if (it == runnerTaskDict_.end()) return;
    // The completion of a task stopped by pause.
    if (it->second.pausedFlag == 1) return;
    runnerTaskDict_.erase(it);
  }
  if (error && error->isCancelled()) {
    send(DownloadEvent::canceled(taskId));
  } else {
    send(DownloadEvent::failed(taskId, 0));
  }
}

void NormalDownloader::cancel(const std::string& taskId) {
  std::weak_ptr<NormalDownloader> weak = weak_from_this();
  session_->getAllTasks([weak, taskId](platform::UrlSession::TaskList tasks) {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& task : tasks) {
      if (self->taskIdFor(*task) != taskId) continue;
      task->cancel();
      {
        std::lock_guard<std::mutex> guard(self->lock_);
        self->runnerTaskDict_.erase(taskId);
      }
      self->send(DownloadEvent::canceled(taskId));
      return;
    }
    // A paused task has no transfer left, only its record and its resume data at the
    // destination: cancelling it ends the record and deletes the resume data, which would
    // otherwise look like the download.
    std::optional<TaskRecord> paused;
    {
      std::lock_guard<std::mutex> guard(self->lock_);
      auto it = self->runnerTaskDict_.find(taskId);
      if (it != self->runnerTaskDict_.end() && it->second.status == DownloadStatus::paused) {
        paused = it->second;
        self->runnerTaskDict_.erase(it);
      }
    }
    if (!paused) return;
    if (auto at = destination(*paused)) {
      auto data = readWholeFile(*at);
      if (data && platform::ResumeData::decode(*data)) {
        std::error_code ec;
        fs::remove(*at, ec);
      }
    }
    self->send(DownloadEvent::canceled(taskId));
  });
}

void NormalDownloader::pause(const std::string& taskId) {
  std::weak_ptr<NormalDownloader> weak = weak_from_this();
  session_->getAllTasks([weak, taskId](platform::UrlSession::TaskList tasks) {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& task : tasks) {
      auto download = std::dynamic_pointer_cast<platform::UrlSessionDownloadTask>(task);
      if (!download || self->taskIdFor(*download) != taskId ||
          download->state() != platform::UrlSessionTaskState::running) {
        continue;
      }
      std::int64_t r = download->countOfBytesReceived();
      std::int64_t e = download->countOfBytesExpectedToReceive();
      std::int64_t p =
          e < 1 ? 0 : roundHalfAway(static_cast<double>(r) * 100.0 / static_cast<double>(e));
      std::optional<TaskRecord> found = self->record(taskId);
      if (!found) break;
      auto to = destination(*found);
      // The paused event waits until the resume data is in place, so that a "resume" answering
      // it finds the data. The data arrives on the delivery queue before the task's own
      // completion (with `cancelled`), which then sees the paused flag. No data means the task
      // ended on its own first: its completion reports it, and it is not paused.
      download->cancelByProducingResumeData(
          [weak, taskId, to, p, r](std::optional<std::string> data) {
            auto owner = weak.lock();
            // A task cancelled meanwhile (its record is gone) is not paused either.
            if (!data || !owner || !owner->record(taskId)) return;
            if (to) replaceFile(*to, &*data, nullptr);
            {
              std::lock_guard<std::mutex> guard(owner->lock_);
              auto it = owner->runnerTaskDict_.find(taskId);
              if (it == owner->runnerTaskDict_.end()) return;
              it->second.progress = p;
              it->second.status = DownloadStatus::paused;
              it->second.pausedFlag = 1;
            }
            owner->send(DownloadEvent::paused(taskId, p, r));
          });
    }
  });
}

std::optional<std::string> NormalDownloader::resume(const std::string& taskId) {
  std::optional<TaskRecord> found = record(taskId);
  if (found && found->status == DownloadStatus::paused) {
    auto from = destination(*found);
    std::optional<std::string> data = from ? readWholeFile(*from) : std::nullopt;
    auto task = data ? session_->downloadTaskWithResumeData(*data) : nullptr;
    if (task) {
      std::string newId = taskIdFor(*task);
      TaskRecord moved = *found;
      moved.status = DownloadStatus::running;
      moved.pausedFlag = 0;
      {
        std::lock_guard<std::mutex> guard(lock_);
        runnerTaskDict_[newId] = std::move(moved);
        runnerTaskDict_.erase(taskId);
      }
      task->resume();
      return newId;
    }
  }
  cancel(taskId);
  return std::nullopt;
}

void NormalDownloader::remove(const std::string& taskId, const std::string& saveDir,
                              const std::string& fileName) {
  cancel(taskId);
  // A name that is not one path component names no task's file.
  if (!isUsableDestination(saveDir, fileName)) return;
  std::error_code ec;
  fs::remove_all(fs::path(saveDir) / fileName, ec);
}

}  // namespace hlsget
