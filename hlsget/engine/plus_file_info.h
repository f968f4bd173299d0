// The records of one HLS task while it runs: the parsed playlist (PlusFileInfo) and one entry per
// file to fetch (SubFileInfo, seen by a sub-file operation as a FileInfoProtocol).
//
// None of them is written to disk: after a restart they are rebuilt by parsing the playlist again.
//
// Threads: no locks of their own. PlusFileInfo::dataLength is changed only under the owning task
// operation's count lock. A SubFileInfo's dataLength is written by its sub-file operation before
// that operation reports its result and read by the task operation after the report. Every other
// field is set while the parser builds the record and only read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hlsget {

// What a sub-file operation may see of its entry.
class FileInfoProtocol {
 public:
  virtual ~FileInfoProtocol() = default;
  virtual const std::string& oriUrlString() const = 0;
  virtual const std::string& diskPath() const = 0;
  virtual std::uint64_t dataLength() const = 0;
  virtual void setDataLength(std::uint64_t length) = 0;
};

// One file to fetch: a media segment, or the key file (index -1). The three members of
// FileInfoProtocol are accessors here; the other fields are plain.
class SubFileInfo : public FileInfoProtocol {
 public:
  // Segment: the duration text of the preceding segment-duration tag, untrimmed; empty for a key.
  std::string duration;
  // Position among the segments, from 0; -1 for the key entry.
  std::int64_t index = 0;
  // The playlist had a discontinuity tag between the previous segment and this one.
  bool hasDiscontiunity = false;

  // Absolute address the file is downloaded from.
  const std::string& oriUrlString() const override { return oriUrlString_; }
  void setOriUrlString(std::string value) { oriUrlString_ = std::move(value); }
  // Absolute path at which the file is stored.
  const std::string& diskPath() const override { return diskPath_; }
  void setDiskPath(std::string value) { diskPath_ = std::move(value); }
  // Size of the file once it is on disk; 0 while it is not, and after a failed download.
  std::uint64_t dataLength() const override { return dataLength_; }
  void setDataLength(std::uint64_t value) override { dataLength_ = value; }

 private:
  std::string oriUrlString_;
  std::string diskPath_;
  std::uint64_t dataLength_ = 0;
};

// The playlist as the parser understood it.
class PlusFileInfo {
 public:
  // Header values, trimmed of white space and line breaks.
  std::string targetduration;
  std::string version;
  std::string playListType;
  std::string mediaSequence;
  // Total bytes of the task's files on disk, summed as sub-files complete.
  std::uint64_t dataLength = 0;
  // Key attributes: the method and the URI as written (untrimmed), the IV trimmed.
  std::string keyMethod;
  std::string keyUri;
  std::string keyIv;
  // The key entry first when there is one, then the segments in playlist order.
  std::vector<std::shared_ptr<SubFileInfo>> fileInfos;
};

}  // namespace hlsget
