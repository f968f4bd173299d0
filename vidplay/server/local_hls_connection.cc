#include "vidplay/server/local_hls_connection.h"

#include "common/scramble.h"
#include "common/text.h"
#include "platform/net/http/response_head_builder.h"
#include "vidplay/server/server_internal.h"

namespace vidplay {

LocalHLSConnection::LocalHLSConnection(std::shared_ptr<platform::TcpConnection> connection,
                                       std::string method, std::string forcedContentType)
    : connection_(std::move(connection)),
      method_(std::move(method)),
      fullRetrieval_(isFullRetrieval(method_)),
      forcedContentType_(std::move(forcedContentType)) {}

void LocalHLSConnection::start(platform::UrlRequest request,
                               std::shared_ptr<platform::DispatchQueue> deliveryQueue) {
  platform::UrlSessionConfiguration configuration = platform::UrlSessionConfiguration::ephemeral();
  configuration.requestCachePolicy = platform::CachePolicy::reloadIgnoringLocalCacheData;
  configuration.timeoutIntervalForRequest = 30;
  configuration.timeoutIntervalForResource = 120;
  std::shared_ptr<platform::UrlSession> session;
  std::shared_ptr<platform::UrlSessionDataTask> task;
  try {
    // One callback at a time, on a serial queue.
    session =
        platform::UrlSession::create(configuration, shared_from_this(), std::move(deliveryQueue));
    task = session->dataTask(std::move(request));
  } catch (const std::exception&) {  // no thread or no memory for the transfer
    if (session) session->invalidateAndCancel();
    if (!didSendHeaders_.exchange(true)) {
      sendError(connection_, 503);
    }
    finished_ = true;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = session;
    task_ = task;
  }
  task->resume();
  // The session's one task: it is let go as that task ends, in the same pass of the transfers.
  session->finishTasksAndInvalidate();
  // A player that leaves while the origin is silent ends the relay now, not at the time-out.
  watchForHangUp(connection_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->finish();
  });
}

void LocalHLSConnection::pass(std::string bytes, bool isFinal) {
  if (!isFinal && !bytes.empty()) {
    // What the socket takes at once needs no place in the connection's queue.
    const std::size_t taken = connection_->trySendNow(bytes.data(), bytes.size());
    if (taken == bytes.size()) return;
    bytes.erase(0, taken);
  }
  std::weak_ptr<LocalHLSConnection> weak = weak_from_this();
  connection_->send(std::move(bytes), isFinal, [weak, isFinal](std::error_code error) {
    if (auto self = weak.lock()) self->sent(error, isFinal);
  });
}

void LocalHLSConnection::sent(std::error_code error, bool wasFinal) {
  if (error || wasFinal) {
    finish();
    return;
  }
  regulateUpstream();
}

void LocalHLSConnection::regulateUpstream() {
  flow_.regulate([this] { return connection_->pendingSendBytes(); },
                 [this](bool pause) {
                   std::shared_ptr<platform::UrlSessionDataTask> task;
                   {
                     std::lock_guard<std::mutex> lock(mutex_);
                     task = task_;
                   }
                   if (!task || finished_.load()) return;
                   if (pause) {
                     task->suspend();
                   } else {
                     task->resume();
                   }
                 });
}

bool isRelayableResponse(const platform::HttpResponse& response) {
  const int status = response.statusCode;
  if (status < 200 || status > 599) return false;
  if (status >= 300 && status <= 399 && status != 304) return false;
  const std::string lengthName = UNSCRAMBLE("Content-Length");
  int lengths = 0;
  for (const auto& [name, value] : response.headers) {
    if (!platform::headerNameEquals(name, lengthName)) continue;
    if (++lengths > 1) return false;
    if (value.size() > 18 || !text::parseDecimal(value)) return false;
  }
  return true;
}

std::optional<std::string> relayableValue(const platform::HttpResponse& response,
                                          std::string_view name) {
  auto value = response.value(name);
  if (!value || value->empty() || !platform::isHeaderValue(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> relayResponseHead(const platform::HttpResponse& response,
                                             std::string_view forcedContentType) {
  if (!isRelayableResponse(response)) return std::nullopt;
  platform::http::ResponseHeadBuilder head(UNSCRAMBLE("HTTP/1.1"), response.statusCode,
                                           platform::reasonPhrase(response.statusCode));
  head.field(UNSCRAMBLE("Content-Type"), forcedContentType);
  // A length stands only for a body that is not sent in chunks (the chunks are undone on the
  // way: the player reads the bytes up to the end of the connection).
  const std::string lengthName = UNSCRAMBLE("Content-Length");
  if (auto length = relayableValue(response, lengthName);
      length && !response.headers.contains(UNSCRAMBLE("Transfer-Encoding"))) {
    head.field(lengthName, *length);
  }
  for (const std::string& name : {UNSCRAMBLE("Content-Range"), UNSCRAMBLE("Accept-Ranges"),
                                  UNSCRAMBLE("Last-Modified"), UNSCRAMBLE("ETag")}) {
    if (auto value = relayableValue(response, name)) head.field(name, *value);
  }
  head.field(UNSCRAMBLE("Cache-Control"), UNSCRAMBLE("no-cache"));
  head.field(UNSCRAMBLE("Connection"), UNSCRAMBLE("close"));
  return head.finish();
}

void LocalHLSConnection::didReceiveResponse(
    const std::shared_ptr<platform::UrlSessionDataTask>&, const platform::HttpResponse& response,
    std::function<void(platform::ResponseDisposition)> decide) {
  if (entryReach_) entryReach_->noteEntry(response.addressClass);
  if (finished_.load()) {
    decide(platform::ResponseDisposition::cancel);
    return;
  }
  auto head = relayResponseHead(response, forcedContentType_);
  if (!head) {
    // Nothing of this answer can be stood behind: the gateway failure instead.
    relayFailure();
    decide(platform::ResponseDisposition::cancel);
    return;
  }
  didSendHeaders_ = true;
  pass(std::move(*head));
  decide(platform::ResponseDisposition::allow);
}

void LocalHLSConnection::didReceiveData(const std::shared_ptr<platform::UrlSessionDataTask>&,
                                        std::string data) {
  if (finished_.load() || !fullRetrieval_ || data.empty()) return;
  pass(std::move(data));
  // The player reads slower than the origin sends: hold the transfer until it catches up, so
  // that only a bounded amount waits in memory.
  regulateUpstream();
}

bool LocalHLSConnection::takeResponseNow(const platform::HttpResponse& response) {
  if (finished_.load()) return false;
  if (entryReach_) entryReach_->noteEntry(response.addressClass);
  auto head = relayResponseHead(response, forcedContentType_);
  // An answer that cannot be relayed is refused on the server's queue, in didReceiveResponse.
  if (!head) return false;
  // Written here only when the socket takes it: nothing is queued for a connection from this
  // thread that has closed already (the queued send would hold the connection, and with it the
  // server's queue, in that queue's own work). Otherwise the server's queue answers.
  // Held back for the body that follows in the same pass (takenDataEnds pushes it out): head and
  // body share their first segment, and the player wakes for them once.
  const std::size_t taken = connection_->trySendNow(head->data(), head->size(), fullRetrieval_);
  if (taken == 0) return false;
  didSendHeaders_ = true;
  if (taken < head->size()) pass(head->substr(taken));
  return true;
}

std::size_t LocalHLSConnection::takeDataNow(const char* data, std::size_t length) {
  if (finished_.load() || !fullRetrieval_) return 0;
  // Taken only while the player's socket has nothing queued: the bytes keep their order, and a
  // player that reads slowly sends the rest the queued way, under the flow regulation. An offer
  // holds what arrived together: it goes out in one write, with the head held back before it.
  return connection_->trySendNow(data, length, false);
}

void LocalHLSConnection::takenDataEnds() {
  connection_->pushNow();
}

void LocalHLSConnection::didComplete(const std::shared_ptr<platform::UrlSessionTask>&,
                                     const std::optional<platform::UrlError>& error) {
  if (finished_.load()) return;
  if (!error || didSendHeaders_.load()) {
    pass(std::string(), true);
    return;
  }
  relayFailure(error);
}

void LocalHLSConnection::relayFailure(const std::optional<platform::UrlError>& error) {
  if (finished_.load()) return;
  const int status = upstreamFailureStatus(error, false);
  const std::string body = errorStatusText(status);
  std::string message = responseHead(status, platform::reasonPhrase(status),
                                     UNSCRAMBLE("text/plain; charset=utf-8"), body.size(), {});
  if (fullRetrieval_) message += body;
  if (didSendHeaders_.exchange(true)) {
    finish();  // bytes of an answer went out already: no second head
    return;
  }
  pass(std::move(message), true);
}

void LocalHLSConnection::finish() {
  if (finished_.exchange(true)) return;
  connection_->cancel();
  std::shared_ptr<platform::UrlSession> session;
  std::shared_ptr<platform::UrlSessionDataTask> task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session = std::move(session_);
    task = std::move(task_);
  }
  // A transfer still running has no one left to read it: stop it rather than fetch the rest.
  if (task && task->state() != platform::UrlSessionTaskState::completed) task->cancel();
  if (session) session->finishTasksAndInvalidate();
}

}  // namespace vidplay
