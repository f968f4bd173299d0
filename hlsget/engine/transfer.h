// The engine's few uses of the URL loading layer (platform/net/url), in one place: checking that a
// text is an address, loading a playlist on the shared session, and download
// tasks on a task's session (or, when a caller gives none, on one session of the engine's own).
//
// Threads: as the URL loading layer: completions run on the session's delivery queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hlsget/engine/cancellation.h"
#include "hlsget/engine/request_limits.h"
#include "platform/net/http/http_headers.h"
#include "platform/net/url/url_error.h"

namespace platform {
class UrlSession;
}  // namespace platform

namespace hlsget::detail {

// True when the URL layer can make an address of `text`.
bool isAddress(const std::string& text);

// The idle time-out of every request (60 s); tests make it shorter.
void setRequestTimeoutSeconds(long seconds);
// The total deadlines of a key's request (30 s) and a playlist's (60 s); tests make them shorter.
double keyDeadlineSeconds();
void setSmallBodyDeadlinesSeconds(double key, double playlist);
// Ends the sessions that the engine's requests share (their tasks are cancelled, their delivery
// threads joined), at the downloader's teardown; later requests make new ones. Main thread.
void endSharedSessions();

// The largest playlist body taken; a longer one fails with badServerResponse.
inline constexpr std::size_t kMaxPlaylistBytes = 32u << 20;

// A playlist's whole-body request on the shared session (default cache policy, 60 s time-out,
// the playlist deadline, the addresses `reach` allows). Setting `cancellation` stops the
// request; the completion then gets the cancelled error.
struct DataResult {
  std::optional<platform::UrlError> error;
  bool hasBody = false;
  std::string body;
  int status = 0;                  // 0 when there was no HTTP response
  std::string finalUrl;            // after redirects; empty when there was no response
  bool fromPublicAddress = false;  // the final response came from a public address
};
// On `session` (none: the session that tasks without one of their own share).
void loadData(const std::string& url, const platform::HttpHeaders& headers,
              std::function<void(DataResult)> completion,
              const std::shared_ptr<Cancellation>& cancellation = nullptr,
              AddressReach reach = AddressReach::any,
              const std::shared_ptr<platform::UrlSession>& session = nullptr);

// A download task on `session` (default cache policy, 60 s time-out, `limits`), not started yet:
// launch() starts it, or leaves it waiting for resumeTask() when `paused`. The completion receives
// the temporary file location (none when there is no file), the file's size as the transfer wrote
// it (-1 when unknown), the HTTP status (0 without a response), the answer's Content-Range field
// ("" when it has none), the XXH3 fingerprint of the file's bytes as the transfer wrote them
// (none when the transfer could not take it) and the error.
using DownloadCompletion =
    std::function<void(const std::optional<std::string>& location, std::int64_t size, int status,
                       const std::string& contentRange, std::optional<std::uint64_t> fingerprint,
                       const std::optional<platform::UrlError>& error)>;
class DownloadTask;
// How a task's downloads share the session: at most `groupLimit` transfers of one non-empty
// `group` at once (further ones wait in the session and start there as others end).
struct DownloadPacing {
  std::string group;
  int groupLimit = 1;
};
std::shared_ptr<DownloadTask> makeDownload(const std::shared_ptr<platform::UrlSession>& session,
                                           const std::string& url,
                                           const platform::HttpHeaders& headers,
                                           DownloadCompletion completion,
                                           const RequestLimits& limits = {},
                                           const DownloadPacing& pacing = {});
// Pause and continue the transfer; cancel it (its completion then gets the cancelled error).
void launch(DownloadTask& task, bool paused);
void suspendTask(DownloadTask& task);
void resumeTask(DownloadTask& task);
void cancelTask(DownloadTask& task);

}  // namespace hlsget::detail
