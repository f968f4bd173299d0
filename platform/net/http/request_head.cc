/*
 * Walks the head once with views, copying the words and fields it keeps into the result, so the
 * parsed head does not depend on the caller's buffer.
 */
#include "platform/net/http/request_head.h"

#include <array>

#include "common/text.h"

namespace platform::http {

std::optional<RequestHead> RequestHead::parse(std::string_view head) {
  const std::string_view lineEnd = "\r\n";
  std::size_t end = head.find(lineEnd);
  const std::string_view requestLine = head.substr(0, end);
  // The first three words are all that is kept.
  std::array<std::string_view, 3> words;
  std::size_t count = 0;
  for (std::size_t at = 0; at <= requestLine.size() && count < words.size();) {
    std::size_t space = requestLine.find(' ', at);
    if (space == std::string_view::npos) space = requestLine.size();
    // Two spaces in a row give an empty stretch, which is not stored as a word.
    if (space > at) words[count++] = requestLine.substr(at, space - at);
    at = space + 1;
  }
  if (count < 2) return std::nullopt;
  RequestHead parsed;
  parsed.method_ = words[0];
  parsed.target_ = words[1];
  if (count > 2) parsed.version_ = words[2];
  parsed.fields_.reserve(8);
  // Without any CR LF the loop does not run. A last line lacking its CR LF is still read, since
  // end becomes npos only after start is set.
  while (end != std::string_view::npos) {
    const std::size_t start = end + lineEnd.size();
    end = head.find(lineEnd, start);
    const std::string_view line =
        head.substr(start, end == std::string_view::npos ? end : end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!parsed.fields_.add(line.substr(0, colon), text::trimmed(line.substr(colon + 1))))
      ++parsed.fieldsLeftOut_;
  }
  return parsed;
}

}  // namespace platform::http
