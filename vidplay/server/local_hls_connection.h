// LocalHLSConnection: answers one player request by relaying one upstream transfer as it
// arrives: the response head as soon as the upstream response is known, every body chunk as it
// comes, then the end of the connection.
//
// Threads: the URL session callbacks run one at a time on the relay's delivery queue (the
// server's queue, as the server starts it), except takeResponseNow, takeDataNow and
// takenDataEnds, which run on a transfer thread: there the head of a relayable answer is held for
// the first bytes of the body, and head and body go to the player's socket in one send from that
// thread while nothing waits to be sent before them (the connection writes what the socket takes
// at once on the calling thread); the player connection's send completions of queued bytes run
// on the server's queue and may end the relay from there. finish() takes effect once, whichever
// queue gets there first. A relay's URL session is cheap: it shares the process's transfer
// threads and their connection pools with every other session (url_session.h).
//
// Ending: a transfer that completes, with or without an error, closes the player connection
// after everything received so far (a transfer that breaks after the head leaves a short body);
// one that fails before any response answers 502 (403 when the request's address policy refused
// the address it would have reached). A send to the player that fails (the player
// went away) ends the relay at once and cancels the upstream transfer, so nothing more is
// fetched for nobody.
//
// Memory: when more than kPauseAbove bytes wait for the player, the upstream transfer is
// suspended until they drop below kResumeBelow; with the URL session's own receive buffer this
// bounds what one relay holds, however long the body.
//
// Lifetime: the relay's URL session holds it as its delegate until the session is invalidated;
// it owns the player connection from start() on.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/flow_regulator.h"
#include "platform/net/tcp/tcp_connection.h"
#include "platform/net/url/url_session.h"

namespace vidplay {

struct StreamReach;

class LocalHLSConnection : public platform::UrlSessionDelegate,
                           public std::enable_shared_from_this<LocalHLSConnection> {
 public:
  LocalHLSConnection(std::shared_ptr<platform::TcpConnection> connection, std::string method,
                     std::string forcedContentType);

  // Starts the upstream transfer for a prepared request. The session's callbacks run on
  // `deliveryQueue` (the server's queue, on which the player's connection runs too: chunks go
  // from the transfer thread straight to it), or on a queue of the session's own when null.
  // When the transfer cannot be set up for lack of memory or threads, the player gets 503.
  void start(platform::UrlRequest request,
             std::shared_ptr<platform::DispatchQueue> deliveryQueue = nullptr);

  void didReceiveResponse(const std::shared_ptr<platform::UrlSessionDataTask>& task,
                          const platform::HttpResponse& response,
                          std::function<void(platform::ResponseDisposition)> decide) override;
  void didReceiveData(const std::shared_ptr<platform::UrlSessionDataTask>& task,
                      std::string data) override;
  bool takeResponseNow(const platform::HttpResponse& response) override;
  std::size_t takeDataNow(const char* data, std::size_t length) override;
  void takenDataEnds() override;
  void didComplete(const std::shared_ptr<platform::UrlSessionTask>& task,
                   const std::optional<platform::UrlError>& error) override;

  // Answers with the gateway failure when no head has been sent yet: 502; 503 for a transfer
  // that lacked memory here (the origin is not at fault); 403 for one whose address policy
  // refused the address it would have reached.
  void relayFailure(const std::optional<platform::UrlError>& error = std::nullopt);
  // Before start(): the answers of this transfer are answers to the stream's entry request,
  // noted in `reach`.
  void noteEntryAnswersIn(std::shared_ptr<StreamReach> reach) { entryReach_ = std::move(reach); }
  // Ends the relay: closes the player connection, stops the upstream transfer if it still runs,
  // and lets the session go.
  void finish();

  // Bytes queued for the player above which the upstream transfer pauses, and below which it
  // continues.
  static constexpr std::size_t kPauseAbove = 1 << 20;
  static constexpr std::size_t kResumeBelow = 256 << 10;

 private:
  // Passes bytes on to the player after everything passed before: what the socket takes at once
  // is written here, the rest is queued without copying it; the connection writes pieces that
  // queue up behind a slow player together. With `isFinal` the
  // answer ends once they are out, and then finish() runs.
  void pass(std::string bytes, bool isFinal = false);
  // On the transfer thread: passes bytes taken there; what the socket takes at once goes out on
  // this thread.
  void passTaken(std::string_view bytes);
  // On the transfer thread, once a head taken there has gone to the connection: sends the end of
  // the answer when the transfer completed meanwhile.
  void headIsOut();
  // Ends the answer once everything before has gone out; on the server's queue.
  void endAnswer();
  // The completion of one send, on the server's queue.
  void sent(std::error_code error, bool wasFinal);
  // Suspends the upstream transfer when more than kPauseAbove bytes wait for the player and
  // resumes it below kResumeBelow; called from both queues after every change.
  void regulateUpstream();

  std::shared_ptr<platform::TcpConnection> connection_;
  const std::string method_;
  const bool fullRetrieval_;  // a body is sent (not a head-only request)
  const std::string forcedContentType_;
  std::mutex mutex_;  // guards session_ and task_
  std::shared_ptr<platform::UrlSession> session_;
  std::shared_ptr<platform::UrlSessionDataTask> task_;
  std::atomic<bool> didSendHeaders_{false};  // a head was given to the connection
  std::atomic<bool> finished_{false};
  platform::FlowRegulator flow_{kPauseAbove, kResumeBelow};
  std::shared_ptr<StreamReach> entryReach_;         // set before start()
  std::shared_ptr<platform::DispatchQueue> queue_;  // the delivery queue; set in start()
  // A head taken on the transfer thread: kHeadHeld from takeResponseNow, kHeadOut once it has
  // gone to the connection; kEndWaits when the transfer completed before that (the end follows).
  static constexpr int kHeadNone = 0, kHeadHeld = 1, kHeadOut = 2, kEndWaits = 4;
  std::atomic<int> headState_{kHeadNone};
  std::string heldHead_;  // (transfer thread) a head held for the first bytes of the body
  // The most body bytes copied behind a held head to go out with it in one write.
  static constexpr std::size_t kJoinedBodyBytes = 64 << 10;
};

}  // namespace vidplay
