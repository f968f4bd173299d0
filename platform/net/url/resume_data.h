// Resume data: what a download task needs to continue a transfer that was cancelled midway.
//
// `UrlSessionDownloadTask::cancelByProducingResumeData` produces it and
// `UrlSession::downloadTask(resumeData)` consumes it. It is a UTF-8 JSON object:
//
//   {
//     "format": "vidnative.url.resume",   fixed
//     "version": 1,                        this layout
//     "requestURL": "https://host/path",   the original request's URL (http or https only)
//     "method": "GET",                     only GET is resumable
//     "requestHeaders": [["Name", "value"], ...], the original request's header fields, in order
//     "timeoutInterval": 60,               the original request's time-out in seconds
//     "bytesReceived": 123456,             bytes of the body already in the partial file
//     "bytesExpected": 999999,             the whole body's size, -1 when unknown
//     "partialFile": "/tmp/.../dl-....part",  where the partial bytes are
//     "etag": "\"abc\"",                   the origin's ETag, "" when none
//     "lastModified": "Tue, 01 ...",      the origin's Last-Modified, "" when none
//     "addressPolicy": "publicOnly"        optional: the request's AddressPolicy when not `any`
//   }                                      ("publicOnceReached", or "publicOnly" once the
//                                          transfer has reached a public address)
//
// A task made from it asks for the rest with "Range: bytes=N-" and "If-Range: V", V being the
// ETag when it is a strong one, else Last-Modified. A 206 answer that starts at N is appended to
// the partial bytes when it carries that same validator; a 200 answer (the origin ignored the
// range, or the validator no longer matches) replaces them; any other answer (416, 412, a 206
// elsewhere or under another validator, as from an origin that ignores If-Range) is dropped and the
// whole body is asked for again without Range, so the finished file is always one whole body.
// Without a validator, or when the partial file is gone or shorter than `bytesReceived`, the
// download starts again from the beginning without a Range header.
//
// The partial file is accepted only when it lies directly in the download folder of the session
// that resumes it and has the name form that sessions give their partial files: resume data is
// read back from where an application stored it, and must not make a session write to, hand out
// or delete any other file.
//
// Threads: plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/http/http_headers.h"
#include "platform/net/url/url_request.h"

namespace platform {

struct ResumeData {
  std::string url;
  std::string method = "GET";
  HttpHeaders headers;
  double timeoutInterval = 0;
  std::int64_t bytesReceived = 0;
  std::int64_t bytesExpected = -1;
  std::string partialFile;
  std::string etag;
  std::string lastModified;
  AddressPolicy addressPolicy = AddressPolicy::any;

  std::string encode() const;
  // Nothing when `bytes` is not resume data of this layout (wrong format or version, missing or
  // mistyped fields, a URL that is not http or https, a method other than GET, negative counts).
  static std::optional<ResumeData> decode(std::string_view bytes);

  // The If-Range value to use, "" when the transfer cannot be resumed safely.
  std::string validator() const;
  // Whether an answer with `fields` is of the same body as the partial bytes: it carries the
  // validator that validator() gives, as the same kind of field (ETag, else Last-Modified).
  bool sameBody(const HttpHeaders& fields) const;
};

}  // namespace platform
