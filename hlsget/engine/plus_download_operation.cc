#include "hlsget/engine/plus_download_operation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/scramble.h"
#include "hlsget/engine/file_store.h"
#include "hlsget/engine/local_copy.h"
#include "hlsget/engine/local_playlist_writer.h"
#include "hlsget/engine/playlist_loader.h"
#include "hlsget/engine/request_headers.h"
#include "hlsget/engine/transfer.h"

namespace hlsget {

namespace {

// Needs an object already owned by a shared_ptr. In a constructor, or for an object on the stack,
// lock() yields null and the result is an empty weak_ptr, so callbacks built on it would silently
// do nothing.
template <class T>
std::weak_ptr<T> weakOf(T* self) {
  return std::static_pointer_cast<T>(self->weak_from_this().lock());
}

// A stable fingerprint of an address (64-bit FNV-1a in hexadecimal): enough to tell two addresses
// apart, without keeping the address itself (it may carry tokens) on disk.
std::string fingerprint(const std::string& text) {
  // The offset basis is also the result for an empty text. The multiplication wraps modulo 2^64,
  // as the algorithm expects, and iterating as unsigned char keeps bytes above 127 from being
  // sign-extended into the upper bits.
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Sixteen zero-padded digits plus the terminator, so all fingerprints have the same length.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// The names in `folder`; none when it cannot be read.
std::optional<std::unordered_set<std::string>> namesIn(const std::string& folder) {
  std::unordered_set<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    names.insert(it->path().filename().string());
  }
  if (ec) return std::nullopt;
  return names;
}

// Whether `path` names a file directly in `folder` that is not among `present`.
bool absentFrom(const std::string& path, const std::string& folder,
                const std::unordered_set<std::string>& present) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || std::string_view(path).substr(0, slash) != folder) return false;
  return !present.count(path.substr(slash + 1));
}

}  // namespace

const char* PlusDownloadOperation::kSourceMarkerName = ".source";

PlusDownloadOperation::PlusDownloadOperation(DownloadConfig config,
                                             std::shared_ptr<platform::UrlSession> session,
                                             ProgressBlock progressBlock, ResultBlock resultBlock)
    : config_(std::move(config)),
      session_(std::move(session)),
      progressBlock_(std::move(progressBlock)),
      resultBlock_(std::move(resultBlock)),
      queue_(std::make_unique<platform::OperationQueue>(UNSCRAMBLE("hlsget.files"))) {
  // As many files under way as may be in flight (kFilesUnderWay), in the playlist's order.
  queue_->setMaxConcurrentOperationCount(
      static_cast<long>(std::max<std::int64_t>(config_.maxConcurrenceCount, 1) * kFilesUnderWay));
  queue_->setQualityOfService(platform::QualityOfService::utility);
  // A file's download ends on the URL session's delivery queue; the next file's download is made
  // there too, without a hand-off to the worker pool.
  queue_->setStartsNextOnFinishingThread(true);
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

std::shared_ptr<TaskFileList> PlusDownloadOperation::info() const {
  std::lock_guard<std::mutex> lock(lock_);
  return fileList_;
}

// Does nothing once finished or when the value is unchanged, so observers get no empty
// notifications. The notifications go out between the two locked sections because an observer may
// read isExecuting(), which takes the same non-recursive lock_.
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

// Valid from any state, also before anything started. isExecuting drops to false before isFinished
// turns true, so the two are not seen true together. The flag is tested again at the point of
// setting it, since another thread may have finished the operation while no lock was held.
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

void PlusDownloadOperation::report(const std::optional<platform::UrlError>& error,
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
    haveInfo = fileList_ != nullptr;
    if (!haveInfo) loading_ = true;
  }
  // The task's folder is a folder of its own: a link in its place (to a folder elsewhere) is not
  // written through.
  if (!ensureDirectory(config_.subFileSavePath) || !isRealDirectory(config_.subFileSavePath)) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      loading_ = false;
    }
    report(platform::UrlError(platform::UrlErrorCode::cannotCreateFile), std::nullopt, 0);
    finish();
    return;
  }
  if (haveInfo) {
    startSubFileDownloads();
    return;
  }
  claimFolder();
  {
    auto record = FileRecord::open(config_.subFileSavePath);
    std::lock_guard<std::mutex> lock(lock_);
    fileRecord_ = std::move(record);
  }
  std::weak_ptr<PlusDownloadOperation> weak = weakOf(this);
  PlaylistLoader::loadPlaylist(
      config_.url, config_.plusFileSavePath, config_.subFileSavePath, config_.headers,
      [weak](const std::optional<platform::UrlError>& error, std::shared_ptr<TaskFileList> info) {
        if (auto self = weak.lock()) self->handlePlaylistResult(error, std::move(info));
      },
      cancellation_, PlaylistLoader::LoadOptions{config_.maxBandwidth, session_, config_.tracks});
}

void PlusDownloadOperation::claimFolder() {
  namespace fs = std::filesystem;
  const fs::path folder(config_.subFileSavePath);
  const fs::path marker = folder / kSourceMarkerName;
  // A copy of another variant of the same master is another copy, and so is one that keeps other
  // renditions (their folders are numbered in the order kept).
  const std::string mine = fingerprint(
      config_.url +
      (config_.maxBandwidth ? UNSCRAMBLE("\n") + std::to_string(*config_.maxBandwidth)
                            : std::string()) +
      (config_.tracks.isDefault() ? std::string() : UNSCRAMBLE("\n") + config_.tracks.describe()));
  std::string found;
  {
    std::ifstream in(marker, std::ios::binary);
    if (in) found.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (found == mine) return;
  std::error_code ec;
  if (!found.empty()) {
    // Another address's files: none of them is this task's.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
  // A folder without a marker is an earlier copy of this same task (or new): its files are kept.
  const fs::path temp = folder / (std::string(kSourceMarkerName) + UNSCRAMBLE(".part"));
  int fd = createFileForWriting(temp.string());
  if (fd < 0) return;
  const bool written = ::write(fd, mine.data(), mine.size()) == static_cast<ssize_t>(mine.size());
  if (::close(fd) != 0 || !written) {
    fs::remove(temp, ec);
    return;
  }
  fs::rename(temp, marker, ec);
  if (ec) fs::remove(temp, ec);
}

std::optional<platform::UrlError> PlusDownloadOperation::checkFilesOnDisk(
    const TaskFileList& info) const {
  std::shared_ptr<FileRecord> record;
  {
    std::lock_guard<std::mutex> lock(lock_);
    record = fileRecord_;
  }
  // The task's own folder is looked up once: its files are looked at by their names in it.
  const std::string& folder = config_.subFileSavePath;
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{dirFd};
  for (const auto& entry : info.fileInfos) {
    struct stat st;
    const std::string& path = entry->diskPath();
    const bool inFolder = dirFd >= 0 && path.size() > folder.size() + 1 &&
                          path.compare(0, folder.size(), folder) == 0 &&
                          path[folder.size()] == '/' &&
                          path.find('/', folder.size() + 1) == std::string::npos;
    const int rc = inFolder ? ::fstatat(dirFd, path.c_str() + folder.size() + 1, &st, 0)
                            : ::stat(path.c_str(), &st);
    if (rc != 0) {
      return platform::UrlError::fileSystem(std::error_code(errno, std::generic_category()));
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != entry->dataLength()) {
      return platform::UrlError::fileSystem(std::make_error_code(std::errc::io_error));
    }
    // The record says what was placed there (every file found or placed by this task is in it).
    if (record) {
      auto placed = record->find(entry->diskPath());
      if (!placed || placed->size != static_cast<std::uint64_t>(st.st_size))
        return platform::UrlError::fileSystem(std::make_error_code(std::errc::io_error));
    }
  }
  return std::nullopt;
}

void PlusDownloadOperation::handlePlaylistResult(const std::optional<platform::UrlError>& error,
                                                 std::shared_ptr<TaskFileList> info) {
  bool suspended;
  {
    std::lock_guard<std::mutex> lock(lock_);
    loading_ = false;
    suspended = suspendedFlag_;
  }
  if (isCancelled()) {
    finish();
    return;
  }
  // A failure while paused is no failure yet: resume() loads the playlist again.
  if ((error || !info) && suspended) return;
  if (error || !info) {
    report(error ? error : platform::UrlError(platform::UrlErrorCode::unknown), std::nullopt, 0);
    finish();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    fileList_ = std::move(info);
    suspended = suspendedFlag_;
  }
  if (!suspended) startSubFileDownloads();
}

void PlusDownloadOperation::startSubFileDownloads() {
  std::shared_ptr<TaskFileList> info;
  std::shared_ptr<FileRecord> record;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!fileList_ || suspendedFlag_ || downloadsStarted_ || finished_) return;
    downloadsStarted_ = true;
    info = fileList_;
    record = fileRecord_;
  }
  setExecuting(true);
  if (info->fileInfos.empty()) {
    // Nothing to fetch: the (empty) local playlist is written at once.
    countAndReport(false, std::nullopt, 0);
    return;
  }
  std::weak_ptr<PlusDownloadOperation> weak = weakOf(this);
  // The header fields are read once for every file of the task.
  auto fields =
      std::make_shared<const platform::HttpHeaders>(requestHeadersFromJson(config_.headers));
  // One listing of the folder in place of a look on disk as each file starts: a file that is
  // not in it, and whose path no other entry shares, is not there when its operation starts
  // either, since only this task writes its folder.
  const auto present = namesIn(config_.subFileSavePath);
  std::unordered_set<std::string_view> paths;
  std::vector<std::shared_ptr<SubFileDownloadOperation>> created;
  created.reserve(info->fileInfos.size());
  auto totals = std::make_shared<ResourceTotals>();
  static std::atomic<std::uint64_t> tasksPaced{0};
  auto pacing = std::make_shared<detail::DownloadPacing>();
  pacing->group = UNSCRAMBLE("task-") + std::to_string(tasksPaced.fetch_add(1) + 1);
  pacing->groupLimit =
      static_cast<int>(std::clamp<std::int64_t>(config_.maxConcurrenceCount, 1, 1 << 16));
  const std::shared_ptr<const detail::DownloadPacing> shared = pacing;
  for (const auto& entry : info->fileInfos) {
    created.push_back(std::make_shared<SubFileDownloadOperation>(
        entry, fields, session_,
        [weak](const std::optional<platform::UrlError>& error,
               std::shared_ptr<FileInfoProtocol> fileInfo) {
          if (auto self = weak.lock()) self->handleSubFileResult(error, fileInfo);
        }));
    if (entry->byteRange()) created.back()->setResourceTotals(totals);
    if (record) created.back()->setFileRecord(record);
    created.back()->setPacing(shared);
    const bool once = paths.insert(entry->diskPath()).second;
    if (present && once && absentFrom(entry->diskPath(), config_.subFileSavePath, *present) &&
        absentFrom(entry->downloadPath(), config_.subFileSavePath, *present))
      created.back()->setKnownAbsent();
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    operations_.reserve(operations_.size() + created.size());
    for (auto& op : created) operations_.emplace(op->fileInfo().get(), op);
  }
  for (auto& op : created) queue_->addOperation(op);
}

void PlusDownloadOperation::handleSubFileResult(const std::optional<platform::UrlError>& error,
                                                const std::shared_ptr<FileInfoProtocol>& entry) {
  // After cancel() the operation has finished and expects nothing more.
  if (isCancelled() || !entry) return;
  std::shared_ptr<SubFileDownloadOperation> done;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = operations_.find(entry.get());
    if (it != operations_.end()) {
      done = std::move(it->second);
      operations_.erase(it);
    }
  }
  countAndReport(true, error, entry->dataLength());
}

void PlusDownloadOperation::countAndReport(bool counted,
                                           const std::optional<platform::UrlError>& failure,
                                           std::uint64_t bytes) {
  std::shared_ptr<TaskFileList> info = this->info();
  if (!info) return;
  const auto n = static_cast<std::int64_t>(info->fileInfos.size());
  {
    std::lock_guard<std::mutex> lock(countLock_);
    if (counted) {
      info->dataLength += bytes;
      (failure ? failCount_ : successCount_) += 1;
      if (failure && !firstFailure_) firstFailure_ = failure;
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
  std::shared_ptr<TaskFileList> info = this->info();
  if (!info) return;
  // Only a whole copy gets a local playlist: a task with a missing file fails instead.
  std::optional<platform::UrlError> failure;
  {
    std::lock_guard<std::mutex> lock(countLock_);
    failure = firstFailure_;
  }
  if (!failure) {
    // Segments stored encrypted for the time of the download are decrypted into place.
    std::int64_t sizeChange = 0;
    std::shared_ptr<FileRecord> record;
    {
      std::lock_guard<std::mutex> lock(lock_);
      record = fileRecord_;
    }
    failure = LocalCopy::decryptStored(*info, sizeChange, record.get());
    std::lock_guard<std::mutex> lock(countLock_);
    info->dataLength =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(info->dataLength) + sizeChange);
  }
  if (!failure) failure = checkFilesOnDisk(*info);
  if (!failure) failure = LocalCopy::writeMediaPlaylists(*info);
  if (failure) {
    report(failure, std::nullopt, 0);
    finish();
    return;
  }
  std::string text = LocalPlaylistWriter::makeLocalPlaylist(*info);
  std::weak_ptr<PlusDownloadOperation> weak = weakOf(this);
  FileStore::shared().write(
      text, config_.plusFileSavePath,
      [weak](const std::optional<platform::UrlError>& error) {
        if (auto self = weak.lock()) self->handleLocalPlaylistWritten(error);
      },
      cancellation_);
}

void PlusDownloadOperation::handleLocalPlaylistWritten(
    const std::optional<platform::UrlError>& error) {
  if (isCancelled()) return;
  if (error) {
    report(error, std::nullopt, 0);
  } else {
    std::uint64_t bytes;
    {
      std::shared_ptr<TaskFileList> info = this->info();
      std::lock_guard<std::mutex> lock(countLock_);
      bytes = info ? info->dataLength : 0;
    }
    report(std::nullopt, config_.plusFileSavePath, bytes);
  }
  finish();
}

// The cancelled flag is set first, so results set off by the steps below are dropped in
// handleSubFileResult(). Swapping the map out lets the operations be cancelled without lock_, and
// finish() runs here without waiting for them to end.
void PlusDownloadOperation::cancel() {
  Operation::cancel();
  cancellation_->cancel();
  // Nothing waiting may take the place of a stopped transfer.
  queue_->setSuspended(true);
  Operations ops;
  {
    std::lock_guard<std::mutex> lock(lock_);
    ops.swap(operations_);
  }
  for (auto& [entry, op] : ops) op->cancel();
  finish();
}

void PlusDownloadOperation::suspend() {
  std::vector<std::shared_ptr<SubFileDownloadOperation>> ops;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (finished_) return;
    suspendedFlag_ = true;
    for (auto& [entry, op] : operations_) ops.push_back(op);
  }
  // The queue stops before the transfers pause, so that no waiting file starts in between. The
  // copied pointers keep the operations alive if they report meanwhile.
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
    for (auto& [entry, op] : operations_) ops.push_back(op);
    haveInfo = fileList_ != nullptr;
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
  std::shared_ptr<TaskFileList> info = this->info();
  if (!info || info->fileInfos.empty()) return 0;
  std::int64_t success;
  {
    std::lock_guard<std::mutex> lock(countLock_);
    success = successCount_;
  }
  return static_cast<float>(success) / static_cast<float>(info->fileInfos.size());
}

std::uint64_t PlusDownloadOperation::downloadedBytes() const {
  std::shared_ptr<TaskFileList> info = this->info();
  if (!info) return 0;
  std::lock_guard<std::mutex> lock(countLock_);
  return info->dataLength;
}

}  // namespace hlsget
