/*
 * Turns small HTTP facts into header text and reads a byte range back out of a request. The
 * functions share no mutable state, so they need no call order. Range parsing trims the whole
 * value and then each bound, and reports its outcome separately from the resolved offsets.
 */
#include "tests/support/origin/origin_texts.h"

#include <algorithm>
#include <map>

#include "common/text.h"
#include "platform/net/http/response_head_builder.h"
#include "platform/net/url/url_request.h"

namespace testsupport::origin {

namespace {
// Blanks around a header name or value, and a line end left over.
constexpr std::string_view kBlanks = " \t\r";

}  // namespace

std::string trim(std::string_view s) {
  return std::string(text::trimmed(s, kBlanks));
}

std::string emptyAnswer(int status) {
  return platform::http::ResponseHeadBuilder("HTTP/1.1", status, platform::reasonPhrase(status))
      .field("Content-Length", std::uint64_t{0})
      .field("Connection", "close")
      .finish();
}

std::string contentTypeFor(const std::filesystem::path& p) {
  static const std::map<std::string, std::string> types = {
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".ts", "video/mp2t"},
      {".mp4", "video/mp4"},
      {".m4s", "video/iso.segment"},
      {".mkv", "video/x-matroska"},
      {".webm", "video/webm"},
      {".key", "application/octet-stream"},
      {".txt", "text/plain"},
      {".html", "text/html"},
      {".json", "application/json"},
  };
  // The lookup is case-sensitive: ".TS" or a missing extension falls back to
  // application/octet-stream.
  auto it = types.find(p.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string httpDate(std::time_t t) {
  char buf[64];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// `out` is written only when the result is ok, with both ends inclusive.
RangeResult parseRange(std::string_view value, std::int64_t size, ByteRange& out) {
  std::string v = trim(value);
  if (v.rfind("bytes=", 0) != 0) return RangeResult::none;
  std::string spec = v.substr(6);
  if (spec.find(',') != std::string::npos) return RangeResult::none;  // multiple: serve whole
  auto dash = spec.find('-');
  if (dash == std::string::npos) return RangeResult::none;
  std::string a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
  auto num = [](const std::string& s, std::int64_t& n) {
    // Eighteen digits always fit in int64_t, so the cast cannot overflow; longer numbers make the
    // range none.
    auto digits = s.size() <= 18 ? text::parseDecimal(s) : std::nullopt;
    if (digits) n = static_cast<std::int64_t>(*digits);
    return digits.has_value();
  };
  std::int64_t x = 0, y = 0;
  // Suffix form: with size 1000, "bytes=-200" gives 800 to 999, and "bytes=-5000" is clamped to 0
  // to 999.
  if (a.empty()) {
    if (!num(b, y)) return RangeResult::none;
    if (y == 0 || size == 0) return RangeResult::unsatisfiable;
    out.first = std::max<std::int64_t>(0, size - y);
    out.last = size - 1;
    return RangeResult::ok;
  }
  if (!num(a, x)) return RangeResult::none;
  // An open end skips the y < x check, so "bytes=1000-" on 1000 bytes reaches the size check and
  // is unsatisfiable, while "bytes=9-5" is none.
  if (b.empty()) {
    y = size - 1;
  } else if (!num(b, y) || y < x) {
    return RangeResult::none;
  }
  if (x >= size) return RangeResult::unsatisfiable;
  out.first = x;
  // An end past the data is cut: "bytes=900-2000" of 1000 bytes gives 900 to 999.
  out.last = std::min(y, size - 1);
  return RangeResult::ok;
}

}  // namespace testsupport::origin
