// Downloads one file of an HLS task (a segment or the key) to its entry's diskPath, records the
// file's size in the entry and reports the outcome once through resultBlock. An asynchronous
// operation: start() hands the download to the URL session and returns; the operation runs until
// the download's completion finishes it.
//
// An entry with a byte range is fetched with a Range request and stored as that range alone: a
// 206 counts only when its Content-Range names exactly the first and last byte asked (and a total
// that agrees with what the task's other answers said of the resource) and its body is that
// long; a 200 answer is the whole resource and is cut down to the range; anything else fails with
// badServerResponse and stores nothing. An entry whose download path differs from its disk path
// (one to be decrypted later) is stored at the download path.
//
// A file already at diskPath counts as downloaded (no request is made) when the task folder's
// record holds it, or when there is no record (setFileRecord); a download only ever puts a whole
// file there (answers outside 200-299 are failures and store nothing). Outcomes:
// no error (already on disk / stored), badURL, badServerResponse, cannotCreateFile, the
// platform's error of the transfer (cancelled included), or the file system's error of the copy.
//
// A file is placed with the mode a new file 0644 gets under the umask (as readable as the
// playlist), by a rename into a folder that is not a link (a link in the folder's place fails the
// file); an entry with an empty byte range is an empty file, made without a request.
//
// Create it with std::make_shared (its callbacks hold it weakly).
//
// Threads: start() runs on the worker pool, for the task's queue, or on the delivery queue of
// `session` when the file before it ended there (see
// OperationQueue::setStartsNextOnFinishingThread); the download's completion, and so resultBlock,
// runs on the delivery queue of `session`; resultBlock runs on the thread that started the
// operation for a file found on disk or a text that names no http(s) scheme. cancel(),
// suspendTask() and resumeTask() may be called from any thread. No lock is held while resultBlock
// runs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hlsget/engine/file_record.h"
#include "hlsget/engine/range_answer.h"
#include "hlsget/engine/task_file_list.h"
#include "platform/dispatch/operation.h"
#include "platform/net/http/http_headers.h"
#include "platform/net/url/url_error.h"

namespace platform {
class UrlSession;
}  // namespace platform

namespace hlsget::detail {
class DownloadTask;
struct DownloadPacing;
}  // namespace hlsget::detail

namespace hlsget {

class SubFileDownloadOperation : public platform::Operation {
 public:
  using ResultBlock = std::function<void(const std::optional<platform::UrlError>& error,
                                         std::shared_ptr<FileInfoProtocol> fileInfo)>;

  // `headers`: a JSON object text of request header fields (see requestHeadersFromJson).
  SubFileDownloadOperation(std::shared_ptr<FileInfoProtocol> fileInfo, const std::string& headers,
                           std::shared_ptr<platform::UrlSession> session, ResultBlock resultBlock);
  // The same with the fields read already, so that the operations of one task share them.
  SubFileDownloadOperation(std::shared_ptr<FileInfoProtocol> fileInfo,
                           std::shared_ptr<const platform::HttpHeaders> headerFields,
                           std::shared_ptr<platform::UrlSession> session, ResultBlock resultBlock);
  ~SubFileDownloadOperation() override;

  bool isAsynchronous() const override { return true; }
  bool isExecuting() const override;
  bool isFinished() const override;
  void start() override;
  // Cancels the download (its completion then reports the cancellation error, if this operation
  // still exists) and finishes at once. Before start(): start() later finishes without a report.
  void cancel() override;

  // Pause and continue the transfer, if one is running. While paused nothing is reported: a
  // transfer that ends meanwhile keeps its file and reports on resumeTask(). A transfer that fails
  // while paused, or fails after a pause (an origin drops a connection that stayed idle too
  // long), is made again from the start instead of being reported, up to kMaxRestarts times.
  void suspendTask();
  void resumeTask();
  // The running download, from start until finish.
  std::shared_ptr<detail::DownloadTask> dataTask() const;

  const std::shared_ptr<FileInfoProtocol>& fileInfo() const { return fileInfo_; }

  // Before the operation is added to a queue, by a caller that knows that nothing is at the
  // entry's disk or download path and that nothing but this operation will put a file there:
  // start() then does not look for a file on disk.
  void setKnownAbsent() { knownAbsent_ = true; }
  // Before the operation is queued: the totals that the range answers of the task's other files
  // named, which this file's answer must agree with.
  void setResourceTotals(std::shared_ptr<ResourceTotals> totals) { totals_ = std::move(totals); }
  // Before the operation is queued: the task folder's record of placed files. The file placed is
  // entered in it; a file found on disk counts only when the record holds it (or, when the folder
  // had no record, as before: whatever is found counts, and is entered).
  void setFileRecord(std::shared_ptr<FileRecord> record) { record_ = std::move(record); }
  // Before the operation is queued: how its transfer shares the session with the task's others
  // (see detail::DownloadPacing).
  void setPacing(std::shared_ptr<const detail::DownloadPacing> pacing) {
    pacing_ = std::move(pacing);
  }

  static constexpr int kMaxRestarts = 3;

 private:
  // Makes the download and hands it to the session (paused when the operation is suspended).
  void startTransfer(const std::string& address);
  void setExecuting(bool value);
  void finish();
  void handleDownload(const std::optional<std::string>& location, std::int64_t size, int status,
                      const std::string& contentRange, std::optional<std::uint64_t> fingerprint,
                      const std::optional<platform::UrlError>& error);

  std::shared_ptr<FileInfoProtocol> fileInfo_;
  std::shared_ptr<const platform::HttpHeaders> headerFields_;
  std::shared_ptr<platform::UrlSession> session_;
  ResultBlock resultBlock_;
  mutable std::mutex taskMutex_;
  std::shared_ptr<detail::DownloadTask> dataTask_;
  bool suspended_ = false;  // under taskMutex_: a transfer made later starts paused
  // Under taskMutex_: the outcome of a transfer that ended while paused, reported on resume.
  std::optional<std::optional<platform::UrlError>> heldResult_;
  // Under taskMutex_: the transfer in flight has been paused at least once; a transfer that failed
  // while paused is made again on resume; how many times a transfer was made again.
  bool pausedDuringTransfer_ = false;
  bool restartOnResume_ = false;
  int restarts_ = 0;
  std::string address_;
  // Held while a downloaded file is put into place, and by cancel(): once cancel() returns, this
  // operation places no file any more.
  std::mutex placeLock_;
  mutable std::mutex stateLock_;
  bool executing_ = false;
  bool finished_ = false;
  bool knownAbsent_ = false;                              // set before the operation is queued
  std::shared_ptr<ResourceTotals> totals_;                // likewise
  std::shared_ptr<FileRecord> record_;                    // likewise
  std::shared_ptr<const detail::DownloadPacing> pacing_;  // likewise
};

}  // namespace hlsget
