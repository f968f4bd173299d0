// The engine's small file-system component: whole-file writes in the background, one at a time on
// one serial queue, and existence checks. Segment and key files do not go through it: the
// sub-file operation moves them into place itself.
//
// Threads: write() may be called from any thread; the writes of all callers run one after another
// on `ioQueue()`, in the order queued, and their completions run there too; closeQueue() from any
// thread but that queue's. fileExists() and
// ensureDirectory() run on the caller's thread and take no lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hlsget/engine/cancellation.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/net/url/url_error.h"

namespace hlsget {

class FileStore {
 public:
  // The process-wide instance, created on first use (safe against concurrent first uses). Its
  // queue is closed when the downloader is torn down.
  static FileStore& shared();

  // Uses `queue` for the writes when given; otherwise creates its own serial queue when first
  // needed.
  explicit FileStore(std::shared_ptr<platform::DispatchQueue> queue = nullptr);

  using WriteCompletion = std::function<void(const std::optional<platform::UrlError>& error)>;

  // Writes `data` to the absolute path `toPath` atomically (a temporary file beside it, then a
  // rename), replacing any file there; missing parent folders are not created. Returns at once;
  // `completion` (may be empty) runs on ioQueue() with no error or the file system's error. When
  // `cancellation` is set by the time the write's turn comes, nothing is written and the
  // completion gets the cancelled error.
  void write(std::vector<unsigned char> data, const std::string& toPath,
             WriteCompletion completion = nullptr,
             std::shared_ptr<Cancellation> cancellation = nullptr);
  void write(const std::string& data, const std::string& toPath,
             WriteCompletion completion = nullptr,
             std::shared_ptr<Cancellation> cancellation = nullptr);

  // Deletes each path (a folder with its contents) on ioQueue() and waits for it, so that no
  // write queued before lands after the deletion. Errors are ignored.
  void removeItems(const std::vector<std::string>& paths);

  // True when anything (a file or a folder) exists at the path.
  static bool fileExists(const std::string& atPath);

  // Valid until closeQueue().
  platform::DispatchQueue& ioQueue();

  // Runs the writes queued so far, then destroys the queue and joins its thread (at the teardown
  // of the downloader); the next write or removal makes a new queue. Not on ioQueue().
  void closeQueue();

 private:
  std::shared_ptr<platform::DispatchQueue> queueLocked();

  std::mutex mutex_;
  std::shared_ptr<platform::DispatchQueue> ioQueue_;  // (mutex_)
};

// True when something exists at the path (its kind is not checked) or a folder, with all missing
// parents, could be created there.
bool ensureDirectory(const std::string& atPath);

// True when the path is a folder itself, not a symbolic link (to a folder or anything else).
bool isRealDirectory(const std::string& atPath);

// Creates a new file at `path` for writing (whatever was at the name, a symbolic link included,
// is unlinked first; the open follows no link), with `mode` under the process's umask. Returns
// the descriptor, or -1 with errno set.
int createFileForWriting(const std::string& path, unsigned mode = 0644);

// The permission bits a file created with mode 0644 gets under the process's umask: what
// downloaded files are given, so that they are as readable as the playlist.
unsigned storedFileMode();

}  // namespace hlsget
