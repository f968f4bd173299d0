// The task folder's record of the files it placed (a hidden file, kName, beside the folder's
// ".source" marker): the size and a 64-bit XXH3 fingerprint of each file's content, so that a
// file found at its path later counts as downloaded only while it is still the file that was
// placed. A folder without a record (a copy made before records were kept) is read as before:
// what is found is trusted, and is entered in the record as it is found.
//
// The record is one line per placement, "xxh3 HASH SIZE NAME\n" (HASH 16 hexadecimal digits,
// SIZE decimal, NAME the path inside the folder); a later line for a name replaces an earlier
// one. It is read back as outside input: lines that are not of this form are skipped.
//
// Threads: every member may be called from any thread (one lock, held only inside the members,
// over the appending write of a line).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hlsget {

class FileRecord {
 public:
  struct Entry {
    std::uint64_t size = 0;
    std::uint64_t hash = 0;
    bool operator==(const Entry&) const = default;
  };
  using Entries = std::unordered_map<std::string, Entry>;

  static const char* kName;

  // The record of `folder` as it is on disk now (an empty one when there is none).
  static std::shared_ptr<FileRecord> open(const std::string& folder);

  // The task folder (the one the task operation checked is a folder, not a link).
  const std::string& folder() const { return folder_; }
  // Whether the folder had a record when it was opened.
  bool existed() const { return existed_; }

  // Enters the file at `path` with `entry` (in memory, and appended to the record on disk; a
  // failed append is not an error: the file is then fetched again by a later task).
  void note(const std::string& path, const Entry& entry);
  // Measures the file at `path` and enters it; false when it cannot be read.
  bool noteFound(const std::string& path);
  std::optional<Entry> find(const std::string& path) const;
  // The file at `path` has the size and the fingerprint entered for it.
  bool holds(const std::string& path) const;

  // The size and fingerprint of the file at `path`; none when it cannot be read.
  static std::optional<Entry> measure(const std::string& path);
  // The entry of an empty file.
  static Entry emptyEntry();
  // The entries of a record's text (the last line of each name wins).
  static Entries parse(std::string_view text);

  explicit FileRecord(std::string folder);
  ~FileRecord();
  FileRecord(const FileRecord&) = delete;
  FileRecord& operator=(const FileRecord&) = delete;

 private:
  // The name inside the folder of `path`; none for a path outside it.
  std::optional<std::string> nameOf(const std::string& path) const;

  const std::string folder_;
  bool existed_ = false;
  mutable std::mutex mutex_;
  Entries entries_;
  int fd_ = -1;  // the record, open for appending once something was entered (mutex_)
};

}  // namespace hlsget
