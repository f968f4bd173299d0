// Runs one HLS download task from start to end: makes sure the task's folder exists, loads and
// parses the playlist, downloads every file with at most config.maxConcurrenceCount transfers at
// a time, reports progress after every file and, once every file has arrived or failed, writes
// the local playlist over config.plusFileSavePath and reports the result. An asynchronous
// operation for the manager's OperationQueue. Create it with std::make_shared.
//
// At most config.maxConcurrenceCount sub-file operations are under way at once, started in the
// playlist's order; their transfers also make one admission group of the URL session per task,
// limited to the same count.
//
// progressBlock(progress, bytes) follows every sub-file result: progress = files arrived / entries
// (failed files do not raise it), bytes = sizes of the files arrived so far (files that were on
// disk already included).
//
// resultBlock(error, path, bytes) is called at most once:
//   - every entry arrived, each file is on disk with its size, and the local playlist was
//     written: no error, plusFileSavePath, total bytes;
//   - every entry reported but some failed: the first file's error, no path, 0 (the files that
//     arrived stay, so that a new task for the same paths fetches only the rest; the playlist path
//     keeps the downloaded playlist text);
//   - every entry arrived but a file is missing or has another size by then (the folder was
//     emptied or removed meanwhile): the file system's error, no path, 0;
//   - the folder could not be created: cannotCreateFile, no path, 0;
//   - the playlist could not be loaded or read: the loader's error, no path, 0;
//   - the local playlist could not be written: the write error, no path, 0.
// A playlist without any entry completes at once with its empty local playlist. After cancel()
// nothing is reported and nothing is written any more: the playlist request in flight is stopped,
// late results of stopped transfers are dropped, and neither the downloaded playlist text nor the
// local playlist is saved.
//
// A playlist that fails to load while the operation is suspended is not reported: resume() loads
// it again.
//
// The folder remembers the address it was made from (a small marker file, kSourceMarkerName, that
// holds a hash of config.url). A task that finds the marker of another address there empties the
// folder first, so that none of another video's files is taken for its own. Beside the marker, a
// record (FileRecord) of the size and fingerprint of each file placed: a file found on disk is
// reused only while the record holds it, and the check before the result compares every file's
// size with the record.
//
// Threads: start() runs on the worker pool, for the manager's queue; the playlist result and the
// sub-file results on `session`'s delivery queue (the playlist on the same session as the files,
// so that they share connections; several sub-file results at once) or, for files found on disk,
// where their operation started (the worker pool's threads, or the delivery queue, where the file
// before ended and started the next); the final write's completion on the file store's queue.
// progressBlock and resultBlock run on those threads, with no lock held. cancel(), suspend(),
// resume(), currentProgress() and downloadedBytes() may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "hlsget/engine/cancellation.h"
#include "hlsget/engine/download_config.h"
#include "hlsget/engine/file_record.h"
#include "hlsget/engine/sub_file_download_operation.h"
#include "hlsget/engine/task_file_list.h"
#include "platform/dispatch/operation.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/net/url/url_error.h"

namespace platform {
class UrlSession;
}

namespace hlsget {

class PlusDownloadOperation : public platform::Operation {
 public:
  using ProgressBlock = std::function<void(double progress, std::uint64_t bytes)>;
  using ResultBlock =
      std::function<void(const std::optional<platform::UrlError>& error,
                         const std::optional<std::string>& path, std::uint64_t bytes)>;

  PlusDownloadOperation(DownloadConfig config, std::shared_ptr<platform::UrlSession> session,
                        ProgressBlock progressBlock, ResultBlock resultBlock);
  ~PlusDownloadOperation() override;

  bool isAsynchronous() const override { return true; }
  bool isExecuting() const override;
  bool isFinished() const override;
  void start() override;
  // Stops every transfer and finishes; reports nothing.
  void cancel() override;

  // Pause: running transfers pause, files not started stay waiting; the operation stops
  // executing. Valid in any state before finished (also before start and while the playlist
  // loads).
  void suspend();
  // Continue after suspend(): the same transfers go on, waiting files start, or the playlist is
  // loaded when it never was. Without a preceding suspend() it does nothing.
  void resume();

  // Files arrived / entries; 0 before the playlist is parsed or when it has no entry.
  float currentProgress() const;
  // Bytes of the files arrived so far.
  std::uint64_t downloadedBytes() const;

  const DownloadConfig& config() const { return config_; }

  // The name of the marker file inside config.subFileSavePath.
  static const char* kSourceMarkerName;
  // Sub-file operations under way for each transfer the task may have in flight. More than one
  // lets the URL session start the next file on its transfer thread as one ends, but the
  // operations' starts then race one another into the session: a later file can take a free
  // transfer before an earlier one (a stalled later segment then holds back an earlier file).
  static constexpr std::int64_t kFilesUnderWay = 1;

 private:
  struct Report {
    double progress;
    std::uint64_t bytes;
    bool last;
  };

  void startBody();
  // Empties the folder when its marker names another address, and marks it as this task's.
  void claimFolder();
  // Every entry's file is on disk with the size that its download recorded.
  std::optional<platform::UrlError> checkFilesOnDisk(const TaskFileList& info) const;
  void handlePlaylistResult(const std::optional<platform::UrlError>& error,
                            std::shared_ptr<TaskFileList> info);
  void startSubFileDownloads();
  void handleSubFileResult(const std::optional<platform::UrlError>& error,
                           const std::shared_ptr<FileInfoProtocol>& entry);
  // Counts one result (or none, for a playlist without entries) and delivers the progress
  // reports in the order counted; the report that completes the count starts the final write.
  void countAndReport(bool counted, const std::optional<platform::UrlError>& failure,
                      std::uint64_t bytes);
  void writeLocalPlaylist();
  void handleLocalPlaylistWritten(const std::optional<platform::UrlError>& error);
  void report(const std::optional<platform::UrlError>& error,
              const std::optional<std::string>& path, std::uint64_t bytes);
  void setExecuting(bool value);
  void finish();
  std::shared_ptr<TaskFileList> info() const;

  const DownloadConfig config_;
  std::shared_ptr<platform::UrlSession> session_;
  ProgressBlock progressBlock_;
  ResultBlock resultBlock_;

  // Guards executing_, finished_, suspendedFlag_, operations_, fileList_, fileRecord_,
  // loading_ and downloadsStarted_.
  mutable std::mutex lock_;
  // Guards successCount_, failCount_, fileList_->dataLength, reports_, draining_ and
  // writeStarted_. Never held together with lock_.
  mutable std::mutex countLock_;
  std::unique_ptr<platform::OperationQueue> queue_;
  // The sub-file operations that have not reported, by their entry (an entry listed twice has two
  // operations here).
  using Operations =
      std::unordered_multimap<const FileInfoProtocol*, std::shared_ptr<SubFileDownloadOperation>>;
  Operations operations_;
  std::shared_ptr<TaskFileList> fileList_;
  // The folder's record of placed files, read once the folder is claimed (lock_).
  std::shared_ptr<FileRecord> fileRecord_;
  std::int64_t successCount_ = 0;
  std::int64_t failCount_ = 0;
  std::deque<Report> reports_;
  std::optional<platform::UrlError> firstFailure_;
  bool draining_ = false;
  bool writeStarted_ = false;
  bool suspendedFlag_ = false;
  bool loading_ = false;
  bool downloadsStarted_ = false;
  bool executing_ = false;
  bool finished_ = false;
  std::atomic<bool> reported_{false};
  // Stops the playlist request and every later write once the operation is cancelled.
  const std::shared_ptr<Cancellation> cancellation_ = Cancellation::make();
};

}  // namespace hlsget
