/*
 * Takes one statfs snapshot, retrying when a signal interrupts the call, and widens its counts to
 * 64 bits for the byte products.
 */
#include "platform/device/storage.h"

#include <sys/vfs.h>

#include <cerrno>

namespace platform {

std::optional<FileSystemStatistics> fileSystemStatistics(const std::string& path) {
  struct statfs st {};
  int rc;
  do {
    rc = ::statfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  FileSystemStatistics out;
  // With f_frsize 4096 and f_bsize 65536, blockSize becomes 4096.
  out.blockSize = static_cast<std::uint64_t>(st.f_frsize != 0 ? st.f_frsize : st.f_bsize);
  out.blockCount = static_cast<std::uint64_t>(st.f_blocks);
  out.blocksFree = static_cast<std::uint64_t>(st.f_bfree);
  out.blocksAvailable = static_cast<std::uint64_t>(st.f_bavail);
  return out;
}

}  // namespace platform
