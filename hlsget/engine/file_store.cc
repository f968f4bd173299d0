#include "hlsget/engine/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/scramble.h"
#include "hlsget/engine/transfer.h"
#include "platform/dispatch/reaper.h"

namespace hlsget {

namespace {

// Writes `data` to a temporary file beside `path`, flushes it and renames it over `path`.
std::error_code writeAtomically(const std::vector<unsigned char>& data, const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const std::string temp = path + UNSCRAMBLE(".part-") + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1));
  int fd = createFileForWriting(temp);
  if (fd < 0) return {errno, std::generic_category()};
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      ::unlink(temp.c_str());
      return ec;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::error_code ec(errno, std::generic_category());
    ::unlink(temp.c_str());
    return ec;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::error_code ec(errno, std::generic_category());
    ::unlink(temp.c_str());
    return ec;
  }
  return {};
}

}  // namespace

FileStore& FileStore::shared() {
  static FileStore* instance = new FileStore();  // lives for the whole process
  return *instance;
}

FileStore::FileStore(std::shared_ptr<platform::DispatchQueue> queue) : ioQueue_(std::move(queue)) {}

// The caller holds mutex_.
std::shared_ptr<platform::DispatchQueue> FileStore::queueLocked() {
  // A queue that a completion may let go of on its own thread.
  if (!ioQueue_) ioQueue_ = platform::Reaper::makeQueue(UNSCRAMBLE("hlsget.files"));
  return ioQueue_;
}

platform::DispatchQueue& FileStore::ioQueue() {
  std::lock_guard<std::mutex> lock(mutex_);
  return *queueLocked();
}

void FileStore::write(std::vector<unsigned char> data, const std::string& toPath,
                      WriteCompletion completion, std::shared_ptr<Cancellation> cancellation) {
  auto job = [data = std::move(data), path = toPath, completion = std::move(completion),
              cancellation = std::move(cancellation)] {
    if (isCancelled(cancellation)) {
      if (completion) completion(platform::UrlError(platform::UrlErrorCode::cancelled));
      return;
    }
    std::error_code ec = writeAtomically(data, path);
    if (!completion) return;
    if (ec) {
      completion(platform::UrlError::fileSystem(ec));
    } else {
      completion(std::nullopt);
    }
  };
  // Queued under the lock, so that closeQueue() finds every write queued before it.
  std::lock_guard<std::mutex> lock(mutex_);
  queueLocked()->async(std::move(job));
}

void FileStore::closeQueue() {
  std::shared_ptr<platform::DispatchQueue> queue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue = std::move(ioQueue_);
    ioQueue_.reset();
  }
  if (!queue) return;
  // On a serial queue an empty block returns only after all earlier jobs. mutex_ must be free
  // here: a completion that calls write() takes it, and would otherwise deadlock with this wait.
  queue->sync([] {});
  // The last holder, unless a removeItems() still waits on it: then that caller lets go.
  queue.reset();
}

void FileStore::write(const std::string& data, const std::string& toPath,
                      WriteCompletion completion, std::shared_ptr<Cancellation> cancellation) {
  write(std::vector<unsigned char>(data.begin(), data.end()), toPath, std::move(completion),
        std::move(cancellation));
}

void FileStore::removeItems(const std::vector<std::string>& paths) {
  std::shared_ptr<platform::DispatchQueue> queue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // This share keeps the queue alive during sync() even if closeQueue() takes the member
    // meanwhile.
    queue = queueLocked();
  }
  queue->sync([&paths] {
    for (const auto& path : paths) {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  });
}

bool FileStore::fileExists(const std::string& atPath) {
  struct stat st;
  // stat() follows symbolic links, so a link whose target is gone counts as absent.
  return !atPath.empty() && ::stat(atPath.c_str(), &st) == 0;
}

bool isRealDirectory(const std::string& atPath) {
  struct stat st;
  return !atPath.empty() && ::lstat(atPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int createFileForWriting(const std::string& path, unsigned mode) {
  ::unlink(path.c_str());
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(mode));
}

unsigned storedFileMode() {
  // The umask, read once without changing it (the umask() call would race with other threads'
  // file creation).
  static const unsigned mode = [] {
    unsigned mask = 022;
    if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
      char line[256];
      while (std::fgets(line, sizeof line, f)) {
        unsigned value;
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
          mask = value;
          break;
        }
      }
      std::fclose(f);
    }
    return 0644u & ~mask;
  }();
  return mode;
}

bool ensureDirectory(const std::string& atPath) {
  if (FileStore::fileExists(atPath)) return true;
  std::error_code ec;
  std::filesystem::create_directories(atPath, ec);
  return !ec && FileStore::fileExists(atPath);
}

}  // namespace hlsget
