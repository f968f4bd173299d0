/*
 * Builds requests from shared limits and runs them as data or download tasks of the URL layer,
 * turning what that layer reports into the engine's own result forms. loadData() starts its
 * request itself, while makeDownload() returns a task that stays idle until launch() or
 * resumeTask(). Both fall back to one process-wide session when the caller passes none. The time
 * limits are atomics read while a request is being built, so a change reaches later requests and
 * not those already made.
 */
#include "hlsget/engine/transfer.h"

#include <atomic>
#include <filesystem>

#include "hlsget/engine/file_store.h"
#include "platform/net/url/shared_session.h"
#include "platform/net/url/uri_resolver.h"
#include "platform/net/url/url_request.h"
#include "platform/net/url/url_session.h"

namespace hlsget::detail {

namespace {

std::atomic<long> gTimeoutSeconds{60};
std::atomic<double> gKeyDeadlineSeconds{30};
std::atomic<double> gPlaylistDeadlineSeconds{60};

// Sets two separate limits: the idle time-out from the shared setting, and the total deadline that
// the caller passes in `limits`.
platform::UrlRequest makeRequest(const std::string& url, const platform::HttpHeaders& headers,
                                 const RequestLimits& limits) {
  platform::UrlRequest request(url, platform::CachePolicy::useProtocolCachePolicy,
                               static_cast<double>(gTimeoutSeconds.load()));
  for (const auto& [name, value] : headers) request.setValue(name, value);
  request.totalTimeout = limits.deadlineSeconds;
  switch (limits.reach) {
    case AddressReach::any:
      request.addressPolicy = platform::AddressPolicy::any;
      break;
    case AddressReach::publicOnceReached:
      request.addressPolicy = platform::AddressPolicy::publicOnceReached;
      break;
    case AddressReach::publicOnly:
      request.addressPolicy = platform::AddressPolicy::publicOnly;
      break;
  }
  return request;
}

// Tasks made without a session of their own (tests, tools) share this one.
platform::SharedSession& fallbackSession() {
  // Held by a pointer that is never deleted, so no destructor runs at process exit while other
  // threads may still use it; endSharedSessions() is what ends the session.
  static auto* session =
      new platform::SharedSession(platform::UrlSessionConfiguration::defaultConfiguration());
  return *session;
}

}  // namespace

// A holder that exists before the platform task does, so that the completion handed to that task
// can refer back to it.
class DownloadTask : public std::enable_shared_from_this<DownloadTask> {
 public:
  std::shared_ptr<platform::UrlSessionDownloadTask> task;
};

void endSharedSessions() {
  fallbackSession().end();
  platform::UrlSession::endShared();
}

void setRequestTimeoutSeconds(long seconds) {
  // Zero and negative values become 1 second.
  gTimeoutSeconds.store(seconds < 1 ? 1 : seconds);
}

double keyDeadlineSeconds() {
  return gKeyDeadlineSeconds.load();
}

// loadData() reads the playlist value itself; the key value is handed out through
// keyDeadlineSeconds() for callers to put into their RequestLimits.
void setSmallBodyDeadlinesSeconds(double key, double playlist) {
  gKeyDeadlineSeconds.store(key);
  gPlaylistDeadlineSeconds.store(playlist);
}

bool isAddress(const std::string& text) {
  return platform::makeUrl(text).has_value();
}

void loadData(const std::string& url, const platform::HttpHeaders& headers,
              std::function<void(DataResult)> completion,
              const std::shared_ptr<Cancellation>& cancellation, AddressReach reach,
              const std::shared_ptr<platform::UrlSession>& session) {
  platform::UrlRequest request =
      makeRequest(url, headers, RequestLimits{reach, gPlaylistDeadlineSeconds.load()});
  // An endless or oversized body ends the request as soon as it passes the cap.
  request.maximumBodyLength = static_cast<std::int64_t>(kMaxPlaylistBytes);
  const auto on = session ? session : fallbackSession().get();
  auto task = on->dataTask(
      std::move(request), [completion = std::move(completion)](
                              std::string body, std::optional<platform::HttpResponse> response,
                              std::optional<platform::UrlError> error) {
        DataResult result;
        // The size error of the URL layer is held back here so that the next branch can report it
        // as badServerResponse. That branch also measures the body, which covers a long one
        // delivered without an error. A body of exactly 33554432 bytes (32 << 20) is still
        // accepted.
        if (error && !error->is(platform::UrlErrorCode::dataLengthExceedsMaximum)) {
          result.error = std::move(error);
        } else if (error || body.size() > kMaxPlaylistBytes) {
          result.error = platform::UrlError(platform::UrlErrorCode::badServerResponse,
                                            "the playlist is larger than 32 MiB");
        } else {
          result.hasBody = true;
          result.body = std::move(body);
        }
        // Filled in on failure too, whenever a response came. An HTTP status such as 404 is not
        // made an error here, so callers must look at `status` as well as `hasBody`.
        if (response) {
          result.status = response->statusCode;
          result.finalUrl = response->url;
          result.fromPublicAddress = platform::isPublic(response->addressClass);
        }
        completion(std::move(result));
      });
  if (cancellation) {
    // The hook holds the task weakly, so a long-lived Cancellation does not keep a finished
    // request alive. It is registered before resume(), so it is in place when the transfer starts.
    std::weak_ptr<platform::UrlSessionDataTask> weak = task;
    cancellation->onCancel([weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  }
  task->resume();
}

std::shared_ptr<DownloadTask> makeDownload(const std::shared_ptr<platform::UrlSession>& session,
                                           const std::string& url,
                                           const platform::HttpHeaders& headers,
                                           DownloadCompletion completion,
                                           const RequestLimits& limits,
                                           const DownloadPacing& pacing) {
  const auto on = session ? session : fallbackSession().get();
  auto made = std::make_shared<DownloadTask>();
  // The holder owns the platform task, which holds the completion; a strong reference captured
  // there would close a cycle and leak all three.
  std::weak_ptr<DownloadTask> weak = made;
  platform::UrlRequest request = makeRequest(url, headers, limits);
  // The fingerprint that the folder's record keeps is taken as the bytes are written.
  request.fingerprintBody = true;
  // Made as readable as the playlist beside it, so that placing it is one rename.
  request.fileMode = storedFileMode();
  request.admissionGroup = pacing.group;
  request.admissionGroupLimit = pacing.groupLimit;
  made->task = on->downloadTask(
      std::move(request),
      [completion = std::move(completion), weak](std::optional<std::filesystem::path> location,
                                                 std::optional<platform::HttpResponse> response,
                                                 std::optional<platform::UrlError> error) {
        std::optional<std::string> where;
        // Stays -1 when there is no file, and also when the holder is gone by the time the
        // completion runs. Keep the pointer that makeDownload() returns until then if the size
        // matters.
        std::int64_t size = -1;
        if (location) {
          where = location->string();
          // Every byte of the body went to the file, which the task made afresh.
          if (auto task = weak.lock(); task && task->task)
            size = task->task->countOfBytesReceived();
        }
        std::string contentRange;
        std::optional<std::uint64_t> fingerprint;
        if (response) {
          if (auto v = response->value("Content-Range")) contentRange = *v;
          fingerprint = response->bodyFingerprint;
        }
        completion(where, size, response ? response->statusCode : 0, contentRange, fingerprint,
                   error);
      });
  return made;
}

void launch(DownloadTask& task, bool paused) {
  // A task that starts paused is simply not started until resumeTask().
  if (!paused) task.task->resume();
}

void suspendTask(DownloadTask& task) {
  task.task->suspend();
}

// Serves as the first start for a task launched with `paused`, as well as the continuation after
// suspendTask().
void resumeTask(DownloadTask& task) {
  task.task->resume();
}

void cancelTask(DownloadTask& task) {
  task.task->cancel();
}

}  // namespace hlsget::detail
