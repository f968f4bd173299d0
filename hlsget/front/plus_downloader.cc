#include "hlsget/front/plus_downloader.h"

#include "common/scramble.h"
#include "hlsget/engine/file_store.h"
#include "hlsget/engine/plus_download_operation.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/net/url/url_session.h"

namespace hlsget {

std::shared_ptr<PlusDownloader> PlusDownloader::create(
    std::weak_ptr<DownloadEventReceiver> plugin) {
  return std::make_shared<PlusDownloader>(PassKey(), std::move(plugin));
}

PlusDownloader::PlusDownloader(PassKey, std::weak_ptr<DownloadEventReceiver> plugin)
    : plugin_(std::move(plugin)),
      queue_(std::make_unique<platform::OperationQueue>(UNSCRAMBLE("hlsget.plus.tasks"))) {
  queue_->setQualityOfService(platform::QualityOfService::utility);
  session_ = platform::UrlSession::create(
      platform::UrlSessionConfiguration::defaultConfiguration(), nullptr,
      std::make_shared<platform::DispatchQueue>(UNSCRAMBLE("hlsget.plus.delivery")));
}

PlusDownloader::~PlusDownloader() = default;

// The plugin is held weakly, so an event that arrives after it is gone is dropped.
void PlusDownloader::send(const DownloadEvent& event) {
  if (auto plugin = plugin_.lock()) plugin->sendMessage(event);
}

std::string PlusDownloader::enqueue(const std::string& url, const std::string& fileName,
                                    const std::string& saveDir, const std::string& headers,
                                    std::optional<std::int64_t> maxBandwidth,
                                    const TrackRequest& tracks) {
  std::string subFileDir = saveDir + fileName + UNSCRAMBLE("-plus");
  std::string playlistPath = saveDir + fileName;
  std::string taskId = makePlusTaskId(fileName, secondsSince1970());

  DownloadConfig config;
  config.url = url;
  config.taskId = taskId;
  config.headers = headers;
  config.maxConcurrenceCount = 4;
  config.subFileSavePath = subFileDir;
  config.plusFileSavePath = playlistPath;
  config.maxBandwidth = maxBandwidth;
  config.tracks = tracks.given.normalized();

  // A name that is not one path component would put the copy outside the save folder (or be the
  // folder itself); a choice of renditions that cannot be read says nothing of what to keep.
  if (!isUsableDestination(saveDir, fileName) || tracks.refused) {
    send(DownloadEvent::failed(taskId, -1));
    return taskId;
  }

  std::vector<std::string> writers;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (operations_.count(taskId) != 0) return taskId;
    for (const auto& [id, op] : operations_) {
      if (op->config().plusFileSavePath == playlistPath) writers.push_back(id);
    }
  }
  // One task at a time writes a destination: an older one for the same paths ends first.
  for (const auto& id : writers) cancel(id);

  std::weak_ptr<PlusDownloader> weak = weak_from_this();
  auto operation = std::make_shared<PlusDownloadOperation>(
      std::move(config), session_,
      [weak, taskId](double fraction, std::uint64_t bytes) {
        if (auto self = weak.lock()) self->onProgress(taskId, fraction, bytes);
      },
      [weak, taskId](const std::optional<platform::UrlError>& error,
                     const std::optional<std::string>& path, std::uint64_t bytes) {
        if (auto self = weak.lock()) self->onResult(taskId, error, path, bytes);
      });

  {
    std::lock_guard<std::mutex> guard(lock_);
    TaskRecord record;
    record.url = url;
    record.fileName = fileName;
    record.saveDir = saveDir;
    record.headers = headers;
    runner_[taskId] = std::move(record);
    operations_[taskId] = operation;
    if (!operation->config().tracks.isDefault()) choices_[taskId] = operation->config().tracks;
  }
  queue_->addOperation(operation);
  return taskId;
}

std::string PlusDownloader::retry(const std::string& taskId, const std::string& url,
                                  const std::string& fileName, const std::string& saveDir,
                                  const std::string& headers,
                                  std::optional<std::int64_t> maxBandwidth,
                                  const TrackRequest& tracks) {
  TrackRequest request = tracks;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = choices_.find(taskId);
    if (it != choices_.end()) {
      if (!request.given.audio) request.given.audio = it->second.audio;
      if (!request.given.subtitles) request.given.subtitles = it->second.subtitles;
      choices_.erase(it);
    }
  }
  cancel(taskId);
  return enqueue(url, fileName, saveDir, headers, maxBandwidth, request);
}

void PlusDownloader::onProgress(const std::string& taskId, double fraction, std::uint64_t bytes) {
  std::int64_t p = roundHalfAway(fraction * 100.0);
  // 100 means every file has arrived; 999 of 1000 is not that.
  if (fraction < 1.0 && p > 99) p = 99;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = runner_.find(taskId);
    std::int64_t last = it == runner_.end() ? 0 : it->second.progress;
    // The last percentage is compared and replaced under one lock, so two callbacks cannot both be
    // judged against the same old value.
    if (!plusProgressIsReported(last, p)) return;
    if (it != runner_.end()) it->second.progress = p;
  }
  send(DownloadEvent::running(taskId, p, static_cast<std::int64_t>(bytes)));
}

void PlusDownloader::onResult(const std::string& taskId,
                              const std::optional<platform::UrlError>& error,
                              const std::optional<std::string>& path, std::uint64_t bytes) {
  if (!error) {
    if (!path) return;
    {
      std::lock_guard<std::mutex> guard(lock_);
      runner_.erase(taskId);
      operations_.erase(taskId);
    }
    send(DownloadEvent::complete(taskId, static_cast<std::int64_t>(bytes)));
    return;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = runner_.find(taskId);
    if (it != runner_.end() && it->second.pausedFlag == 1) return;
    runner_.erase(taskId);
    operations_.erase(taskId);
  }
  send(DownloadEvent::failed(taskId, -1));
}

void PlusDownloader::pause(const std::string& taskId) {
  std::shared_ptr<PlusDownloadOperation> operation;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = operations_.find(taskId);
    if (it == operations_.end()) return;
    operation = it->second;
  }
  operation->suspend();
  // Read after suspend, so the paused event carries figures taken once the operation was told to
  // stop. A fraction of 0.426 becomes 42.6 and is reported as 43.
  float percent = operation->currentProgress() * 100.0f;
  std::int64_t p = roundHalfAway(percent);
  std::uint64_t b = operation->downloadedBytes();
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = runner_.find(taskId);
    if (it != runner_.end()) {
      it->second.progress = p;
      it->second.status = DownloadStatus::paused;
      it->second.pausedFlag = 1;
    }
  }
  send(DownloadEvent::paused(taskId, p, static_cast<std::int64_t>(b)));
}

std::optional<std::string> PlusDownloader::resume(const std::string& taskId) {
  std::shared_ptr<PlusDownloadOperation> operation;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Only a record marked paused leads to an operation. A running task leaves the pointer null
    // and is ended by the cancel below; for an unknown id that cancel does nothing.
    auto record = runner_.find(taskId);
    if (record != runner_.end() && record->second.status == DownloadStatus::paused) {
      auto it = operations_.find(taskId);
      if (it != operations_.end()) operation = it->second;
    }
  }
  if (!operation) {
    cancel(taskId);
    return std::nullopt;
  }
  // The record says running before the operation goes on: a result that the resumed work
  // reports at once (a playlist load that fails straight away) is a result, not a failure while
  // paused.
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = runner_.find(taskId);
    if (it != runner_.end()) {
      it->second.status = DownloadStatus::running;
      it->second.pausedFlag = 0;
    }
  }
  operation->resume();
  return taskId;
}

void PlusDownloader::cancel(const std::string& taskId) {
  std::shared_ptr<PlusDownloadOperation> operation;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = operations_.find(taskId);
    if (it == operations_.end()) return;
    // This copy keeps the operation alive through the call to cancel, even if onResult erases the
    // map entry on another thread meanwhile.
    operation = it->second;
  }
  operation->cancel();
  {
    std::lock_guard<std::mutex> guard(lock_);
    operations_.erase(taskId);
    runner_.erase(taskId);
  }
  send(DownloadEvent::canceled(taskId));
}

void PlusDownloader::remove(const std::string& taskId, const std::string& saveDir,
                            const std::string& fileName) {
  cancel(taskId);
  {
    std::lock_guard<std::mutex> guard(lock_);
    choices_.erase(taskId);
  }
  // A name that is not one path component names no task's files.
  if (!isUsableDestination(saveDir, fileName)) return;
  // On the file store's queue, after any write that was queued before the cancel.
  FileStore::shared().removeItems({saveDir + fileName + UNSCRAMBLE("-plus"), saveDir + fileName});
}

std::optional<TaskRecord> PlusDownloader::record(const std::string& taskId) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = runner_.find(taskId);
  if (it == runner_.end()) return std::nullopt;
  // Returned by value, so the caller can read it without the lock while callbacks change the
  // stored record.
  return it->second;
}

}  // namespace hlsget
