// Reading an HTTP response head line by line, as libcurl hands the lines over: the status line,
// header fields (folded continuation lines joined to the field before them), the empty line that
// ends the head; then the fields the response derives from them (length, media type, charset).
//
// Threads: pure functions on plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/url/url_request.h"

namespace platform {

// `s` without blanks or line ends at either end.
std::string trimHeaderText(std::string_view s);
// A plain decimal count (blanks around it allowed, at most 18 digits); none otherwise.
std::optional<std::int64_t> parseHeaderCount(std::string_view s);

enum class ResponseHeadLine { statusLine, field, end, ignored };

// Adds one line of a head (with or without its line end) to `building`. A status line starts a
// new response (the heads of interim answers and redirects come first).
ResponseHeadLine readResponseHeadLine(HttpResponse& building, std::string_view line);

// Fills in expectedContentLength (only for one plain decimal Content-Length), mimeType and
// textEncodingName from the header fields.
void deriveResponseFields(HttpResponse& response);

}  // namespace platform
