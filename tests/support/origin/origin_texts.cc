#include "tests/support/origin/origin_texts.h"

#include <algorithm>
#include <map>

#include "common/text.h"
#include "platform/net/http/response_head_builder.h"

namespace testsupport::origin {

namespace {
// Blanks around a header name or value, and a line end left over.
constexpr std::string_view kBlanks = " \t\r";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string trim(std::string_view s) {
  return std::string(text::trimmed(s, kBlanks));
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string emptyAnswer(int status) {
  return platform::http::ResponseHeadBuilder("HTTP/1.1", status, reason(status))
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

RangeResult parseRange(std::string_view value, std::int64_t size, ByteRange& out) {
  std::string v = trim(value);
  if (v.rfind("bytes=", 0) != 0) return RangeResult::none;
  std::string spec = v.substr(6);
  if (spec.find(',') != std::string::npos) return RangeResult::none;  // multiple: serve whole
  auto dash = spec.find('-');
  if (dash == std::string::npos) return RangeResult::none;
  std::string a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
  auto num = [](const std::string& s, std::int64_t& n) {
    auto digits = s.size() <= 18 ? text::parseDecimal(s) : std::nullopt;
    if (digits) n = static_cast<std::int64_t>(*digits);
    return digits.has_value();
  };
  std::int64_t x = 0, y = 0;
  if (a.empty()) {
    if (!num(b, y)) return RangeResult::none;
    if (y == 0 || size == 0) return RangeResult::unsatisfiable;
    out.first = std::max<std::int64_t>(0, size - y);
    out.last = size - 1;
    return RangeResult::ok;
  }
  if (!num(a, x)) return RangeResult::none;
  if (b.empty()) {
    y = size - 1;
  } else if (!num(b, y) || y < x) {
    return RangeResult::none;
  }
  if (x >= size) return RangeResult::unsatisfiable;
  out.first = x;
  out.last = std::min(y, size - 1);
  return RangeResult::ok;
}

}  // namespace testsupport::origin
