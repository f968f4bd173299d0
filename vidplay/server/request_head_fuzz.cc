// The request head reader fed random splits of random bytes, then the parser and the lookups.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net/http/percent_encoding.h"
#include "vidplay/server/server_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the piece sizes; the rest is what the peer sends.
  std::uint32_t seed = data[0] * 2654435761u + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string buffer;
  std::size_t searched = 0;
  vidplay::HeadProgress progress = vidplay::HeadProgress::needMore;
  std::size_t at = 0;
  while (progress == vidplay::HeadProgress::needMore) {
    seed = seed * 1103515245u + 12345u;
    std::size_t piece = 1 + (seed >> 16) % 64;
    std::string_view chunk = bytes.substr(at, piece);
    at += chunk.size();
    progress = vidplay::appendHeadBytes(buffer, chunk, at >= bytes.size(), searched);
  }
  // Splitting must not change the outcome: the marker is found exactly when it is there.
  const bool hasMarker = buffer.find("\r\n\r\n") != std::string::npos;
  if (hasMarker != (progress == vidplay::HeadProgress::complete)) __builtin_trap();
  if (progress != vidplay::HeadProgress::complete) return 0;
  vidplay::ParsedRequest r = vidplay::parseRequestHead(buffer);
  if (r.errorStatus == 0) {
    auto range = vidplay::requestHeaderValue("range", r.head);
    vidplay::ByteRange br = vidplay::byteRangeFor(range, 500);
    if (br.length < 0 || br.length > 500 || br.first < 0 || br.last > 499) __builtin_trap();
    (void)platform::http::percentDecoded(r.target);
  }
  return 0;
}
