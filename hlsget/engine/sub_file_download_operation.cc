#include "hlsget/engine/sub_file_download_operation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "common/scramble.h"
#include "common/text.h"
#include "hlsget/engine/file_store.h"
#include "hlsget/engine/request_headers.h"
#include "hlsget/engine/transfer.h"
#include "platform/net/http/content_range.h"
#include "platform/net/url/partial_files.h"
#include "platform/net/url/uri_resolver.h"

namespace hlsget {

namespace {

std::uint64_t sizeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Puts the downloaded file at `destination` whole: a rename when it can, otherwise a copy to a
// temporary name beside the destination that is then renamed into place. Runs within the
// download's completion: a file renamed away is not looked for by the session afterwards.
// `checkedFolder`: a folder that the task made sure of as it started (its own folder, not a link):
// a file going directly into it needs no look at its parent.
std::error_code placeFile(const std::string& location, const std::string& destination,
                          const std::string* checkedFolder = nullptr) {
  struct stat linkStat;
  auto moved = [] {
    platform::noteDownloadedFileMoved();
    return std::error_code();
  };
  // The file goes into a folder of the task's own, never through a link to elsewhere (a rename
  // replaces a link at the destination's own name instead of following it).
  std::error_code ignored;
  // The folder part of the path as text (a path object would split every component apart), made
  // a string only when it has to be looked at.
  const std::size_t slash = destination.rfind('/');
  const std::string_view parentView = slash == std::string::npos ? std::string_view()
                                      : slash == 0               ? std::string_view("/")
                                                   : std::string_view(destination).substr(0, slash);
  auto makeParent = [&]() -> std::error_code {
    if (parentView.empty()) return {};
    const std::string parent(parentView);
    if (isRealDirectory(parent)) return {};
    if (::lstat(parent.c_str(), &linkStat) == 0)
      return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    std::filesystem::create_directories(parent, ignored);
    if (!isRealDirectory(parent)) return std::make_error_code(std::errc::not_a_directory);
    return {};
  };
  if (checkedFolder == nullptr || parentView != *checkedFolder) {
    if (auto ec = makeParent()) return ec;
  }
  // Most often the folder is there and nothing is in the way: one rename does it.
  if (::rename(location.c_str(), destination.c_str()) == 0) return moved();
  // The folder may have gone meanwhile, or something is in the way.
  if (auto ec = makeParent()) return ec;
  std::filesystem::remove(destination, ignored);
  if (::rename(location.c_str(), destination.c_str()) == 0) return moved();
  static std::atomic<unsigned> counter{0};
  const std::string temp = destination + UNSCRAMBLE(".part-") + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1));
  std::error_code ec;
  ::unlink(temp.c_str());
  std::filesystem::copy_file(location, temp, std::filesystem::copy_options::none, ec);
  if (!ec && ::rename(temp.c_str(), destination.c_str()) != 0) {
    ec.assign(errno, std::generic_category());
  }
  if (ec) std::filesystem::remove(temp, ignored);
  return ec;
}

// An empty file at `destination`, placed as a downloaded one is (through a temporary file).
std::error_code placeEmptyFile(const std::string& destination) {
  static std::atomic<unsigned> counter{0};
  const std::string parent = std::filesystem::path(destination).parent_path().string();
  const std::string temp = parent + UNSCRAMBLE("/.empty-") + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1));
  std::error_code ignored;
  struct stat st;
  if (!parent.empty() && !isRealDirectory(parent)) {
    if (::lstat(parent.c_str(), &st) == 0)
      return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    std::filesystem::create_directories(parent, ignored);
  }
  int fd = createFileForWriting(temp, storedFileMode());
  if (fd < 0) return {errno, std::generic_category()};
  ::close(fd);
  if (::rename(temp.c_str(), destination.c_str()) != 0) {
    std::error_code ec(errno, std::generic_category());
    std::filesystem::remove(temp, ignored);
    return ec;
  }
  return {};
}

std::string rangeHeaderValue(const ByteRange& range) {
  const std::uint64_t last = range.length == 0 ? range.offset : range.offset + range.length - 1;
  return UNSCRAMBLE("bytes=") + std::to_string(range.offset) + "-" + std::to_string(last);
}

// Leaves exactly `range` in the downloaded file at `location`: a 206 answer must say that it is
// the range asked, and be its length; a 200 answer (a server that ignores Range) is the whole
// resource, cut down to the range. Any other answer is not the range.
bool keepRange(const std::string& location, const ByteRange& range, int status,
               const std::string& contentRange, const std::string& url, ResourceTotals* totals) {
  const std::uint64_t size = sizeOf(location);
  if (status == 0) return size == range.length;  // no HTTP answer to read (a local address)
  if (status == 206) {
    auto said = platform::http::parseContentRange(contentRange);
    if (!said || said->first != range.offset || said->last != range.offset + range.length - 1)
      return false;
    if (said->total && totals && !totals->agree(url, *said->total)) return false;
    return size == range.length;
  }
  if (status != 200) return false;
  if (size < range.offset + range.length) return false;
  if (totals && !totals->agree(url, size)) return false;
  std::ifstream in(location, std::ios::binary);
  std::string bytes(range.length, '\0');
  in.seekg(static_cast<std::streamoff>(range.offset));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in) return false;
  in.close();
  std::ofstream out(location, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace

SubFileDownloadOperation::SubFileDownloadOperation(std::shared_ptr<FileInfoProtocol> fileInfo,
                                                   const std::string& headers,
                                                   std::shared_ptr<platform::UrlSession> session,
                                                   ResultBlock resultBlock)
    : SubFileDownloadOperation(
          std::move(fileInfo),
          std::make_shared<const platform::HttpHeaders>(requestHeadersFromJson(headers)),
          std::move(session), std::move(resultBlock)) {}

SubFileDownloadOperation::SubFileDownloadOperation(
    std::shared_ptr<FileInfoProtocol> fileInfo,
    std::shared_ptr<const platform::HttpHeaders> headerFields,
    std::shared_ptr<platform::UrlSession> session, ResultBlock resultBlock)
    : fileInfo_(std::move(fileInfo)),
      headerFields_(std::move(headerFields)),
      session_(std::move(session)),
      resultBlock_(std::move(resultBlock)) {}

SubFileDownloadOperation::~SubFileDownloadOperation() = default;

bool SubFileDownloadOperation::isExecuting() const {
  std::lock_guard<std::mutex> lock(stateLock_);
  return executing_;
}

bool SubFileDownloadOperation::isFinished() const {
  std::lock_guard<std::mutex> lock(stateLock_);
  return finished_;
}

void SubFileDownloadOperation::setExecuting(bool value) {
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    if (finished_) return;
  }
  const std::string key = UNSCRAMBLE("isExecuting");
  willChangeValueForKey(key);
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    executing_ = value;
  }
  didChangeValueForKey(key);
}

void SubFileDownloadOperation::finish() {
  bool executing;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    if (finished_) return;
    executing = executing_;
  }
  if (executing) setExecuting(false);
  const std::string key = UNSCRAMBLE("isFinished");
  willChangeValueForKey(key);
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    if (finished_) return;  // another thread finished it meanwhile
    finished_ = true;
  }
  didChangeValueForKey(key);
  std::shared_ptr<detail::DownloadTask> task;
  {
    std::lock_guard<std::mutex> lock(taskMutex_);
    task.swap(dataTask_);
  }
}

void SubFileDownloadOperation::start() {
  if (isCancelled()) {
    finish();
    return;
  }
  auto report = [this](const std::optional<platform::UrlError>& error) {
    if (resultBlock_) resultBlock_(error, fileInfo_);
  };
  // A file at the disk path (or at the download path, for one still to be decrypted) is a whole
  // earlier download.
  const std::string& diskPath = fileInfo_->diskPath();
  const std::string& downloadPath = fileInfo_->downloadPath();
  const std::string* found = nullptr;
  if (!knownAbsent_ && FileStore::fileExists(diskPath)) {
    found = &diskPath;
  } else if (!knownAbsent_ && downloadPath != diskPath && FileStore::fileExists(downloadPath)) {
    found = &downloadPath;
  }
  // A folder with a record trusts only the files it holds; one without (an earlier copy) trusts
  // what it finds, and enters it.
  if (found && record_ && record_->existed() && !record_->holds(*found)) found = nullptr;
  if (found) {
    if (record_ && !record_->existed()) record_->noteFound(*found);
    fileInfo_->setDataLength(sizeOf(*found));
    report(std::nullopt);
    finish();
    return;
  }
  // An empty byte range is an empty file: nothing to ask for.
  if (auto range = fileInfo_->byteRange(); range && range->length == 0) {
    std::error_code ec = placeEmptyFile(fileInfo_->downloadPath());
    if (!ec && record_) record_->note(fileInfo_->downloadPath(), FileRecord::emptyEntry());
    if (!ec) fileInfo_->setDataLength(0);
    report(ec ? std::optional<platform::UrlError>(platform::UrlError::fileSystem(ec))
              : std::nullopt);
    finish();
    return;
  }
  std::string address(text::trimmed(fileInfo_->oriUrlString()));
  text::replaceAll(address, UNSCRAMBLE("\r"), "");
  text::replaceAll(address, UNSCRAMBLE("\n"), "");
  // What is no http(s) address fails here, before any transfer.
  if (!platform::UriResolver::isHttpAddress(address)) {
    report(platform::UrlError(platform::UrlErrorCode::badURL));
    finish();
    return;
  }
  setExecuting(true);
  {
    std::lock_guard<std::mutex> lock(taskMutex_);
    address_ = address;
  }
  startTransfer(address);
}

void SubFileDownloadOperation::startTransfer(const std::string& address) {
  std::weak_ptr<Operation> weak = weak_from_this();
  platform::HttpHeaders fields = headerFields_ ? *headerFields_ : platform::HttpHeaders();
  if (auto range = fileInfo_->byteRange()) {
    fields.add(UNSCRAMBLE("Range"), rangeHeaderValue(*range));
  }
  auto task = detail::makeDownload(
      session_, address, std::move(fields),
      [weak](const std::optional<std::string>& location, std::int64_t size, int status,
             const std::string& contentRange, std::optional<std::uint64_t> fingerprint,
             const std::optional<platform::UrlError>& error) {
        auto strong = std::static_pointer_cast<SubFileDownloadOperation>(weak.lock());
        if (strong)
          strong->handleDownload(location, size, status, contentRange, fingerprint, error);
      },
      fileInfo_->requestLimits(), pacing_ ? *pacing_ : detail::DownloadPacing());
  if (!task) return;  // the completion has reported already
  bool paused;
  {
    std::lock_guard<std::mutex> lock(taskMutex_);
    dataTask_ = task;
    paused = suspended_;
    pausedDuringTransfer_ = paused;
  }
  detail::launch(*task, paused);
  // Cancelled while the task was being made: make sure it stops.
  if (isFinished()) detail::cancelTask(*task);
}

void SubFileDownloadOperation::handleDownload(const std::optional<std::string>& location,
                                              std::int64_t size, int status,
                                              const std::string& contentRange,
                                              std::optional<std::uint64_t> fingerprint,
                                              const std::optional<platform::UrlError>& error) {
  // A transfer may end just as it is paused (the pause reaches the transfer a moment later);
  // its file is kept, but a paused operation reports only once it is resumed.
  auto report = [this](const std::optional<platform::UrlError>& e) {
    {
      std::lock_guard<std::mutex> lock(taskMutex_);
      if (suspended_) {
        heldResult_ = e;
        return;
      }
    }
    if (resultBlock_) resultBlock_(e, fileInfo_);
    finish();
  };
  std::error_code ignored;
  if (error) {
    if (location) std::filesystem::remove(*location, ignored);
    // A transfer broken by a pause is made again rather than counted failed.
    if (!error->isCancelled() && !isCancelled()) {
      bool restartNow = false, restartLater = false;
      std::string address;
      {
        std::lock_guard<std::mutex> lock(taskMutex_);
        if ((pausedDuringTransfer_ || suspended_) && restarts_ < kMaxRestarts) {
          ++restarts_;
          address = address_;
          if (suspended_) {
            restartLater = restartOnResume_ = true;
          } else {
            restartNow = true;
          }
        }
      }
      if (restartLater) return;
      if (restartNow) {
        startTransfer(address);
        return;
      }
    }
    report(error);
    return;
  }
  if (!location) {
    report(platform::UrlError(platform::UrlErrorCode::cannotCreateFile));
    return;
  }
  // Only a successful answer is the file; an error page is not stored.
  if (status != 0 && (status < 200 || status > 299)) {
    std::filesystem::remove(*location, ignored);
    report(platform::UrlError(platform::UrlErrorCode::badServerResponse));
    return;
  }
  // A byte range is the file: a server that answered with the whole resource has it cut out.
  if (auto range = fileInfo_->byteRange()) {
    std::string url;
    {
      std::lock_guard<std::mutex> lock(taskMutex_);
      url = address_;
    }
    if (!keepRange(*location, *range, status, contentRange, url, totals_.get())) {
      std::filesystem::remove(*location, ignored);
      report(platform::UrlError(platform::UrlErrorCode::badServerResponse));
      return;
    }
  }
  // Measured before it is placed, entered once placed: the transfer's fingerprint of what it
  // wrote, unless the range was cut out of a whole answer (then the bytes are read again, still
  // in the page cache).
  std::optional<FileRecord::Entry> measured;
  if (record_) {
    const bool cut = fileInfo_->byteRange() && status == 200;
    if (fingerprint && size >= 0 && !cut) {
      measured = FileRecord::Entry{static_cast<std::uint64_t>(size), *fingerprint};
    } else {
      measured = FileRecord::measure(*location);
    }
  }
  std::error_code ec;
  {
    std::lock_guard<std::mutex> place(placeLock_);
    if (isCancelled()) {
      std::filesystem::remove(*location, ignored);
      return;
    }
    ec = placeFile(*location, fileInfo_->downloadPath(), record_ ? &record_->folder() : nullptr);
    if (!ec && measured) record_->note(fileInfo_->downloadPath(), *measured);
  }
  if (ec) {
    std::filesystem::remove(*location, ignored);
    report(platform::UrlError::fileSystem(ec));
    return;
  }
  // The size is known without asking the file system: the range, or what the transfer wrote.
  if (auto range = fileInfo_->byteRange()) {
    fileInfo_->setDataLength(range->length);
  } else if (size >= 0) {
    fileInfo_->setDataLength(static_cast<std::uint64_t>(size));
  } else {
    fileInfo_->setDataLength(sizeOf(fileInfo_->downloadPath()));
  }
  report(std::nullopt);
}

void SubFileDownloadOperation::cancel() {
  Operation::cancel();
  std::shared_ptr<detail::DownloadTask> task = dataTask();
  if (task) detail::cancelTask(*task);
  // Waits for a placement under way; later ones see the cancelled flag.
  { std::lock_guard<std::mutex> place(placeLock_); }
  finish();
}

void SubFileDownloadOperation::suspendTask() {
  std::shared_ptr<detail::DownloadTask> task;
  {
    std::lock_guard<std::mutex> lock(taskMutex_);
    suspended_ = true;
    task = dataTask_;
    if (task) pausedDuringTransfer_ = true;
  }
  if (task) detail::suspendTask(*task);
}

void SubFileDownloadOperation::resumeTask() {
  std::shared_ptr<detail::DownloadTask> task;
  std::optional<std::optional<platform::UrlError>> held;
  bool restart;
  std::string address;
  {
    std::lock_guard<std::mutex> lock(taskMutex_);
    suspended_ = false;
    task = dataTask_;
    held.swap(heldResult_);
    restart = restartOnResume_;
    restartOnResume_ = false;
    address = address_;
  }
  if (restart) {
    if (!isCancelled()) startTransfer(address);
    return;
  }
  if (held) {
    if (!isCancelled() && resultBlock_) resultBlock_(*held, fileInfo_);
    finish();
    return;
  }
  if (task) detail::resumeTask(*task);
}

std::shared_ptr<detail::DownloadTask> SubFileDownloadOperation::dataTask() const {
  std::lock_guard<std::mutex> lock(taskMutex_);
  return dataTask_;
}

}  // namespace hlsget
