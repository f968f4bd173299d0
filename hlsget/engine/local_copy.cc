#include "hlsget/engine/local_copy.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "common/scramble.h"
#include "hlsget/engine/file_store.h"
#include "hlsget/engine/local_playlist_writer.h"
#include "hlsget/engine/transfer.h"

namespace hlsget {

namespace {

// An empty file counts as read and leaves `out` empty, so the callers depend on the size checks in
// decryptFile().
bool readAll(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Writes `bytes` beside `path` and renames the result into place.
std::error_code writeWhole(const std::string& path, const std::string& bytes) {
  const std::string temp = path + UNSCRAMBLE(".part-") + std::to_string(::getpid());
  // A new file, through no link; the rename then replaces whatever is at `path` itself.
  int fd = createFileForWriting(temp);
  if (fd < 0) return {errno, std::generic_category()};
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::make_error_code(std::errc::io_error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::error_code ec(errno, std::generic_category());
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return ec;
  }
  return {};
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

bool LocalCopy::decryptFile(const std::string& from, const std::string& to, const std::string& key,
                            const std::string& iv) {
  // OpenSSL takes the key and IV as bare pointers and reads 16 bytes from each, so shorter strings
  // must be stopped here.
  if (key.size() != 16 || iv.size() != 16) return false;
  std::string in;
  // PKCS#7 always adds padding, so even empty content is stored as one full block of 16 bytes.
  if (!readAll(from, in) || in.empty() || in.size() % 16 != 0) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
    return false;
  }
  std::string out(in.size() + 16, '\0');
  int written = 0, last = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The update holds back the last block; the final call checks and strips its padding. For 32
  // bytes with 4 of padding, they write 16 and 12, and `out` shrinks to 28. A wrong key usually
  // fails in the final call.
  if (EVP_DecryptUpdate(ctx.get(), o, &written, reinterpret_cast<const unsigned char*>(in.data()),
                        static_cast<int>(in.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + written, &last) != 1) {
    return false;
  }
  out.resize(static_cast<std::size_t>(written + last));
  return !writeWhole(to, out);
}

std::optional<platform::UrlError> LocalCopy::decryptStored(const TaskFileList& info,
                                                           std::int64_t& sizeChange,
                                                           FileRecord* record) {
  sizeChange = 0;
  for (const auto& entry : info.fileInfos) {
    if (!entry || !entry->decryptKey) continue;
    const std::string& download = entry->downloadPath();
    if (!FileStore::fileExists(download)) continue;  // failed, or decrypted before
    std::string key;
    if (!readAll(entry->decryptKey->diskPath(), key)) continue;  // the key failed
    if (!decryptFile(download, entry->diskPath(), key, entry->decryptIv)) {
      platform::UrlError e(platform::UrlErrorCode::cannotDecodeContentData);
      e.message = UNSCRAMBLE("The file does not decrypt with its key: ") + entry->oriUrlString();
      return e;
    }
    if (record) record->noteFound(entry->diskPath());
    std::error_code ignored;
    std::filesystem::remove(download, ignored);
    const auto size = std::filesystem::file_size(entry->diskPath(), ignored);
    if (!ignored) {
      sizeChange +=
          static_cast<std::int64_t>(size) - static_cast<std::int64_t>(entry->dataLength());
      entry->setDataLength(size);
    }
  }
  return std::nullopt;
}

std::optional<platform::UrlError> LocalCopy::writeMediaPlaylists(const TaskFileList& info) {
  if (!info.fromMaster || info.localMediaPath.empty()) return std::nullopt;
  bool master = false;
  for (const auto& r : info.renditions) master = master || r.playlist != nullptr;
  if (!master) return std::nullopt;
  if (auto ec = writeWhole(info.localMediaPath, LocalPlaylistWriter::makeMediaPlaylist(info))) {
    return platform::UrlError::fileSystem(ec);
  }
  for (const auto& r : info.renditions) {
    if (!r.playlist) continue;
    if (auto ec = writeWhole(r.localPath, LocalPlaylistWriter::makeMediaPlaylist(*r.playlist))) {
      return platform::UrlError::fileSystem(ec);
    }
  }
  return std::nullopt;
}

}  // namespace hlsget
