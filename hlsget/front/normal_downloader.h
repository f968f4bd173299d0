// NormalDownloader: single-file downloads of one plugin instance on a background URL session, one
// download task per file, resumable after a pause through the session's resume data. It keeps a
// record per task, copies each finished download to saveDir/fileName, and reports progress,
// completion, failure, pause and cancellation as download events.
//
// A task id is the session's identifier, ".", and the task's number; it never contains the
// plus-task marker. While a task is paused its resume data sits at its destination path.
//
// Threads: enqueue, resume and the start of cancel, pause and remove run on the caller's thread
// (the main thread). Session callbacks run on the session's delivery queue; task lists and
// resume data arrive there too. `lock_` guards `runnerTaskDict_` and is never held while an event
// is sent or the session is called.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hlsget/front/download_event_receiver.h"
#include "hlsget/front/task_record.h"

namespace platform {
class UrlSession;
class UrlSessionTask;
class UrlSessionDownloadTask;
struct UrlError;
}  // namespace platform

namespace hlsget {

class NormalDownloader : public std::enable_shared_from_this<NormalDownloader> {
 public:
  static std::shared_ptr<NormalDownloader> create(std::weak_ptr<DownloadEventReceiver> plugin);
  ~NormalDownloader();

  // Starts a download of `url`; returns its task id, or "" when `url` does not parse.
  std::string enqueue(const std::string& url, const std::string& fileName,
                      const std::string& saveDir, const std::string& headers);
  // Cancels the running task, or ends the record of a paused one and deletes its resume data
  // from the destination; either sends `canceled`.
  void cancel(const std::string& taskId);
  // The paused event is sent once the resume data is at the destination.
  void pause(const std::string& taskId);
  // A paused task continues under a new id, which is returned; otherwise the task is cancelled
  // and nothing is returned.
  std::optional<std::string> resume(const std::string& taskId);
  // Cancels the task and deletes saveDir/fileName. An empty file name deletes nothing.
  void remove(const std::string& taskId, const std::string& saveDir, const std::string& fileName);

  // Session callbacks (delivery queue).
  void onProgress(const std::shared_ptr<platform::UrlSessionDownloadTask>& task,
                  std::int64_t written, std::int64_t expected);
  void onFinished(const std::shared_ptr<platform::UrlSessionDownloadTask>& task,
                  const std::filesystem::path& location);
  void onCompleted(const std::shared_ptr<platform::UrlSessionTask>& task,
                   const std::optional<platform::UrlError>& error);

  // The session identifier + "." + the task's number.
  std::string taskIdFor(const platform::UrlSessionTask& task) const;
  std::optional<TaskRecord> record(const std::string& taskId) const;

  struct PassKey {
    explicit PassKey() = default;
  };
  explicit NormalDownloader(PassKey, std::weak_ptr<DownloadEventReceiver> plugin);

 private:
  void send(const DownloadEvent& event);
  // saveDir/fileName; nothing when the file name is empty (the path would be the folder itself).
  static std::optional<std::filesystem::path> destination(const TaskRecord& record);

  std::weak_ptr<DownloadEventReceiver> plugin_;
  std::shared_ptr<platform::UrlSession> session_;
  std::map<std::string, TaskRecord> runnerTaskDict_;
  mutable std::mutex lock_;
};

}  // namespace hlsget
