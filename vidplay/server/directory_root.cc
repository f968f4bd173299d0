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

std::shared_ptr<const DirectoryRoot> DirectoryRoot::open(std::string path) {
  auto root = std::make_shared<DirectoryRoot>();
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
