// Resuming a download: the range request that continues a partial file, and how the answer to it
// is judged (see resume_data.h for the rules).
//
// Threads: pure functions on plain values; any thread.
#pragma once

#include <cstdint>

#include "platform/net/http/http_headers.h"
#include "platform/net/url/resume_data.h"
#include "platform/net/url/url_request.h"

namespace platform {

// Adds Range and If-Range for a body that continues after `offset` bytes under `from`'s validator.
void addResumeFields(HttpHeaders& headers, std::int64_t offset, const ResumeData& from);

enum class ResumeAnswer {
  continues,  // the rest of the same body, from the offset asked for: append it
  replaces,   // the whole body (or, after a restart, whatever came): write it from byte 0
  askAgain,   // neither: drop it and ask for the whole body without Range
};

struct ResumeJudgement {
  ResumeAnswer answer = ResumeAnswer::replaces;
  std::int64_t expected = -1;  // the whole body's size as far as it is known, else -1
};

// How to take `response` to a request for the bytes after `offset` of the body `from` describes.
// Only a 206 whose Content-Range (read strictly, platform/net/http/content_range.h) starts at
// `offset` continues the body.
// `restarted`: the whole body has been asked for again already (it is then taken as it comes).
ResumeJudgement judgeResumeAnswer(const HttpResponse& response, std::int64_t offset,
                                  const ResumeData& from, bool restarted);

}  // namespace platform
