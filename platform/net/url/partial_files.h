// The partial-file store: where download tasks keep the bytes of their bodies while they arrive.
//
// A transfer holds an exclusive flock on its file for as long as it writes it and until its
// completion has been delivered; a file kept for resume data stays locked by this process until a
// task resumes from it. A partial file that no process holds locked belongs to no live transfer
// (its process ended, perhaps killed) and is removed when a session of this process first uses
// its folder.
//
// Threads: a `PartialFile` is used by one thread at a time (the transfer thread while the body
// arrives, then the delivery queue); a `PartialFolder` and the free functions may be used from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net/tcp/unique_fd.h"
#include "platform/net/url/resume_data.h"
#include "platform/net/url/url_error.h"

namespace platform {

// An open partial file, locked by this process.
class PartialFile {
 public:
  PartialFile() = default;
  PartialFile(UniqueFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}

  bool isOpen() const { return static_cast<bool>(fd_); }
  const std::filesystem::path& path() const { return path_; }

  // Writes all of `data` at the current offset; false when the file cannot take it.
  bool write(const char* data, std::size_t size);
  // Cuts the file to `size` bytes and writes on from there.
  bool truncateTo(std::int64_t size);
  // Removes the file (when open) and closes it.
  void discard();

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
};

// The file a download task writes, with the bytes already in it that its body continues.
struct OpenedPartial {
  PartialFile file;
  std::int64_t base = 0;  // bytes of the body already in the file (0 unless it resumes)
};

// The folder where one session keeps its partial files. What can be learnt once per session is
// learnt before its first file (the folder's canonical form, and what killed processes left
// there): when it is made for a folder of the session's own, else when a download first needs
// the process's default folder, so that a session that downloads nothing costs no file-system
// calls. Each download then costs one open, one lock and one fstat.
class PartialFolder {
 public:
  // Removes the partial files in the folder that no live transfer holds, the first time this
  // process asks for it. `folder`, or none for the process's default folder (in the temporary
  // folder), which is then looked at by the first open().
  explicit PartialFolder(std::optional<std::filesystem::path> folder);

  // Opens the file of a task whose body goes to this folder (created when needed): the partial
  // file of `resumeFrom` when it may be continued (in this folder, named as sessions name their
  // files, not held by another transfer), cut to the bytes it can continue from; else a new file
  // of its own, with the permission bits `mode` under the umask.
  std::optional<OpenedPartial> open(const std::optional<ResumeData>& resumeFrom, unsigned mode,
                                    UrlError& error) const;

 private:
  // Once, from any thread: where the folder is, and what killed processes left there.
  void learn() const;

  mutable std::once_flag learnt_;
  mutable std::filesystem::path folder_;
  mutable std::filesystem::path canonical_;
};

// Keeps `file` locked (its bytes are resume data) until a task resumes from it.
void keepPartial(std::shared_ptr<PartialFile> file);

// Called by a download's completion, while it runs on the delivery queue, once it has renamed the
// file at its location away: the session then does not try to remove a file that is not there.
void noteDownloadedFileMoved();
// The session's side, after the completion returned: whether it said so (and forgets it).
bool takeDownloadedFileMoved();

}  // namespace platform
