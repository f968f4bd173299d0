// PlusDownloader: runs the HLS ("plus") download tasks of one plugin instance. Each task is one
// PlusDownloadOperation in the manager's operation queue, with a record of its state; progress,
// results and the pause, resume, cancel and remove requests become download events.
//
// Task layout: the playlist at saveDir + fileName, its files in saveDir + fileName + "-plus"
// (plain concatenation; the caller's saveDir ends in a separator).
//
// Threads: enqueue, retry, pause, resume, cancel and remove run on the caller's thread (the main
// thread); onProgress and onResult on the operation's threads. `lock_` guards `runner_`,
// `operations_` and `choices_`; it is never held while an operation is called or an event is sent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hlsget/engine/track_choice.h"
#include "hlsget/front/download_event_receiver.h"
#include "hlsget/front/task_record.h"
#include "platform/net/url/url_error.h"

namespace platform {
class OperationQueue;
class UrlSession;
}  // namespace platform

namespace hlsget {

class PlusDownloadOperation;

// What "enqueue" or "retry" asks of a master's renditions: `given` holds each of "audio" and
// "subtitles" that the call gave (none for one it did not give); `refused` when either was not a
// usable value, which fails the task as a refused name does.
struct TrackRequest {
  TrackChoice given;
  bool refused = false;
};

class PlusDownloader : public std::enable_shared_from_this<PlusDownloader> {
 public:
  static std::shared_ptr<PlusDownloader> create(std::weak_ptr<DownloadEventReceiver> plugin);
  ~PlusDownloader();

  // Queues a new task; returns its id (file name + time + ".plus"). No event is sent.
  // `maxBandwidth`: for a master playlist, the variant of highest BANDWIDTH not above it is copied
  // (none: the first variant).
  // `tracks`: the audio languages and subtitles kept (none given: the DEFAULT audio and every
  // subtitles rendition); a refused request fails the task at once, after the reply.
  std::string enqueue(const std::string& url, const std::string& fileName,
                      const std::string& saveDir, const std::string& headers,
                      std::optional<std::int64_t> maxBandwidth = std::nullopt,
                      const TrackRequest& tracks = {});
  // Cancels the task and enqueues a new one; each of "audio" and "subtitles" that `tracks` does
  // not give is the old task's, as this downloader remembers it. Returns the new task id.
  std::string retry(const std::string& taskId, const std::string& url, const std::string& fileName,
                    const std::string& saveDir, const std::string& headers,
                    std::optional<std::int64_t> maxBandwidth, const TrackRequest& tracks);
  void pause(const std::string& taskId);
  // The task id when a paused task was resumed; otherwise the task is cancelled and nothing is
  // returned.
  std::optional<std::string> resume(const std::string& taskId);
  void cancel(const std::string& taskId);
  // Cancels the task, then deletes its folder and playlist. An empty file name deletes nothing.
  void remove(const std::string& taskId, const std::string& saveDir, const std::string& fileName);

  // The operation's callbacks, bound to a task id.
  void onProgress(const std::string& taskId, double fraction, std::uint64_t bytes);
  void onResult(const std::string& taskId, const std::optional<platform::UrlError>& error,
                const std::optional<std::string>& path, std::uint64_t bytes);

  // The task's record, when there is one.
  std::optional<TaskRecord> record(const std::string& taskId) const;

  struct PassKey {
    explicit PassKey() = default;
  };
  PlusDownloader(PassKey, std::weak_ptr<DownloadEventReceiver> plugin);

 private:
  void send(const DownloadEvent& event);

  std::weak_ptr<DownloadEventReceiver> plugin_;
  std::map<std::string, TaskRecord> runner_;
  std::map<std::string, std::shared_ptr<PlusDownloadOperation>> operations_;
  // The renditions chosen for each task that chose other than the default ones, kept after the
  // task ends (a retry follows a failure) until it is retried or removed.
  std::map<std::string, TrackChoice> choices_;
  mutable std::mutex lock_;
  std::unique_ptr<platform::OperationQueue> queue_;
  std::shared_ptr<platform::UrlSession> session_;
};

}  // namespace hlsget
