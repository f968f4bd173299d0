#include "platform/net/url/response_head.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

std::string trimHeaderText(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::int64_t> parseHeaderCount(std::string_view s) {
  std::string t = trimHeaderText(s);
  if (t.empty() || t.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

namespace {
std::string trim(std::string_view s) {
  return trimHeaderText(s);
}
std::optional<std::int64_t> parseCount(std::string_view s) {
  return parseHeaderCount(s);
}
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

ResponseHeadLine readResponseHeadLine(HttpResponse& building, std::string_view line) {
  if (line.rfind("HTTP/", 0) == 0) {
    building = HttpResponse{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto code = parseCount(line.substr(sp + 1, 3));
      building.statusCode = code ? static_cast<int>(*code) : 0;
    }
    return ResponseHeadLine::statusLine;
  }
  if (line.empty() || line == "\r\n" || line == "\n" || line == "\r") return ResponseHeadLine::end;
  if ((line.front() == ' ' || line.front() == '\t') && !building.headers.empty()) {
    // A folded continuation line belongs to the field before it.
    auto fields = building.headers.fields();
    auto last = fields.back();
    fields.pop_back();
    HttpHeaders joined;
    for (auto& f : fields) joined.add(f.first, f.second);
    joined.add(last.first, last.second + " " + trim(line));
    building.headers = std::move(joined);
    return ResponseHeadLine::field;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return ResponseHeadLine::ignored;
  building.headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return ResponseHeadLine::field;
}

void deriveResponseFields(HttpResponse& r) {
  if (auto cl = r.headers.value("Content-Length")) {
    if (auto n = parseCount(*cl)) r.expectedContentLength = *n;
  }
  if (auto ct = r.headers.value("Content-Type")) {
    std::string v = *ct;
    auto semi = v.find(';');
    r.mimeType = lower(trim(v.substr(0, semi)));
    if (semi != std::string::npos) {
      std::string params = lower(v.substr(semi + 1));
      auto cs = params.find("charset=");
      if (cs != std::string::npos) {
        std::string enc = params.substr(cs + 8);
        enc = enc.substr(0, enc.find(';'));
        enc = trim(enc);
        if (enc.size() >= 2 && enc.front() == '"' && enc.back() == '"')
          enc = enc.substr(1, enc.size() - 2);
        r.textEncodingName = enc;
      }
    }
  }
}

}  // namespace platform
