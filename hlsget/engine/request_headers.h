// The request header fields that a header text describes: DownloadConfig::headers, the "headers"
// argument of the download methods. Both downloaders read it here, for every request of a task.
//
// Threads: a pure function of its argument; call it from any thread.
#pragma once

#include <string_view>

#include "platform/net/http/http_headers.h"

namespace hlsget {

// The text of a JSON object, each member one field named by its name:
//   - a string gives its characters, a number its JSON text (integers in decimal, 2.5 as 2.5),
//     true and false "1" and "0", an array or an object its compact JSON text;
//   - null gives no field;
//   - a member whose name is not an HTTP token, or whose value would hold CR, LF or NUL, gives no
//     field (platform::isHeaderName, platform::isHeaderValue): it could add lines of its own to
//     the request;
//   - names that differ only in case give one field, with the last value (members in the order
//     of their names).
// "", a text that is not JSON, or JSON that is not an object gives no field (and is no error).
platform::HttpHeaders requestHeadersFromJson(std::string_view text);

}  // namespace hlsget
