#include <mutex>
#include <system_error>

#include "common/scramble.h"
#include "common/text.h"
#include "platform/net/url/url_session.h"
#include "vidplay/server/local_hls_connection.h"
#include "vidplay/server/server_internal.h"

namespace vidplay {

namespace {

// The most bytes of a key or a playlist taken from an origin (the downloader's limits).
constexpr std::int64_t kMaximumKeyLength = 64 << 10;
constexpr std::int64_t kMaximumPlaylistLength = 32 << 20;

// Playlists longer than this are rewritten on rewriteQueue().
constexpr std::size_t kInlineRewriteLimit = 256 << 10;

// One queue beside every server's own for the rewriting of large playlists; none when its thread
// cannot be started (the request then answers 503, and a later one tries again). Made on first
// use; its thread is joined at the end of the process, or when the library is unloaded.
std::shared_ptr<platform::DispatchQueue> rewriteQueue() {
  static std::mutex mutex;
  static std::shared_ptr<platform::DispatchQueue> queue;
  std::lock_guard<std::mutex> lock(mutex);
  if (!queue) {
    try {
      queue = std::make_shared<platform::DispatchQueue>(UNSCRAMBLE("vidplay.server.rewrite"));
    } catch (const std::system_error&) {
      return nullptr;
    }
  }
  return queue;
}

bool isStreamed(RemoteResourceKind kind) {
  return kind == RemoteResourceKind::segment || kind == RemoteResourceKind::fragmentSegment ||
         kind == RemoteResourceKind::initSection;
}

// The upstream request for `url`: the source's headers, then the player's own headers of the
// forwarded kinds that the source did not set, then (for streamed answers) the fixed header.
platform::UrlRequest upstreamRequest(const std::string& url, const std::string& method,
                                     const platform::HttpHeaders& headers,
                                     const platform::http::RequestHead& playerRequest,
                                     bool streamed) {
  platform::UrlRequest request(url, platform::CachePolicy::useProtocolCachePolicy, 30);
  request.httpMethod = method;
  // Fields that cannot be sent as they are (a value with CR, LF or NUL, a name that is no
  // token) are refused by setValue and left out.
  for (const auto& [name, value] : headers) request.setValue(name, value);
  for (const std::string& name :
       {UNSCRAMBLE("Range"), UNSCRAMBLE("If-Range"), UNSCRAMBLE("If-None-Match"),
        UNSCRAMBLE("If-Modified-Since"), UNSCRAMBLE("User-Agent"), UNSCRAMBLE("Accept-Language")}) {
    if (request.headers.contains(name)) continue;
    if (auto value = requestHeaderValue(name, playerRequest)) request.setValue(name, *value);
  }
  if (streamed) request.setValue(UNSCRAMBLE("Accept-Encoding"), UNSCRAMBLE("identity"));
  return request;
}

void answerWholeFetch(const std::shared_ptr<LocalHLSServer>& server, const Connection& connection,
                      const std::string& targetURL, RemoteResourceKind kind,
                      const std::string& method, std::string body,
                      const std::optional<platform::HttpResponse>& response,
                      const std::optional<platform::UrlError>& error) {
  if (error) {
    sendError(connection, upstreamFailureStatus(error, true));
    return;
  }
  if (!response || !isRelayableResponse(*response)) {
    sendError(connection, 502);
    return;
  }
  const std::string baseURL = response->url.empty() ? targetURL : response->url;
  const int status = response->statusCode;
  const std::string reason(platform::reasonPhrase(status));
  if (kind == RemoteResourceKind::key) {
    platform::HttpHeaders headers{{UNSCRAMBLE("Cache-Control"), UNSCRAMBLE("no-cache")}};
    for (const std::string& name : {UNSCRAMBLE("Content-Range"), UNSCRAMBLE("Accept-Ranges"),
                                    UNSCRAMBLE("Last-Modified"), UNSCRAMBLE("ETag")}) {
      if (auto value = relayableValue(*response, name)) headers.add(name, *value);
    }
    std::uint64_t length = body.size();
    if (!isFullRetrieval(method)) {
      auto announced = response->value(UNSCRAMBLE("Content-Length"));
      if (announced && announced->size() <= 18) {
        if (auto value = text::parseDecimal(*announced)) length = *value;
      }
    }
    sendResponse(connection, status, reason, UNSCRAMBLE("application/octet-stream"),
                 std::move(body), method, length, headers);
    return;
  }
  // A playlist.
  if (status < 200 || status > 299) {
    const std::uint64_t length = body.size();
    sendResponse(connection, status, reason, UNSCRAMBLE("text/plain; charset=utf-8"),
                 std::move(body), method, length, {});
    return;
  }
  if (!text::isValidUtf8(body)) {
    sendError(connection, 502);
    return;
  }
  const std::string bom = UNSCRAMBLE("\xEF\xBB\xBF");
  if (startsWith(body, bom)) body.erase(0, bom.size());
  const std::uint16_t port = server->port();
  const std::string secret = LocalHLSServer::Internals::secret(*server);
  std::string text =
      rewriteRemotePlaylist(normalizePlaylistText(body), baseURL,
                            [port, &secret](const std::string& url, RemoteResourceKind k) {
                              return remoteAliasURL(url, k, port, secret);
                            });
  if (!text::isValidUtf8(text)) {
    sendError(connection, 500);
    return;
  }
  const std::uint64_t length = text.size();
  sendResponse(connection, 200, UNSCRAMBLE("OK"), UNSCRAMBLE("application/vnd.apple.mpegurl"),
               std::move(text), method, length,
               {{UNSCRAMBLE("Cache-Control"), UNSCRAMBLE("no-cache")},
                {UNSCRAMBLE("Expires"), UNSCRAMBLE("0")}});
}

// A whole-body fetch answered on the server's queue once it completes. The completion holds the
// server weakly: a server that is gone by then answers nothing, and the connection closes. The
// answers to the entry request (`entry`) tell the server where the stream lives.
void fetchWhole(const std::shared_ptr<LocalHLSServer>& server, const Connection& connection,
                platform::UrlRequest request, const std::string& targetURL, RemoteResourceKind kind,
                const std::string& method, bool entry) {
  // Held whole in memory, so bounded: a longer body answers 502, and one that takes longer
  // than its deadline to arrive, 504.
  const bool isKey = kind == RemoteResourceKind::key;
  request.maximumBodyLength = isKey ? kMaximumKeyLength : kMaximumPlaylistLength;
  const std::chrono::milliseconds deadline =
      isKey ? LocalHLSServer::Internals::keyDeadline(*server)
            : LocalHLSServer::Internals::playlistDeadline(*server);
  request.totalTimeout = static_cast<double>(deadline.count()) / 1000.0;
  std::shared_ptr<StreamReach> entryReach =
      entry ? LocalHLSServer::Internals::reach(*server) : nullptr;
  std::weak_ptr<LocalHLSServer> weakServer = server;
  auto task = platform::UrlSession::shared()->dataTask(
      std::move(request), [weakServer, connection, targetURL, kind, method, entryReach](
                              std::string body, std::optional<platform::HttpResponse> response,
                              std::optional<platform::UrlError> error) mutable {
        // Noted before any playlist names the stream's later addresses.
        if (entryReach && response) entryReach->noteEntry(response->addressClass);
        auto strong = weakServer.lock();
        if (!strong) {
          connection->cancel();
          return;
        }
        // A large playlist is rewritten beside the server's queue, so that the server's other
        // requests do not wait for it; everything else is answered on the server's queue.
        auto queue = kind == RemoteResourceKind::playlist && body.size() > kInlineRewriteLimit
                         ? rewriteQueue()
                         : LocalHLSServer::Internals::queue(*strong);
        strong.reset();
        if (!queue) {
          sendError(connection, 503);
          return;
        }
        queue->async([weakServer, connection, targetURL, kind, method, body = std::move(body),
                      response = std::move(response), error = std::move(error)]() mutable {
          auto current = weakServer.lock();
          if (!current) {
            connection->cancel();
            return;
          }
          try {
            answerWholeFetch(current, connection, targetURL, kind, method, std::move(body),
                             response, error);
          } catch (const std::exception&) {  // no memory for the answer
            body = std::string();
            sendError(connection, 503);
          }
        });
      });
  task->resume();
  // A player that leaves takes the fetch with it.
  watchForHangUp(connection, [weakTask = std::weak_ptr<platform::UrlSessionDataTask>(task)] {
    if (auto fetch = weakTask.lock()) fetch->cancel();
  });
}

}  // namespace

int upstreamFailureStatus(const std::optional<platform::UrlError>& error, bool wholeFetch) {
  if (error && error->is(platform::UrlErrorCode::privateNetworkRefused)) return 403;
  if (error && error->is(platform::UrlErrorCode::resourceUnavailable)) return 503;
  if (wholeFetch && error && error->is(platform::UrlErrorCode::timedOut)) return 504;
  return 502;
}

void serveRemoteStream(const std::shared_ptr<LocalHLSServer>& server, const Connection& connection,
                       const std::string& method, const std::string& target,
                       const platform::http::RequestHead& playerRequest) {
  const LocalHLSSource& source = server->source();
  std::string targetURL;
  RemoteResourceKind kind = RemoteResourceKind::playlist;
  const bool entry = startsWith(target, remoteStreamEntryPath());
  if (entry) {
    targetURL = source.entryURL;
  } else {
    auto route = routeRemotePath(target.substr(0, target.find('?')));
    if (!route) {
      sendError(connection, 404);
      return;
    }
    kind = route->first;
    auto url = decodeRemoteToken(route->second);
    if (!url) {
      sendError(connection, 400);
      return;
    }
    targetURL = *url;
  }
  const bool streamed = isStreamed(kind);
  // A head-only request for a playlist still needs the body, to state the rewritten length.
  const std::string upstreamMethod =
      kind == RemoteResourceKind::playlist ? UNSCRAMBLE("GET") : method;
  platform::UrlRequest request =
      upstreamRequest(targetURL, upstreamMethod, source.headers, playerRequest, streamed);
  request.addressPolicy = LocalHLSServer::Internals::reach(*server)->policy(entry);
  if (streamed) {
    auto relay = std::make_shared<LocalHLSConnection>(
        connection, method,
        kind == RemoteResourceKind::segment ? UNSCRAMBLE("video/mp2t") : UNSCRAMBLE("video/mp4"));
    relay->start(std::move(request), LocalHLSServer::Internals::queue(*server));
    return;
  }
  fetchWhole(server, connection, std::move(request), targetURL, kind, method, entry);
}

void serveRemoteFile(const std::shared_ptr<LocalHLSServer>& server, const Connection& connection,
                     const std::string& method, const std::string& target,
                     const platform::http::RequestHead& playerRequest) {
  if (!startsWith(target, remoteFilePath())) {
    sendError(connection, 404);
    return;
  }
  const LocalHLSSource& source = server->source();
  auto relay = std::make_shared<LocalHLSConnection>(connection, method, UNSCRAMBLE("video/mp4"));
  // Every request of the file is a request for the entry.
  const auto& reach = LocalHLSServer::Internals::reach(*server);
  platform::UrlRequest request =
      upstreamRequest(source.entryURL, method, source.headers, playerRequest, true);
  request.addressPolicy = reach->policy(true);
  relay->noteEntryAnswersIn(reach);
  relay->start(std::move(request), LocalHLSServer::Internals::queue(*server));
}

}  // namespace vidplay
