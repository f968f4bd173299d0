/*
 * Builds an HttpResponse from the lines of a response head and then reads the commonly used fields
 * out of its headers. Lines go in one at a time and in order, and the response being built is the
 * only state between calls. Once the blank line has been reported as the end, deriveResponseFields
 * can work on the complete headers.
 */
#include "platform/net/url/response_head.h"

#include <cstdint>
#include <optional>
#include <string>

#include "common/text.h"

namespace platform {

std::string trimHeaderText(std::string_view s) {
  return std::string(text::trimmed(s, text::kHttpSpace));
}

std::optional<std::int64_t> parseHeaderCount(std::string_view s) {
  std::string_view t = text::trimmed(s, text::kHttpSpace);
  // Eighteen digits stay below the int64 maximum of about 9.2e18, so the cast below cannot
  // overflow.
  if (t.size() > 18) return std::nullopt;
  auto n = text::parseDecimal(t);
  if (!n) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

ResponseHeadLine readResponseHeadLine(HttpResponse& building, std::string_view line) {
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line drops all that came before, so the headers of an interim response such as
    // 100 do not mix with the final ones.
    building = HttpResponse{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // In "HTTP/1.1 404 Not Found" the space is at 8, and the three characters from 9 give 404. A
      // code that does not parse becomes 0.
      auto code = parseHeaderCount(line.substr(sp + 1, 3));
      building.statusCode = code ? static_cast<int>(*code) : 0;
    }
    return ResponseHeadLine::statusLine;
  }
  // Comes before the fold check, which calls front() and so needs a non-empty line.
  if (line.empty() || line == "\r\n" || line == "\n" || line == "\r") return ResponseHeadLine::end;
  if ((line.front() == ' ' || line.front() == '\t') && !building.headers.empty()) {
    // A folded continuation line belongs to the field before it.
    HttpHeaders joined;
    joined.reserve(building.headers.size());
    const auto& fields = building.headers.fields();
    for (std::size_t i = 0; i + 1 < fields.size(); ++i) joined.add(fields[i].name, fields[i].value);
    // Refers into `building.headers`, so those are replaced only after the joined field has been
    // added.
    const HttpHeaders::Field& last = fields.back();
    joined.add(last.name, last.value + " " + trimHeaderText(line));
    building.headers = std::move(joined);
    return ResponseHeadLine::field;
  }
  auto colon = line.find(':');
  // Without a colon, or with nothing before it, there is no name to store. Only the first colon
  // splits, so a URL in the value stays whole.
  if (colon == std::string_view::npos || colon == 0) return ResponseHeadLine::ignored;
  building.headers.add(trimHeaderText(line.substr(0, colon)),
                       trimHeaderText(line.substr(colon + 1)));
  return ResponseHeadLine::field;
}

void deriveResponseFields(HttpResponse& r) {
  if (auto cl = r.headers.value("Content-Length")) {
    // A length that does not parse leaves expectedContentLength as it was.
    if (auto n = parseHeaderCount(*cl)) r.expectedContentLength = *n;
  }
  if (auto ct = r.headers.value("Content-Type")) {
    std::string v = *ct;
    auto semi = v.find(';');
    r.mimeType =
        text::asciiLowered(text::trimmed(std::string_view(v).substr(0, semi), text::kHttpSpace));
    if (semi != std::string::npos) {
      std::string params = text::asciiLowered(std::string_view(v).substr(semi + 1));
      // For `text/html; Charset="UTF-8"` the type is text/html and the encoding becomes utf-8,
      // lowercased and without quotes.
      auto cs = params.find("charset=");
      if (cs != std::string::npos) {
        std::string enc = params.substr(cs + 8);
        enc = enc.substr(0, enc.find(';'));
        enc = trimHeaderText(enc);
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        if (enc.size() >= 2 && enc.front() == '"' && enc.back() == '"')
          enc = enc.substr(1, enc.size() - 2);
        r.textEncodingName = enc;
      }
    }
  }
}

}  // namespace platform
