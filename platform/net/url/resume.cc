/*
 * Asks for the rest of a partly fetched body, judges what comes back and acts on it.
 * judgeResumeAnswer decides from plain values; takeResumeAnswer turns the verdict into the task's
 * file, counters and delegate call. A refused answer sets restartPending, on which finishTransfer
 * calls restartFromBeginning. produceResumeData goes the other way: it packs the state of a
 * running task and then cancels it.
 */
#include "platform/net/url/resume.h"

#include <cstdint>
#include <string>

#include "platform/net/http/content_range.h"
#include "platform/net/url/response_head.h"
#include "platform/net/url/session_state.h"

namespace platform {

void addResumeFields(HttpHeaders& headers, std::int64_t offset, const ResumeData& from) {
  // Byte positions count from 0, so with 500 bytes held the next one is number 500: "bytes=500-".
  headers.set("Range", "bytes=" + std::to_string(offset) + "-");
  headers.set("If-Range", from.validator());
}

ResumeJudgement judgeResumeAnswer(const HttpResponse& response, std::int64_t offset,
                                  const ResumeData& from, bool restarted) {
  auto field = response.headers.value("Content-Range");
  auto range = field ? http::parseContentRange(*field) : std::nullopt;
  // The rest may be joined to the partial bytes only when it is the rest of the same body: at the
  // same offset and under the same strong validator (RFC 9110, 14.4).
  if (response.statusCode == 206 && range && offset >= 0 &&
      range->first == static_cast<std::uint64_t>(offset) && from.sameBody(response.headers)) {
    const std::int64_t length = response.expectedContentLength;
    // The total is the whole body's size, while a 206's length covers the rest alone: without a
    // total, offset 200000 and length 50000 give 250000. A total above INT64_MAX counts as
    // unknown, as the signed result cannot hold it.
    const bool knownTotal = range->total && *range->total <= static_cast<std::uint64_t>(INT64_MAX);
    return {ResumeAnswer::continues, knownTotal ? static_cast<std::int64_t>(*range->total)
                                                : (length >= 0 ? offset + length : -1)};
  }
  // `restarted` stops a circle: a 416 gives askAgain the first time and replaces the second, so an
  // origin that goes on refusing is not asked forever.
  if (response.statusCode != 200 && !restarted) return {ResumeAnswer::askAgain, -1};
  return {ResumeAnswer::replaces, response.expectedContentLength};
}

// ---- the session's side (on the transfer loop) ----

bool UrlSession::State::takeResumeAnswer(UrlSessionTask& task, const HttpResponse& r,
                                         std::int64_t& expected) {
  auto& t = task.impl();
  std::int64_t offset = 0;
  // With no partial bytes (fileBase 0, as after a restart) there is nothing to join, so the answer
  // is not judged and the offset stays 0.
  if (t.fileBase > 0 && t.resumeFrom) {
    ResumeJudgement j = judgeResumeAnswer(r, t.fileBase, *t.resumeFrom, t.restarted);
    switch (j.answer) {
      case ResumeAnswer::continues:
        offset = t.fileBase;
        expected = j.expected;
        break;
      case ResumeAnswer::askAgain:
        // Just a mark: finishTransfer reads it after taking the handle out of the multi, and a
        // time-out takes precedence over it.
        t.restartPending = true;
        return false;
      case ResumeAnswer::replaces:
        // The origin sent the whole body (or something else): start the file again.
        if (!t.file.truncateTo(0)) t.writeFailed = true;
        // The counters and the hash go back together with the file; complete() gives a body
        // fingerprint only when fileBase is 0.
        t.fileBase = 0;
        t.received = 0;
        t.fingerprint.reset();
        break;
    }
  }
  // askAgain has returned by now, so the delegate never hears of a dropped answer. A replaced file
  // is reported with offset 0.
  if (t.resumeFrom && !t.hasCompletion()) {
    if (auto d = currentDelegate()) {
      auto dl = std::static_pointer_cast<UrlSessionDownloadTask>(task.shared_from_this());
      deliver([d, dl, offset, total = expected] {
        // Progress after this counts the bytes written from `offset` on.
        dl->impl().lastDeliveredTotal = offset;
        d->didResumeAtOffset(dl, offset, total);
      });
    }
  }
  return true;
}

void UrlSession::State::restartFromBeginning(const TaskPtr& task) {
  auto& t = task->impl();
  // Cleared before the new transfer, or its end would restart the task once more.
  t.restartPending = false;
  t.restarted = true;
  // The dropped attempt's time stays on the account, so a restart does not renew the total
  // deadline.
  t.activeTime += UrlClock::now() - t.runningSince;
  t.haveFinalResponse = false;
  t.reader.restart();
  t.fileBase = 0;
  t.received = 0;
  t.expected = -1;
  t.fingerprint.reset();
  if (!t.file.truncateTo(0)) {
    complete(task, UrlError(UrlErrorCode::cannotCreateFile, "cannot write the file"));
    return;
  }
  addToMulti(task);
}

void UrlSession::State::produceResumeData(
    const TaskPtr& task, std::function<void(std::optional<std::string>)> completion) {
  auto& t = task->impl();
  std::optional<std::string> data;
  if (!t.completed && task->originalRequest().httpMethod == "GET") {
    ResumeData r;
    r.url = task->originalRequest().url;
    r.method = "GET";
    r.headers = task->originalRequest().headers;
    r.timeoutInterval = task->originalRequest().timeoutInterval;
    // A transfer that reached a public address goes on reaching only public ones.
    r.addressPolicy = task->originalRequest().addressPolicy;
    if (r.addressPolicy == AddressPolicy::publicOnceReached && t.reachedPublic)
      r.addressPolicy = AddressPolicy::publicOnly;
    std::optional<HttpResponse> response;
    {
      // complete() reads the response under the same mutex.
      std::lock_guard<std::mutex> lock(t.mutex);
      response = t.response;
    }
    if (response && response->isSuccess()) {
      r.etag = response->value("ETag").value_or("");
      r.lastModified = response->value("Last-Modified").value_or("");
    } else if (!response && t.resumeFrom) {
      // Cancelled before this run had a response: the bytes on disk still belong to the earlier
      // validator.
      r.etag = t.resumeFrom->etag;
      r.lastModified = t.resumeFrom->lastModified;
    }
    if (t.file.isOpen() && (response ? response->isSuccess() : true)) {
      r.partialFile = t.file.path().string();
      r.bytesReceived = t.received.load();
      r.bytesExpected = t.expected.load();
      t.keepFileForResume = true;
    }
    data = r.encode();
  }
  // Handed over before cancelTask brings about the task's completion. For a completed task the
  // data is empty and cancelTask does nothing.
  deliver([completion, data] { completion(data); });
  cancelTask(task);
}

}  // namespace platform
