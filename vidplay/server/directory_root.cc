#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "vidplay/server/server_internal.h"

namespace vidplay {

namespace {

std::optional<std::string> realPathOf(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string resolved(real);
  std::free(real);
  return resolved;
}

// Set once the system has answered that it has no openat2 (before Linux 5.6, or a filter that
// refuses it): every later open takes the path check at once.
std::atomic<bool> openat2Missing{false};

// Opens `relative` below the folder `rootFd`, refusing (EXDEV, ELOOP) any resolution that would
// leave the folder: "..", an absolute symbolic link, a link that climbs out, a /proc magic link.
int openBeneath(int rootFd, const std::string& relative) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

}  // namespace

std::shared_ptr<const DirectoryRoot> DirectoryRoot::open(
    std::string path, std::shared_ptr<platform::DispatchQueue> queue) {
  auto root = std::make_shared<DirectoryRoot>();
  if (queue) root->openFiles = OpenFiles::make(std::move(queue));
  root->path = std::move(path);
  root->realPath = realPathOf(root->path);
  root->fd.reset(::open(root->path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return root;
}

// Whether `path`, with every symbolic link resolved, lies under the real location of the root.
// A path that does not resolve (missing) counts as inside: it is answered as missing.
bool DirectoryRoot::holds(const std::string& candidate) const {
  auto resolved = realPathOf(candidate);
  if (!resolved) return errno == ENOENT || errno == ENOTDIR;
  auto realRoot = realPath ? realPath : realPathOf(path);
  if (!realRoot) return false;
  return startsWith(*resolved, rootPrefixOf(*realRoot));
}

DirectoryRoot::Opened DirectoryRoot::openFile(const std::string& mapped) const {
  Opened result;
  // Most paths hold no symbolic link that matters: the kernel's confined resolution serves them
  // in one call. Anything it refuses, or a system without it, takes the path check below.
  if (fd && !openat2Missing.load(std::memory_order_relaxed)) {
    const std::string relative = mapped.substr(rootPrefixOf(path).size());
    platform::UniqueFd file(openBeneath(fd.get(), relative));
    if (file) {
      result.outcome = Outcome::opened;
      result.fd = std::move(file);
      return result;
    }
    if (errno == ENOENT || errno == ENOTDIR) {
      result.outcome = Outcome::missing;
      return result;
    }
    if (errno == ENOSYS) openat2Missing.store(true, std::memory_order_relaxed);
  }
  // Symbolic links inside the folder may lead anywhere: what is served is where the path really
  // leads, and that must lie in the folder too (checked before opening, so that nothing outside
  // is even opened, and on the file opened, in case a link changed in between).
  if (!holds(mapped)) {
    result.outcome = Outcome::outside;
    return result;
  }
  // Non-blocking, so that a pipe in the folder cannot hold the queue; only plain files are
  // served.
  platform::UniqueFd file(::open(mapped.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file && !holds("/proc/self/fd/" + std::to_string(file.get()))) {
    result.outcome = Outcome::outside;
    return result;
  }
  if (!file) {
    // Missing, or there but unreadable.
    struct stat st {};
    const bool present = ::stat(mapped.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    result.outcome = present ? Outcome::unreadable : Outcome::missing;
    return result;
  }
  result.outcome = Outcome::opened;
  result.fd = std::move(file);
  return result;
}

}  // namespace vidplay

namespace vidplay {

std::shared_ptr<OpenFiles> OpenFiles::make(std::shared_ptr<platform::DispatchQueue> queue) {
  return std::shared_ptr<OpenFiles>(new OpenFiles(std::move(queue)));
}

OpenFiles::OpenFiles(std::shared_ptr<platform::DispatchQueue> queue)
    : queue_(std::move(queue)), timer_(std::make_unique<asio::steady_timer>(queue_->context())) {}

OpenFiles::~OpenFiles() {
  // The timer belongs to the queue's thread.
  if (queue_->isCurrent()) {
    timer_.reset();
  } else {
    queue_->sync([this] { timer_.reset(); });
  }
}

bool OpenFiles::settled(const struct stat& st) {
  timespec now{};
  return ::clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec - st.st_ctim.tv_sec >= kSettled &&
         now.tv_sec - st.st_mtim.tv_sec >= kSettled;
}

std::array<std::int64_t, 5> OpenFiles::versionOf(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

OpenFiles::File* OpenFiles::find(int rootFd, const std::string& relative, struct stat& st) {
  st = {};
  auto it = files_.find(relative);
  if (it == files_.end()) return nullptr;
  // What is at the path now; a path that no longer resolves, or resolves to another file, is
  // opened anew (with the folder's confinement).
  if (::fstatat(rootFd, relative.c_str(), &st, 0) != 0) {
    st = {};
    files_.erase(it);
    return nullptr;
  }
  File& file = it->second;
  if (st.st_dev != file.device || st.st_ino != file.inode) {
    files_.erase(it);
    return nullptr;
  }
  file.lastUse = std::chrono::steady_clock::now();
  return &file;
}

OpenFiles::File& OpenFiles::note(const std::string& relative,
                                 const std::shared_ptr<const platform::UniqueFd>& fd,
                                 const struct stat& st) {
  const auto now = std::chrono::steady_clock::now();
  auto it = files_.find(relative);
  if (it == files_.end()) {
    if (files_.size() >= kMaxFiles) {
      auto oldest = files_.begin();
      for (auto i = files_.begin(); i != files_.end(); ++i)
        if (i->second.lastUse < oldest->second.lastUse) oldest = i;
      files_.erase(oldest);
    }
    it = files_.emplace(relative, File{}).first;
  } else if (it->second.device == st.st_dev && it->second.inode == st.st_ino) {
    it->second.fd = fd;  // asked again: kept open from now on
  } else {
    it->second = File{};
  }
  File& file = it->second;
  file.device = st.st_dev;
  file.inode = st.st_ino;
  file.lastUse = now;
  armSweep();
  return file;
}

std::size_t OpenFiles::openCount() const {
  std::size_t n = 0;
  for (const auto& [name, file] : files_)
    if (file.fd) ++n;
  return n;
}

void OpenFiles::armSweep() {
  if (sweepArmed_) return;
  sweepArmed_ = true;
  timer_->expires_after(kIdle);
  timer_->async_wait([weak = weak_from_this()](const std::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->sweep();
  });
}

void OpenFiles::sweep() {
  sweepArmed_ = false;
  const auto now = std::chrono::steady_clock::now();
  for (auto it = files_.begin(); it != files_.end();) {
    if (now - it->second.lastUse >= kIdle) {
      it = files_.erase(it);
    } else {
      ++it;
    }
  }
  if (!files_.empty()) armSweep();
}

}  // namespace vidplay
