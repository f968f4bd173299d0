#include "vidplay/server/local_hls_connection.h"

#include <thread>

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
  queue_ = deliveryQueue;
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
  std::weak_ptr<LocalHLSConnection> weak = weak_from_this();
  connection_->send(std::move(bytes), isFinal, [weak, isFinal](std::error_code error) {
    if (auto self = weak.lock()) self->sent(error, isFinal);
  });
}

void LocalHLSConnection::passTaken(std::string_view bytes) {
  // What the socket takes at once completes here, on the transfer thread: nothing to do then. The
  // rest, queued, completes on the server's queue, and regulates there.
  std::weak_ptr<LocalHLSConnection> weak = weak_from_this();
  const auto onTransferThread = std::this_thread::get_id();
  connection_->send(bytes, false, [weak, onTransferThread](std::error_code error) {
    auto self = weak.lock();
    if (!self) return;
    if (std::this_thread::get_id() != onTransferThread) {
      self->sent(error, false);
      return;
    }
    // The connection has closed (the relay ends on the server's queue): nothing calls the
    // session from the transfer thread.
    if (error && self->queue_) {
      self->queue_->async([weak] {
        if (auto again = weak.lock()) again->finish();
      });
    }
  });
}

void LocalHLSConnection::headIsOut() {
  if (headState_.fetch_or(kHeadOut) & kEndWaits) {
    // The transfer completed before the head went out: its end follows the head now.
    std::weak_ptr<LocalHLSConnection> weak = weak_from_this();
    auto end = [weak] {
      if (auto self = weak.lock()) self->endAnswer();
    };
    if (queue_) {
      queue_->async(end);
    } else {
      end();
    }
  }
}

void LocalHLSConnection::endAnswer() {
  if (finished_.load()) return;
  pass(std::string(), true);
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
  const std::string_view lengthName = UNSCRAMBLE_KEPT("Content-Length");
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
  platform::http::ResponseHeadBuilder head(UNSCRAMBLE_KEPT("HTTP/1.1"), response.statusCode,
                                           platform::reasonPhrase(response.statusCode));
  head.field(UNSCRAMBLE_KEPT("Content-Type"), forcedContentType);
  // A length stands only for a body that is not sent in chunks (the chunks are undone on the
  // way: the player reads the bytes up to the end of the connection).
  const std::string_view lengthName = UNSCRAMBLE_KEPT("Content-Length");
  if (auto length = relayableValue(response, lengthName);
      length && !response.headers.contains(UNSCRAMBLE_KEPT("Transfer-Encoding"))) {
    head.field(lengthName, *length);
  }
  for (const std::string_view name :
       {UNSCRAMBLE_KEPT("Content-Range"), UNSCRAMBLE_KEPT("Accept-Ranges"),
        UNSCRAMBLE_KEPT("Last-Modified"), UNSCRAMBLE_KEPT("ETag")}) {
    if (auto value = relayableValue(response, name)) head.field(name, *value);
  }
  head.field(UNSCRAMBLE_KEPT("Cache-Control"), UNSCRAMBLE_KEPT("no-cache"));
  head.field(UNSCRAMBLE_KEPT("Connection"), UNSCRAMBLE_KEPT("close"));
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
  didSendHeaders_ = true;
  headState_ = kHeadHeld;
  if (fullRetrieval_) {
    // Held for the body that follows in the same pass: head and body go out in one write, share
    // their first segment, and the player wakes for them once. takenDataEnds sends a head that
    // no bytes followed.
    heldHead_ = std::move(*head);
    return true;
  }
  passTaken(*head);
  headIsOut();
  return true;
}

std::size_t LocalHLSConnection::takeDataNow(const char* data, std::size_t length) {
  if (finished_.load() || !fullRetrieval_) return 0;
  if (!heldHead_.empty()) {
    std::string head = std::move(heldHead_);
    heldHead_ = std::string();
    if (length <= kJoinedBodyBytes) {
      head.append(data, length);
      passTaken(head);
      headIsOut();
      return length;
    }
    // A large first piece is not copied behind the head: the head goes alone, a segment of its
    // own among many.
    passTaken(head);
    headIsOut();
  }
  // Taken only while nothing waits for the player's socket: a player that reads slowly gets the
  // rest the queued way, under the flow regulation (what one offer leaves queued completes, and
  // regulates, on the server's queue).
  if (connection_->pendingSendBytes() > 0) return 0;
  passTaken(std::string_view(data, length));
  return length;
}

void LocalHLSConnection::takenDataEnds() {
  if (heldHead_.empty()) return;
  std::string head = std::move(heldHead_);
  heldHead_ = std::string();
  if (!finished_.load()) passTaken(head);
  headIsOut();
}

void LocalHLSConnection::didComplete(const std::shared_ptr<platform::UrlSessionTask>&,
                                     const std::optional<platform::UrlError>& error) {
  if (finished_.load()) return;
  if (!error || didSendHeaders_.load()) {
    // A head taken on the transfer thread may still be on its way there: the end follows it.
    if (headState_.load() != kHeadNone && !(headState_.fetch_or(kEndWaits) & kHeadOut)) return;
    endAnswer();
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
