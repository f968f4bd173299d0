/*
 * Remembers the size and XXH3 hash of files placed under one folder, so that a later check can
 * tell whether a file is still the same. open() reads the text record into a map through parse(),
 * and note() updates that map and appends a line to the record. holds() measures the file afresh
 * and compares the result with the map. Paths become map keys through nameOf(), which applies the
 * same name rules as parse(). One mutex guards the map and the append descriptor; measuring runs
 * outside it.
 */
#include "hlsget/engine/file_record.h"

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "common/scramble.h"

namespace hlsget {

namespace {

// A record larger than this is not read (nothing in it is trusted, so files are fetched again).
constexpr std::size_t kMaxRecordBytes = 16u << 20;

// An oversized file gives an empty string rather than none, so open() still marks the record as
// existing but takes no entries from it.
std::optional<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > kMaxRecordBytes) {
      out.clear();
      break;
    }
  }
  ::close(fd);
  return out;
}

// The whole text must be the number: "12x" fails because parsing stops before the end, and a value
// too large for T fails through ec.
template <class T>
bool readNumber(std::string_view text, int base, T& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

bool usableName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos)
    return false;
  // Each component is a plain name.
  std::size_t start = 0;
  // The bound is <= so that a trailing slash is caught: for "a/" the second pass starts at 2, the
  // size, and finds an empty component. For "a" start becomes 2, past the size of 1, and the loop
  // ends.
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace

const char* FileRecord::kName = ".files";

FileRecord::FileRecord(std::string folder) : folder_(std::move(folder)) {}

std::shared_ptr<FileRecord> FileRecord::open(const std::string& folder) {
  auto record = std::make_shared<FileRecord>(folder);
  if (auto text = readSmallFile(folder + "/" + kName)) {
    record->existed_ = true;
    record->entries_ = parse(*text);
  }
  return record;
}

FileRecord::Entries FileRecord::parse(std::string_view text) {
  Entries entries;
  const std::string_view tag = "xxh3 ";
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    // A last line without its line feed is a write that did not finish.
    if (end == std::string_view::npos) break;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.substr(0, tag.size()) != tag) continue;
    line.remove_prefix(tag.size());
    const std::size_t a = line.find(' ');
    // Exactly 16 hexadecimal digits always fit the 64-bit hash. The name starts after the second
    // space, so it may itself contain spaces.
    if (a != 16) continue;
    const std::size_t b = line.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    Entry entry;
    if (!readNumber(line.substr(0, a), 16, entry.hash) ||
        !readNumber(line.substr(a + 1, b - a - 1), 10, entry.size)) {
      continue;
    }
    std::string_view name = line.substr(b + 1);
    if (!usableName(name)) continue;
    entries[std::string(name)] = entry;
  }
  return entries;
}

// Hashes the content in one call or in a stream; XXH3 gives the same value either way, so entries
// from both paths compare equal.
std::optional<FileRecord::Entry> FileRecord::measure(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Most files of a task are small: one read into a buffer on the stack and one hash of it.
  char buffer[65536];
  std::size_t got = 0;
  bool ok = true;
  while (got < sizeof buffer) {
    ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A buffer that is not full means the end of the file was reached. A file of exactly 65536 bytes
  // takes the streaming path below, where the next read returns 0.
  if (ok && got < sizeof buffer) {
    ::close(fd);
    return Entry{got, XXH3_64bits(buffer, got)};
  }
  XXH3_state_t* state = ok ? XXH3_createState() : nullptr;
  if (state == nullptr || XXH3_64bits_reset(state) == XXH_ERROR) {
    if (state) XXH3_freeState(state);
    ::close(fd);
    return std::nullopt;
  }
  XXH3_64bits_update(state, buffer, got);
  Entry entry;
  entry.size = got;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    XXH3_64bits_update(state, buffer, static_cast<std::size_t>(n));
    entry.size += static_cast<std::uint64_t>(n);
  }
  entry.hash = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  ::close(fd);
  if (!ok) return std::nullopt;
  return entry;
}

FileRecord::Entry FileRecord::emptyEntry() {
  return Entry{0, XXH3_64bits(nullptr, 0)};
}

// Compares text only, without resolving links. With the folder "/d/N", "/d/N/0.ts" gives "0.ts",
// while "/d/N-plus/0.ts" is refused because no slash follows the prefix. A line feed in a name
// would split its record line, so it is refused too.
std::optional<std::string> FileRecord::nameOf(const std::string& path) const {
  if (path.size() <= folder_.size() + 1 || path.compare(0, folder_.size(), folder_) != 0 ||
      path[folder_.size()] != '/') {
    return std::nullopt;
  }
  std::string name = path.substr(folder_.size() + 1);
  if (!usableName(name) || name.find('\n') != std::string::npos) return std::nullopt;
  return name;
}

void FileRecord::note(const std::string& path, const Entry& entry) {
  auto name = nameOf(path);
  if (!name) return;
  // "xxh3 <16 hex digits> <size> <name>\n", built on the stack when it fits (as nearly every
  // line does).
  char head[48] = "xxh3 ";
  char* end = head + 5;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) *end++ = kDigits[(entry.hash >> shift) & 0xf];
  *end++ = ' ';
  // The head always fits: 5 + 16 + 1 + at most 20 digits + 1 is 43 of 48 bytes.
  end = std::to_chars(end, head + sizeof head, entry.size).ptr;
  *end++ = ' ';
  const std::size_t headLength = static_cast<std::size_t>(end - head);
  const std::size_t length = headLength + name->size() + 1;
  char small[256];
  std::string large;
  char* line = small;
  if (length > sizeof small) {
    large.resize(length);
    line = large.data();
  }
  std::memcpy(line, head, headLength);
  std::memcpy(line + headLength, name->data(), name->size());
  line[length - 1] = '\n';
  std::lock_guard<std::mutex> lock(mutex_);
  // The name's bytes are already in the line, so it can be moved. The map is updated before the
  // file is touched, so find() sees the entry even if the append fails.
  entries_.insert_or_assign(std::move(*name), entry);
  // Opened on the first entry and kept for the task's life.
  if (fd_ < 0) {
    const std::string at = folder_ + "/" + kName;
    // O_APPEND keeps the lines already in the record. After a failed open fd_ stays negative, and
    // the next note() tries again.
    fd_ = ::open(at.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
  }
  // One write of the whole line: appended lines never interleave.
  ssize_t written = ::write(fd_, line, length);
  (void)written;
}

FileRecord::~FileRecord() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileRecord::noteFound(const std::string& path) {
  auto entry = measure(path);
  if (!entry) return false;
  note(path, *entry);
  return true;
}

std::optional<FileRecord::Entry> FileRecord::find(const std::string& path) const {
  auto name = nameOf(path);
  if (!name) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(*name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// find() releases the lock before the file is read, so a long measurement does not block other
// threads.
bool FileRecord::holds(const std::string& path) const {
  auto recorded = find(path);
  if (!recorded) return false;
  auto found = measure(path);
  return found && *found == *recorded;
}

}  // namespace hlsget
