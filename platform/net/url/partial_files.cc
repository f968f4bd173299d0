#include "platform/net/url/partial_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <utility>

namespace platform {

namespace {

std::string randomName() {
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(m);
  char buf[40];
  std::snprintf(buf, sizeof buf, "dl-%016llx.part", static_cast<unsigned long long>(rng()));
  return buf;
}

bool isPartialName(const std::string& name) {
  return name.size() == 3 + 16 + 5 && name.rfind("dl-", 0) == 0 &&
         name.compare(name.size() - 5, 5, ".part") == 0 &&
         name.find_first_not_of("0123456789abcdef", 3) == name.size() - 5;
}

// The text of `err`, from the thread-safe form of strerror.
std::string errorText(int err) {
  char buf[128];
  return ::strerror_r(err, buf, sizeof buf);
}

class KeptPartials {
 public:
  void keep(std::shared_ptr<PartialFile> file) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[file->path().string()] = std::move(file);
  }
  // Gives up this process's hold on `path` (a task resumes from it).
  void release(const std::string& path) {
    std::shared_ptr<PartialFile> file;  // closed after the lock is let go
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(path);
    if (it == files_.end()) return;
    file = std::move(it->second);
    files_.erase(it);
  }
  // True the first time it is asked for `folder`.
  bool firstUse(const std::filesystem::path& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    return cleaned_.insert(folder.string()).second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<PartialFile>> files_;
  std::set<std::string> cleaned_;
};

KeptPartials& keptPartials() {
  static auto* kept = new KeptPartials();  // never destroyed: used until the process ends
  return *kept;
}

// Takes the exclusive lock of the file open at `fd`; false when another holds it, or when the
// file has lost its name since it was opened (an abandoned-file sweep removed it in between: the
// only way a partial file loses its name while unlocked). One flock and one fstat.
bool lockPartial(int fd, struct stat& st) {
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// The partial file of `from` in the folder whose canonical form is `canonFolder`, when it may be
// continued.
std::optional<OpenedPartial> reopen(const std::filesystem::path& canonFolder,
                                    const ResumeData& from) {
  std::filesystem::path p = from.partialFile;
  if (!isPartialName(p.filename().string())) return std::nullopt;
  std::error_code ec;
  auto canonParent = std::filesystem::weakly_canonical(p.parent_path(), ec);
  if (ec || canonFolder != canonParent) return std::nullopt;
  keptPartials().release(p.string());
  // Non-blocking, so that a FIFO put in its place is refused rather than waited on.
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd || !lockPartial(fd.get(), st) || !S_ISREG(st.st_mode))
    return std::nullopt;  // gone, not a file, or another transfer has it
  std::int64_t have = from.bytesReceived;
  bool resumable = have > 0 && st.st_size >= have && !from.validator().empty();
  if (!resumable) have = 0;
  OpenedPartial out{PartialFile(std::move(fd), p), have};
  if (!out.file.truncateTo(have)) return std::nullopt;
  return out;
}

}  // namespace

bool PartialFile::write(const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t w = ::write(fd_.get(), data + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

void PartialFile::discard() {
  if (!fd_) return;
  ::unlink(path_.c_str());
  fd_.reset();
}

bool PartialFile::truncateTo(std::int64_t size) {
  return ::ftruncate(fd_.get(), size) == 0 && ::lseek(fd_.get(), size, SEEK_SET) == size;
}

PartialFolder::PartialFolder(std::optional<std::filesystem::path> folder) {
  if (!folder) return;
  folder_ = std::move(*folder);
  learn();
}

void PartialFolder::learn() const {
  std::call_once(learnt_, [this] {
    std::error_code ec;
    if (folder_.empty()) {
      folder_ = std::filesystem::temp_directory_path(ec) / "vidnative-url";
      if (ec) folder_ = "/tmp/vidnative-url";
    }
    canonical_ = std::filesystem::weakly_canonical(folder_, ec);
    if (ec) canonical_.clear();  // no resume data can be matched to it
    if (!std::filesystem::is_directory(folder_, ec) || !keptPartials().firstUse(folder_)) return;
    for (auto it = std::filesystem::directory_iterator(folder_, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const auto& path = it->path();
      if (!isPartialName(path.filename().string()) || !it->is_regular_file(ec)) continue;
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      struct stat st {};
      if (fd && lockPartial(fd.get(), st)) ::unlink(path.c_str());
    }
  });
}

std::optional<OpenedPartial> PartialFolder::open(const std::optional<ResumeData>& resumeFrom,
                                                 unsigned mode, UrlError& error) const {
  learn();
  if (resumeFrom && !resumeFrom->partialFile.empty() && !canonical_.empty()) {
    // A file that cannot be continued: start afresh in a file of our own.
    if (auto out = reopen(canonical_, *resumeFrom)) return out;
  }
  int err = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto p = folder_ / randomName();
    UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                       static_cast<mode_t>(mode & 0777)));
    err = errno;
    if (!fd && err == ENOENT && attempt == 0) {
      // The folder is made on first use, and again if someone removed it since.
      std::error_code ec;
      std::filesystem::create_directories(folder_, ec);
      continue;
    }
    struct stat st {};
    if (fd && !lockPartial(fd.get(), st)) continue;  // removed as abandoned before it was locked
    if (fd) return OpenedPartial{PartialFile(std::move(fd), std::move(p)), 0};
    if (err != EEXIST) break;
  }
  error = UrlError(UrlErrorCode::cannotCreateFile,
                   "cannot create a file in " + folder_.string() + ": " + errorText(err));
  return std::nullopt;
}

void keepPartial(std::shared_ptr<PartialFile> file) {
  keptPartials().keep(std::move(file));
}

namespace {
// Set by the completion that runs on this thread, read right after it by the session.
thread_local bool tDownloadedFileMoved = false;
}  // namespace

void noteDownloadedFileMoved() {
  tDownloadedFileMoved = true;
}

bool takeDownloadedFileMoved() {
  return std::exchange(tDownloadedFileMoved, false);
}

}  // namespace platform
