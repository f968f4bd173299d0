// Statistics of the file system that holds a path, from statfs(2).
//
// Threads: pure; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct FileSystemStatistics {
  std::uint64_t blockSize = 0;        // bytes per block of the counts below
  std::uint64_t blockCount = 0;       // all data blocks
  std::uint64_t blocksFree = 0;       // free blocks, counting those kept for the superuser
  std::uint64_t blocksAvailable = 0;  // free blocks that an unprivileged user may use

  std::uint64_t totalBytes() const { return blockCount * blockSize; }
  std::uint64_t availableBytes() const { return blocksAvailable * blockSize; }
};

// The statistics of the file system holding `path`, or nothing when statfs fails. The block
// size is the fundamental one in which the counts are given (f_frsize, or f_bsize when the file
// system leaves that 0).
std::optional<FileSystemStatistics> fileSystemStatistics(const std::string& path);

}  // namespace platform
