// TaskManager: holds the two downloaders of one plugin instance and routes every request that
// names an existing task to the downloader that made it. The kind of a task is read from its id:
// an HLS task id contains the plus-task marker, a single-file task id never does.
//
// Threads: every member runs on the caller's thread (the main thread) and returns as soon as the
// downloader's operation returns; TaskManager has no state of its own to guard.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace hlsget {

class PlusDownloader;
struct TrackRequest;
class NormalDownloader;

class TaskManager {
 public:
  TaskManager(std::shared_ptr<PlusDownloader> plus, std::shared_ptr<NormalDownloader> normal);
  ~TaskManager();

  PlusDownloader& plus() const { return *plus_; }
  NormalDownloader& normal() const { return *normal_; }

  void cancel(const std::string& taskId);
  void pause(const std::string& taskId);
  // The id under which the task now runs, or nothing.
  std::optional<std::string> resume(const std::string& taskId);
  // Cancels the old task and enqueues a new one of the same kind; returns the new task id.
  // `maxBandwidth` and `tracks` as for PlusDownloader::retry (HLS tasks only; none: nothing
  // given).
  std::string retry(const std::string& taskId, const std::string& url, const std::string& saveDir,
                    const std::string& fileName, const std::string& headers,
                    std::optional<std::int64_t> maxBandwidth = std::nullopt,
                    const TrackRequest* tracks = nullptr);
  void remove(const std::string& taskId, const std::string& saveDir, const std::string& fileName);

 private:
  std::shared_ptr<PlusDownloader> plus_;
  std::shared_ptr<NormalDownloader> normal_;
};

}  // namespace hlsget
