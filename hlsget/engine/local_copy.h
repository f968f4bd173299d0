// The last steps of a copy once every file of its task has reported, before the task's local
// playlist is written: files stored encrypted for the time of the download (AES-128 over fMP4,
// which the platform player cannot read) are decrypted into place, and a copy made from a master
// with renditions gets the local media playlists that its local master names.
//
// Threads: runs on the thread that delivers the task's last report; it blocks on file input and
// output for the time it takes. Pure otherwise: no state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hlsget/engine/file_record.h"
#include "hlsget/engine/task_file_list.h"
#include "platform/net/url/url_error.h"

namespace hlsget {

class LocalCopy {
 public:
  // Decrypts every entry with a decryptKey whose download is on disk and whose key arrived into
  // its disk path, removes the download and sets the entry's dataLength to the decrypted size;
  // `sizeChange` receives the sum of the size changes. A file already decrypted (its download
  // gone) is left as it is. Fails with cannotDecodeContentData when a file does not decrypt.
  // Each decrypted file is entered in `record` when one is given.
  static std::optional<platform::UrlError> decryptStored(const TaskFileList& info,
                                                         std::int64_t& sizeChange,
                                                         FileRecord* record = nullptr);
  // Writes the local media playlists of the variant and of each rendition when `info` names a
  // local master; nothing otherwise. The first file-system error ends the work and is returned.
  static std::optional<platform::UrlError> writeMediaPlaylists(const TaskFileList& info);

  // AES-128-CBC with PKCS#7 padding, as HLS encrypts whole segments: decrypts the file at `from`
  // into `to` (written beside it, then renamed into place). False when the bytes do not decrypt
  // (wrong key, or not a multiple of 16 bytes) or a file cannot be read or written.
  static bool decryptFile(const std::string& from, const std::string& to, const std::string& key,
                          const std::string& iv);
};

}  // namespace hlsget
