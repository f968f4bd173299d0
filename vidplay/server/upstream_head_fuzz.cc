// Upstream response heads as the relay reads them: random bytes cut into lines the way libcurl
// hands them over, read into a response, then the head the relay would send the player. That
// head must be one well-formed head: lines of their own, one length at most, one end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net/url/response_head.h"
#include "vidplay/server/server_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  platform::HttpResponse response;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t end = bytes.find('\n', at);
    std::size_t next = end == std::string_view::npos ? bytes.size() : end + 1;
    if (platform::readResponseHeadLine(response, bytes.substr(at, next - at)) ==
        platform::ResponseHeadLine::end)
      break;
    at = next;
  }
  platform::deriveResponseFields(response);
  auto head = vidplay::relayResponseHead(response, "video/mp2t");
  if (!head) return 0;
  const std::string end = "\r\n\r\n";
  if (head->size() < end.size() || head->compare(head->size() - 4, 4, end) != 0 ||
      head->find(end) != head->size() - 4)
    __builtin_trap();
  int lengths = 0;
  std::size_t line = 0;
  while (line < head->size() - 2) {
    std::size_t crlf = head->find("\r\n", line);
    std::string_view text(head->data() + line, crlf - line);
    // No CR, LF or NUL inside a line.
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
      __builtin_trap();
    if (text.rfind("Content-Length: ", 0) == 0) {
      ++lengths;
      if (text.size() == 16 || text.substr(16).find_first_not_of("0123456789") != std::string::npos)
        __builtin_trap();
    }
    line = crlf + 2;
  }
  if (lengths > 1) __builtin_trap();
  return 0;
}
