#include "hlsget/engine/plus_download_operation.h"

#include <vector>

#include "common/scramble.h"
#include "hlsget/engine/file_store.h"
#include "hlsget/engine/local_playlist_writer.h"
#include "hlsget/engine/playlist_parser.h"
#include "hlsget/engine/transfer.h"

namespace hlsget {

namespace {

template <class T>
std::weak_ptr<T> weakOf(T* self) {
  return std::static_pointer_cast<T>(self->weak_from_this().lock());
}

}  // namespace

PlusDownloadOperation::PlusDownloadOperation(DownloadConfig config,
                                             std::shared_ptr<platform::UrlSession> session,
                                             ProgressBlock progressBlock, ResultBlock resultBlock)
    : config_(std::move(config)),
      session_(std::move(session)),
      progressBlock_(std::move(progressBlock)),
      resultBlock_(std::move(resultBlock)),
      queue_(std::make_unique<platform::OperationQueue>(UNSCRAMBLE("hlsget.files"))) {
  queue_->setMaxConcurrentOperationCount(static_cast<long>(config_.maxConcurrenceCount));
  queue_->setQualityOfService(platform::QualityOfService::utility);
}

PlusDownloadOperation::~PlusDownloadOperation() = default;

bool PlusDownloadOperation::isExecuting() const {
  std::lock_guard<std::mutex> lock(lock_);
  return executing_;
}

bool PlusDownloadOperation::isFinished() const {
  std::lock_guard<std::mutex> lock(lock_);
  return finished_;
}

std::shared_ptr<PlusFileInfo> PlusDownloadOperation::info() const {
  std::lock_guard<std::mutex> lock(lock_);
  return plusFileInfo_;
}

void PlusDownloadOperation::setExecuting(bool value) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (finished_ || executing_ == value) return;
  }
  const std::string key = UNSCRAMBLE("isExecuting");
  willChangeValueForKey(key);
  {
    std::lock_guard<std::mutex> lock(lock_);
    executing_ = value;
  }
  didChangeValueForKey(key);
}

void PlusDownloadOperation::finish() {
  bool executing;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (finished_) return;
    executing = executing_;
  }
  if (executing) setExecuting(false);
  const std::string key = UNSCRAMBLE("isFinished");
  willChangeValueForKey(key);
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (finished_) return;
    finished_ = true;
  }
  didChangeValueForKey(key);
}

void PlusDownloadOperation::report(const std::optional<Error>& error,
                                   const std::optional<std::string>& path, std::uint64_t bytes) {
  if (isCancelled() || reported_.exchange(true)) return;
  if (resultBlock_) resultBlock_(error, path, bytes);
}

void PlusDownloadOperation::start() {
  startBody();
}

void PlusDownloadOperation::startBody() {
  if (isCancelled()) {
    finish();
    return;
  }
  bool haveInfo;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (suspendedFlag_ || finished_) return;
    // Already loading (a resume came first) or already under way: nothing more to start.
    if (loading_ || downloadsStarted_) return;
    haveInfo = plusFileInfo_ != nullptr;
    if (!haveInfo) loading_ = true;
  }
  if (!ensureDirectory(config_.subFileSavePath)) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      loading_ = false;
    }
    report(detail::urlError(UrlErrorCode::cannotCreateFile), std::nullopt, 0);
    finish();
    return;
  }
  if (haveInfo) {
    startSubFileDownloads();
    return;
  }
  std::weak_ptr<PlusDownloadOperation> weak = weakOf(this);
  PlaylistParser::loadPlaylist(
      config_.url, config_.plusFileSavePath, config_.subFileSavePath, config_.headers,
      [weak](const std::optional<Error>& error, std::shared_ptr<PlusFileInfo> info) {
        if (auto self = weak.lock()) self->handlePlaylistResult(error, std::move(info));
      });
}

void PlusDownloadOperation::handlePlaylistResult(const std::optional<Error>& error,
                                                 std::shared_ptr<PlusFileInfo> info) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    loading_ = false;
  }
  if (isCancelled()) {
    finish();
    return;
  }
  if (error || !info) {
    report(error ? error : detail::urlError(UrlErrorCode::unknown), std::nullopt, 0);
    finish();
    return;
  }
  bool suspended;
  {
    std::lock_guard<std::mutex> lock(lock_);
    plusFileInfo_ = std::move(info);
    suspended = suspendedFlag_;
  }
  if (!suspended) startSubFileDownloads();
}

void PlusDownloadOperation::startSubFileDownloads() {
  std::shared_ptr<PlusFileInfo> info;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!plusFileInfo_ || suspendedFlag_ || downloadsStarted_ || finished_) return;
    downloadsStarted_ = true;
    info = plusFileInfo_;
  }
  setExecuting(true);
  if (info->fileInfos.empty()) {
    // Nothing to fetch: the (empty) local playlist is written at once.
    countAndReport(false, false, 0);
    return;
  }
  std::weak_ptr<PlusDownloadOperation> weak = weakOf(this);
  std::vector<std::shared_ptr<SubFileDownloadOperation>> created;
  created.reserve(info->fileInfos.size());
  for (const auto& entry : info->fileInfos) {
    created.push_back(std::make_shared<SubFileDownloadOperation>(
        entry, config_.headers, session_,
        [weak](const std::optional<Error>& error, std::shared_ptr<FileInfoProtocol> fileInfo) {
          if (auto self = weak.lock()) self->handleSubFileResult(error, fileInfo);
        }));
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& op : created) operations_.emplace(op->fileInfo()->oriUrlString(), op);
  }
  for (auto& op : created) queue_->addOperation(op);
}

void PlusDownloadOperation::handleSubFileResult(const std::optional<Error>& error,
                                                const std::shared_ptr<FileInfoProtocol>& entry) {
  // After cancel() the operation has finished and expects nothing more.
  if (isCancelled() || !entry) return;
  std::shared_ptr<SubFileDownloadOperation> done;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto range = operations_.equal_range(entry->oriUrlString());
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second->fileInfo().get() == entry.get()) {
        done = std::move(it->second);
        operations_.erase(it);
        break;
      }
    }
  }
  countAndReport(true, error.has_value(), entry->dataLength());
}

void PlusDownloadOperation::countAndReport(bool counted, bool failed, std::uint64_t bytes) {
  std::shared_ptr<PlusFileInfo> info = this->info();
  if (!info) return;
  const auto n = static_cast<std::int64_t>(info->fileInfos.size());
  {
    std::lock_guard<std::mutex> lock(countLock_);
    if (counted) {
      info->dataLength += bytes;
      (failed ? failCount_ : successCount_) += 1;
    }
    Report r;
    r.progress = n < 1 ? 0.0 : static_cast<double>(successCount_) / static_cast<double>(n);
    r.bytes = info->dataLength;
    r.last = successCount_ + failCount_ == n && !writeStarted_;
    if (r.last) writeStarted_ = true;
    reports_.push_back(r);
    if (draining_) return;  // the thread that is delivering reports delivers this one too
    draining_ = true;
  }
  // Reports go out one at a time, in the order counted, with no lock held.
  for (;;) {
    Report r;
    {
      std::lock_guard<std::mutex> lock(countLock_);
      if (reports_.empty()) {
        draining_ = false;
        return;
      }
      r = reports_.front();
      reports_.pop_front();
    }
    if (isCancelled()) continue;
    if (progressBlock_) progressBlock_(r.progress, r.bytes);
    if (r.last) writeLocalPlaylist();
  }
}

void PlusDownloadOperation::writeLocalPlaylist() {
  std::shared_ptr<PlusFileInfo> info = this->info();
  if (!info) return;
  std::string text = LocalPlaylistWriter::makeLocalPlaylist(*info);
  std::weak_ptr<PlusDownloadOperation> weak = weakOf(this);
  FileStore::shared().write(text, config_.plusFileSavePath,
                            [weak](const std::optional<Error>& error) {
                              if (auto self = weak.lock()) self->handleLocalPlaylistWritten(error);
                            });
}

void PlusDownloadOperation::handleLocalPlaylistWritten(const std::optional<Error>& error) {
  if (isCancelled()) return;
  if (error) {
    report(error, std::nullopt, 0);
  } else {
    std::uint64_t bytes;
    {
      std::shared_ptr<PlusFileInfo> info = this->info();
      std::lock_guard<std::mutex> lock(countLock_);
      bytes = info ? info->dataLength : 0;
    }
    report(std::nullopt, config_.plusFileSavePath, bytes);
  }
  finish();
}

void PlusDownloadOperation::cancel() {
  Operation::cancel();
  // Nothing waiting may take the place of a stopped transfer.
  queue_->setSuspended(true);
  std::multimap<std::string, std::shared_ptr<SubFileDownloadOperation>> ops;
  {
    std::lock_guard<std::mutex> lock(lock_);
    ops.swap(operations_);
  }
  for (auto& [address, op] : ops) op->cancel();
  finish();
}

void PlusDownloadOperation::suspend() {
  std::vector<std::shared_ptr<SubFileDownloadOperation>> ops;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (finished_) return;
    suspendedFlag_ = true;
    for (auto& [address, op] : operations_) ops.push_back(op);
  }
  queue_->setSuspended(true);
  for (auto& op : ops) op->suspendTask();
  setExecuting(false);
}

void PlusDownloadOperation::resume() {
  std::vector<std::shared_ptr<SubFileDownloadOperation>> ops;
  bool haveInfo, started;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!suspendedFlag_ || finished_) return;
    suspendedFlag_ = false;
    for (auto& [address, op] : operations_) ops.push_back(op);
    haveInfo = plusFileInfo_ != nullptr;
    started = downloadsStarted_;
  }
  queue_->setSuspended(false);
  if (!ops.empty()) {
    for (auto& op : ops) op->resumeTask();
    setExecuting(true);
  } else if (!haveInfo) {
    startBody();  // the playlist was never loaded, or the operation was paused before it started
  } else if (!started) {
    startSubFileDownloads();  // the playlist arrived while paused
  } else {
    setExecuting(true);  // every file has reported; the final write is under way
  }
}

float PlusDownloadOperation::currentProgress() const {
  std::shared_ptr<PlusFileInfo> info = this->info();
  if (!info || info->fileInfos.empty()) return 0;
  std::int64_t success;
  {
    std::lock_guard<std::mutex> lock(countLock_);
    success = successCount_;
  }
  return static_cast<float>(success) / static_cast<float>(info->fileInfos.size());
}

std::uint64_t PlusDownloadOperation::downloadedBytes() const {
  std::shared_ptr<PlusFileInfo> info = this->info();
  if (!info) return 0;
  std::lock_guard<std::mutex> lock(countLock_);
  return info->dataLength;
}

}  // namespace hlsget
