/*
 * Answers a player's request for a file below a root folder: playlists go out as rewritten text,
 * other regular files as a whole body or one byte range. serveDirectory leads: it decodes the
 * target, standardizes it, checks it against the root prefix, gets a descriptor and then hands
 * over to servePlaylistFile or serveFile. The path checks compare strings, so both sides must be
 * in standardized form before they meet. From the open on, type, size and content are read through
 * the descriptor and not by path again. What is learned about a file is remembered under its stat
 * identity, in a process-wide cache and in the root's kept files.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

#include "common/scramble.h"
#include "common/text.h"
#include "platform/net/http/percent_encoding.h"
#include "vidplay/server/server_internal.h"

namespace vidplay {

// ---- Paths and URLs ----

std::string standardizePath(std::string_view path) {
  // The pieces are views into `path`, so nothing is copied until the result is joined. Symbolic
  // links are not looked at. "/a/./b//../c" collects a and b, drops b at "..", adds c and gives
  // "/a/c".
  std::vector<std::string_view> parts;
  parts.reserve(16);
  std::size_t start = 0;
  // `start` may equal the size, which yields one last empty piece that is skipped; the next
  // `start` is past the size and ends the loop.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (part == "..") {
      // A ".." with nothing left to drop is ignored, so "/../x" gives "/x" and the result cannot
      // climb above "/".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  // The result starts with a slash even for relative input, and has no trailing slash unless it is
  // "/" itself.
  return out.empty() ? std::string("/") : out;
}

std::optional<std::string> filePathFromURL(std::string_view url) {
  const std::string prefix = UNSCRAMBLE("file://");
  if (!text::startsWithIgnoringAsciiCase(url, prefix)) return std::nullopt;
  std::string_view rest = url.substr(prefix.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string host = text::asciiLowered(rest.substr(0, slash));
  if (!host.empty() && host != UNSCRAMBLE("localhost")) return std::nullopt;
  std::string_view path = rest.substr(slash);
  // The query and fragment are cut before decoding, so an encoded "%3F" stays part of the file
  // name.
  path = path.substr(0, path.find_first_of("?#"));
  auto decoded = platform::http::percentDecoded(path);
  // A decoded zero byte would end the path early in the C calls that open it, so the name checked
  // and the name opened would differ.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

std::optional<std::string> standardizedFilePath(std::string_view fileURLOrPath) {
  // A plain path is taken literally: a percent sign in it stays as it is, while a file URL is
  // decoded first.
  if (startsWith(fileURLOrPath, "/")) return standardizePath(fileURLOrPath);
  auto path = filePathFromURL(fileURLOrPath);
  if (!path) return std::nullopt;
  return standardizePath(*path);
}

std::string rootPrefixOf(const std::string& rootPath) {
  // The closing separator makes a prefix comparison stop at a whole folder name: "/srv/media/"
  // does not match "/srv/media2/x", which "/srv/media" would. A root of "/" already ends in one
  // and is not doubled.
  const std::string_view separator = UNSCRAMBLE_KEPT("/");
  if (rootPath.size() >= separator.size() &&
      rootPath.compare(rootPath.size() - separator.size(), separator.size(), separator) == 0) {
    return rootPath;
  }
  return rootPath + std::string(separator);
}

// ---- Content types ----

std::string contentTypeForExtension(std::string_view extension) {
  // Expects the extension without its dot; an empty or unlisted one gets the generic binary type.
  std::string ext = text::asciiLowered(extension);
  if (ext == UNSCRAMBLE("m3u8")) return UNSCRAMBLE("application/vnd.apple.mpegurl");
  if (ext == UNSCRAMBLE("ts")) return UNSCRAMBLE("video/mp2t");
  if (ext == UNSCRAMBLE("mp4") || ext == UNSCRAMBLE("m4v") || ext == UNSCRAMBLE("m4s")) {
    return UNSCRAMBLE("video/mp4");
  }
  if (ext == UNSCRAMBLE("aac")) return UNSCRAMBLE("audio/aac");
  if (ext == UNSCRAMBLE("m4a")) return UNSCRAMBLE("audio/mp4");
  return UNSCRAMBLE("application/octet-stream");
}

namespace {
std::string extensionOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  // Only the last component counts, so a dot in a folder name is not taken for an extension.
  std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  std::size_t dot = name.rfind('.');
  // A name that merely begins with a dot has no extension: ".m3u8" gives "", while "a.b.ts" gives
  // "ts".
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// The whole of the open file `fd`, from its start.
bool readWholeFile(int fd, std::string& out) {
  out.clear();
  char buf[65536];
  for (;;) {
    // pread takes its offset from what has been gathered so far and leaves the descriptor's own
    // position alone, so one descriptor can be read again for later requests. On failure `out` may
    // hold a part of the file.
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

std::string withoutByteOrderMark(std::string text) {
  const std::string bom = UNSCRAMBLE("\xEF\xBB\xBF");
  if (startsWith(text, bom)) text.erase(0, bom.size());
  return text;
}
}  // namespace

// ---- Playlists ----

namespace {
// Whether `path` is named as a playlist.
bool hasPlaylistExtension(const std::string& path) {
  return text::equalsIgnoringAsciiCase(extensionOf(path), UNSCRAMBLE_KEPT("m3u8"));
}

// Whether the first 256 bytes of the open file `fd` make a playlist.
bool firstBytesMakePlaylist(int fd) {
  char buf[256];
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until the buffer is full or the
  // file ends; an error counts as the end, and what came before it is judged.
  while (got < sizeof buf) {
    ssize_t n = ::pread(fd, buf + got, sizeof buf - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return false;
  std::string text(buf, got);
  if (!text::isValidUtf8(text)) return false;
  // The mark is removed before trimming, so both a byte order mark and blank space after it may
  // precede the tag.
  return startsWith(text::trimmed(withoutByteOrderMark(text)), UNSCRAMBLE("#EXTM3U"));
}

// What the first bytes of files served lately said, by the file's identity and its last change:
// a served folder's segments are read again and again, and their first bytes stay what they
// were until the file is written (which moves its change time) or replaced (a new inode).
// Only files that have not changed for kSettled are kept: the file system may stamp changes
// with a coarse clock, and two writes within one of its ticks would share a change time.
class PlaylistSniffCache {
 public:
  // An empty result means not known, which differs from a stored false (known to be no playlist).
  std::optional<bool> find(const struct stat& st) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(keyOf(st));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void store(const struct stat& st, bool playlist) {
    timespec now{};
    // A change time of 100 is refused at 101 and accepted at 102. A time in the future gives a
    // negative age and is refused too, as is any file when the clock cannot be read.
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec - st.st_ctim.tv_sec < kSettled ||
        now.tv_sec - st.st_mtim.tv_sec < kSettled) {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A full map is emptied instead of evicting single entries. That bounds its memory, including
    // keys of old versions that will not be asked for again, and costs only another short read for
    // each file.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[keyOf(st)] = playlist;
  }

 private:
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::int64_t kSettled = 2;  // seconds
  using Key = std::tuple<dev_t, ino_t, off_t, std::int64_t, long, std::int64_t, long>;
  // The change time is in the key beside the modification time because programs can set the latter
  // back, while the former moves with every such change.
  static Key keyOf(const struct stat& st) {
    return {st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
            st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  }
  std::mutex mutex_;
  std::map<Key, bool> entries_;
};

// Whether the file at `path`, open as `fd` with status `st`, is a playlist: by its extension,
// else by its first bytes, read once for each version of a file.
bool isPlaylistFileSeen(const std::string& path, int fd, const struct stat& st) {
  // The extension decides without a read or the cache, so a file named as a playlist is treated as
  // one whatever it holds.
  if (hasPlaylistExtension(path)) return true;
  // One cache serves all callers in the process. Its lock is not held during the read below, so
  // two threads may both read the same new file, which costs a read but blocks no one.
  static PlaylistSniffCache cache;
  if (auto known = cache.find(st)) return *known;
  const bool playlist = firstBytesMakePlaylist(fd);
  cache.store(st, playlist);
  return playlist;
}
}  // namespace

bool isPlaylistFile(const std::string& path) {
  // This variant opens the file itself and bypasses the cache; a file that cannot be opened counts
  // as no playlist.
  if (hasPlaylistExtension(path)) return true;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool playlist = firstBytesMakePlaylist(fd);
  ::close(fd);
  return playlist;
}

std::string normalizePlaylistText(std::string_view input) {
  std::string text(input);
  // Pairs must be replaced before single carriage returns, otherwise each "\r\n" would turn into
  // two line breaks.
  text::replaceAll(text, UNSCRAMBLE("\r\n"), UNSCRAMBLE("\n"));
  text::replaceAll(text, UNSCRAMBLE("\r"), UNSCRAMBLE("\n"));
  std::vector<std::string> lines;
  const std::string endList = UNSCRAMBLE("#EXT-X-ENDLIST");
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    std::string_view t = text::trimmed(line);
    // A line of blanks becomes truly empty, so that the trimming at the end can recognize and drop
    // it. Other lines keep their surrounding blanks, as only the comparison uses the trimmed view.
    if (t.empty()) {
      lines.emplace_back();
    } else {
      lines.push_back(line);
      // Whatever follows the end tag is dropped; the tag itself has been kept by then.
      if (text::equalsIgnoringAsciiCase(t, endList)) break;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return joinLines(lines) + UNSCRAMBLE("\n");
}

std::string rewriteURIAttributes(
    std::string_view input,
    const std::function<std::optional<std::string>(const std::string&)>& transform) {
  // Works on a copy and changes only the text between the quotes. The opener is matched anywhere
  // in the line, so an attribute whose name merely ends in URI is offered to `transform` too. A
  // value without a closing quote ends the scan and leaves the rest as it was.
  std::string line(input);
  const std::string opener = UNSCRAMBLE("URI=\"");
  std::size_t searchStart = 0;
  for (;;) {
    std::size_t at = line.find(opener, searchStart);
    if (at == std::string::npos) return line;
    std::size_t valueStart = at + opener.size();
    std::size_t quote = line.find('"', valueStart);
    if (quote == std::string::npos) return line;
    std::string value = line.substr(valueStart, quote - valueStart);
    auto replacement = transform(value);
    if (!replacement) {
      // An empty answer from `transform` means leave this value alone and go on with the next.
      searchStart = quote + 1;
      continue;
    }
    line.replace(valueStart, quote - valueStart, *replacement);
    // The scan resumes at the closing quote in its new place, so a replacement is not scanned
    // again. In URI="/r/k" the value starts at 5; replaced by "k", the scan goes on at 6.
    searchStart = valueStart + replacement->size();
  }
}

std::optional<std::string> rootRelativePath(std::string_view uri, const std::string& rootPath) {
  const bool isFileURL = text::startsWithIgnoringAsciiCase(uri, UNSCRAMBLE("file://"));
  // Relative references and those with another scheme yield nothing, which the callers take as
  // leave unchanged.
  if (!startsWith(uri, UNSCRAMBLE("/")) && !isFileURL) return std::nullopt;
  std::string path;
  std::optional<std::string> fromURL = isFileURL ? filePathFromURL(uri) : std::nullopt;
  // Standardizing comes before the prefix test, so "/root/../x" is compared as "/x" and falls
  // outside "/root". `rootPath` has to be in standardized form itself for the match to work.
  path = standardizePath(fromURL ? *fromURL : std::string(uri));
  const std::string prefix = rootPrefixOf(rootPath);
  if (!startsWith(path, prefix)) return std::nullopt;
  return path.substr(prefix.size());
}

namespace {
// The path of `file` relative to the folder `folder`, both relative to the same root ("a/b/" and
// "a/c/x.ts" give "../c/x.ts").
std::string relativeTo(const std::string& folder, const std::string& file) {
  // `common` moves only at a slash, so a partly shared name does not count: for "a/bc/" and
  // "a/bd/x" the characters agree up to "a/b", `common` stays 2, and the result is "../bd/x".
  std::size_t common = 0;
  for (std::size_t i = 0; i < folder.size() && i < file.size() && folder[i] == file[i]; ++i) {
    if (folder[i] == '/') common = i + 1;
  }
  std::string out;
  for (std::size_t i = common; i < folder.size(); ++i) {
    if (folder[i] == '/') out += UNSCRAMBLE("../");
  }
  return out + file.substr(common);
}
}  // namespace

std::string rewriteDirectoryPlaylist(std::string_view text, const std::string& rootPath,
                                     const std::string& playlistPath) {
  std::vector<std::string> lines = splitNewlines(text);
  const std::string tagMarker = UNSCRAMBLE("#");
  // The playlist's folder relative to the root ("" at the root, "v-plus/" below it).
  std::string folder;
  if (auto inRoot = rootRelativePath(playlistPath, rootPath)) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which leaves the folder empty for
    // a playlist directly in the root.
    folder = inRoot->substr(0, inRoot->rfind('/') + 1);
  }
  // Players resolve references against the playlist's own location, so a path relative to the root
  // must be turned into one relative to the playlist's folder.
  auto reference = [&](std::string_view uri) -> std::optional<std::string> {
    auto relative = rootRelativePath(uri, rootPath);
    if (relative && !folder.empty()) return relativeTo(folder, *relative);
    return relative;
  };
  for (std::string& line : lines) {
    std::string t(text::trimmed(line));
    if (t.empty()) continue;
    if (startsWith(t, tagMarker)) {
      // In a tag line only the quoted URI values change; any other line is a reference as a whole.
      line = rewriteURIAttributes(line, [&](const std::string& uri) { return reference(uri); });
    } else if (auto relative = reference(t)) {
      line = *relative;
    }
  }
  return joinLines(lines);
}

// ---- Byte ranges ----

namespace {
// At most 18 digits, so that any value fits.
std::optional<std::int64_t> decimal(std::string_view digits) {
  if (digits.size() > 18) return std::nullopt;
  auto value = text::parseDecimal(digits);
  if (!value) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}
}  // namespace

// With a size of 1000, "bytes=200-499" gives 200 to 499 and a length of 300. A missing or unusable
// header, or a start at or past the end, leaves `partial` false and the span at the whole file.
ByteRange byteRangeFor(std::optional<std::string> rangeHeader, std::int64_t size) {
  const std::int64_t lastByte = std::max<std::int64_t>(0, size - 1);
  ByteRange r{0, lastByte, false, 0};
  const std::string_view unit = UNSCRAMBLE_KEPT("bytes=");
  if (rangeHeader && text::startsWithIgnoringAsciiCase(*rangeHeader, unit)) {
    std::string spec = rangeHeader->substr(unit.size());
    std::size_t dash = spec.find('-');
    std::string firstPiece = spec.substr(0, dash);
    auto first = decimal(firstPiece);
    if (first && *first < size) {
      r.partial = true;
      r.first = *first;
      r.last = lastByte;
      if (dash != std::string::npos) {
        if (auto e = decimal(std::string_view(spec).substr(dash + 1))) {
          // The end is raised to the start, then lowered to the last byte: with 1000 bytes,
          // "200-5000" ends at 999 and "200-100" ends at 200, one byte long.
          r.last = std::min(std::max(*e, *first), size - 1);
        }
      }
    }
  }
  // An empty file needs its own case, since first and last are both 0 there and the formula would
  // give 1.
  r.length = size == 0 ? 0 : std::max<std::int64_t>(0, r.last - r.first + 1);
  return r;
}

// ---- Serving ----

namespace {
void servePlaylistFile(const Connection& connection, const platform::UniqueFd& fd,
                       const std::string& path, const std::string& method,
                       const std::string& rootPath) {
  std::string bytes;
  if (!readWholeFile(fd.get(), bytes)) {
    sendError(connection, 500);
    return;
  }
  if (!text::isValidUtf8(bytes)) {
    sendError(connection, 500);
    return;
  }
  // The byte order mark goes first so that the first line begins with its tag, and line ends are
  // unified before the rewriting splits the text into lines. The result can differ in length from
  // the file, so it is sent whole and the request's range is not consulted.
  std::string text = rewriteDirectoryPlaylist(
      normalizePlaylistText(withoutByteOrderMark(std::move(bytes))), rootPath, path);
  // Rewriting can bring percent-decoded path bytes into the text, so it is checked once more
  // before sending.
  if (!text::isValidUtf8(text)) {
    sendError(connection, 500);
    return;
  }
  sendResponse(connection, 200, UNSCRAMBLE("OK"), UNSCRAMBLE("application/vnd.apple.mpegurl"),
               std::move(text), method, std::nullopt,
               {{UNSCRAMBLE("Cache-Control"), UNSCRAMBLE("no-cache")}});
}

// Answers with the span of the file `fd` (of `size` bytes, of the type `contentType`) that the
// request asks for.
void serveFile(const Connection& connection, std::shared_ptr<const platform::UniqueFd> fd,
               std::int64_t size, const std::string& contentType, const std::string& method,
               const platform::http::RequestHead& request) {
  ByteRange range = byteRangeFor(requestHeaderValue(UNSCRAMBLE_KEPT("Range"), request), size);
  const int status = range.partial ? 206 : 200;
  const std::string_view reason =
      range.partial ? UNSCRAMBLE_KEPT("Partial Content") : UNSCRAMBLE_KEPT("OK");
  const auto length = static_cast<std::uint64_t>(range.length);
  platform::http::ResponseHeadBuilder builder =
      beginResponseHead(status, reason, contentType, length);
  builder.field(UNSCRAMBLE_KEPT("Accept-Ranges"), UNSCRAMBLE_KEPT("bytes"));
  builder.field(UNSCRAMBLE_KEPT("Cache-Control"), UNSCRAMBLE_KEPT("no-cache"));
  // Bytes 200 to 499 of a 1000-byte file read "bytes 200-499/1000": both ends are inclusive and
  // the total is the file's size, not the span's.
  if (range.partial) {
    builder.field(UNSCRAMBLE_KEPT("Content-Range"),
                  std::string(UNSCRAMBLE_KEPT("bytes ")) + std::to_string(range.first) + "-" +
                      std::to_string(range.last) + "/" + std::to_string(size));
  }
  std::string head = finishResponseHead(builder);
  // The callback is handed to the connection itself, so it holds only a weak reference; a strong
  // one would make the connection keep itself alive.
  auto closeAfter = [weak = std::weak_ptr<platform::TcpConnection>(connection)](std::error_code) {
    if (auto c = weak.lock()) c->cancel();
  };
  // The head still states the real length when the method wants no body. Resetting drops only this
  // reference; a descriptor kept for the folder stays open.
  if (!isFullRetrieval(method) || length == 0) {
    fd.reset();
    connection->send(std::move(head), true, std::move(closeAfter));
    return;
  }
  // The span goes from the file to the socket in bounded pieces; nothing holds it whole.
  connection->sendFile(std::move(head), std::move(fd), static_cast<std::uint64_t>(range.first),
                       length, true, std::move(closeAfter));
}

// Whether the version `st` of the kept file `file` (open as `fd`, at `path`) is a playlist: by
// its extension, else by its first bytes, read again for every version that has not settled.
bool isPlaylistKept(OpenFiles::File& file, const std::string& path, int fd, const struct stat& st) {
  const auto version = OpenFiles::versionOf(st);
  // A kept answer holds only for the version it was stored with; a changed file falls through to a
  // new look.
  if (file.playlist && file.playlistVersion == version) return *file.playlist;
  const bool playlist = isPlaylistFileSeen(path, fd, st);
  // An answer that comes from the name cannot change with the content, so it is kept at once. One
  // read from the content waits until the version has settled, as a later write might carry the
  // same times.
  if (hasPlaylistExtension(path) || OpenFiles::settled(st)) {
    file.playlist = playlist;
    file.playlistVersion = version;
  } else {
    file.playlist.reset();
  }
  return playlist;
}
}  // namespace

void serveDirectory(const Connection& connection, const std::string& method,
                    const std::string& target, const platform::http::RequestHead& request,
                    const DirectoryRoot& root) {
  // The query is cut while the target is still encoded, so "%3F" can be part of a file name.
  std::string pathPart = target.substr(0, target.find('?'));
  auto decoded = platform::http::percentDecoded(pathPart);
  if (!decoded) {
    sendError(connection, 400);
    return;
  }
  if (decoded->find('\0') != std::string::npos) {
    sendError(connection, 400);
    return;
  }
  const std::string_view separator = UNSCRAMBLE_KEPT("/");
  std::string relative = *decoded;
  // Only one leading slash is removed here; further ones collapse in standardizePath.
  if (startsWith(relative, separator)) relative.erase(0, separator.size());
  if (relative.empty()) {
    sendError(connection, 404);
    return;
  }
  const std::string rootPrefix = rootPrefixOf(root.path);
  // Standardizing the decoded text makes the prefix test see encoded dots as well: with the root
  // "/srv/m", "/%2e%2e/x" maps to "/srv/x" and gets 403.
  std::string mapped = standardizePath(rootPrefix + relative);
  if (!startsWith(mapped, rootPrefix)) {
    sendError(connection, 403);
    return;
  }
  // A file asked for again is answered from the descriptor kept for it, when the path still leads
  // to that file; else one open serves the existence check, the playlist check and the answer
  // (it refuses a path whose symbolic links lead out of the folder).
  const std::string inRoot = mapped.substr(rootPrefix.size());
  struct stat st {};
  OpenFiles::File* kept =
      root.openFiles && root.fd ? root.openFiles->find(root.fd.get(), inRoot, st) : nullptr;
  std::shared_ptr<const platform::UniqueFd> fd;
  // The kept descriptor is used only if `st` describes a regular file; otherwise the full open
  // below decides the answer.
  if (kept && kept->fd && S_ISREG(st.st_mode)) {
    fd = kept->fd;
  } else {
    DirectoryRoot::Opened opened = root.openFile(mapped);
    switch (opened.outcome) {
      case DirectoryRoot::Outcome::opened:
        break;
      case DirectoryRoot::Outcome::outside:
        sendError(connection, 403);
        return;
      case DirectoryRoot::Outcome::missing:
        sendError(connection, 404);
        return;
      case DirectoryRoot::Outcome::unreadable:
        sendError(connection, 500);
        return;
    }
    // Asking the descriptor instead of the path ties type and size to the very file that will be
    // sent, even if the path is replaced meanwhile.
    if (::fstat(opened.fd.get(), &st) != 0) {
      sendError(connection, 500);
      return;
    }
    // Folders, pipes and devices get the same 404 as a missing file.
    if (!S_ISREG(st.st_mode)) {
      sendError(connection, 404);
      return;
    }
    fd = std::make_shared<const platform::UniqueFd>(std::move(opened.fd));
    kept = root.openFiles ? &root.openFiles->note(inRoot, fd, st) : nullptr;
  }
  const bool playlist = kept ? isPlaylistKept(*kept, mapped, fd->get(), st)
                             : isPlaylistFileSeen(mapped, fd->get(), st);
  if (playlist) {
    servePlaylistFile(connection, *fd, mapped, method, root.path);
    return;
  }
  // The type depends only on the path, so it is worked out once for a kept file and reused for its
  // later versions.
  if (kept && kept->contentType.empty()) {
    kept->contentType = contentTypeForExtension(extensionOf(mapped));
  }
  // The size comes from the same `st` as the checks, so the range and the stated length agree with
  // each other.
  serveFile(connection, std::move(fd), static_cast<std::int64_t>(st.st_size),
            kept ? kept->contentType : contentTypeForExtension(extensionOf(mapped)), method,
            request);
}

}  // namespace vidplay
