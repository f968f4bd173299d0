/*
 * Keeps fields in a vector in the order they were added and finds them by a linear scan that
 * ignores ASCII case. Lookup, replacement and removal take in every field of the name, while
 * adding never looks for an earlier one. Nothing is validated on the way in, so removeInvalid has
 * to run after the last change and before the fields are sent.
 */
#include "platform/net/url/http_headers.h"

#include <algorithm>

#include "common/text.h"

namespace platform {

bool headerNameEquals(std::string_view a, std::string_view b) {
  return text::equalsIgnoringAsciiCase(a, b);
}

bool isHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Spelled-out ranges keep the test independent of the locale.
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

bool isHeaderValue(std::string_view value) {
  // The length 3 keeps the NUL in the set; without it the literal would end there.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

HttpHeaders::HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

// "A: 1" and "a: 2" read as "1, 2". A field with an empty value still yields a string, so
// contains() is true for it.
std::optional<std::string> HttpHeaders::value(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (!headerNameEquals(n, name)) continue;
    if (out) {
      *out += ", ";
      *out += v;
    } else {
      out = v;
    }
  }
  return out;
}

void HttpHeaders::set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return headerNameEquals(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // Only the value changes: the first field keeps its place and the spelling of its name.
  first->second = std::string(value);
  // Starting after the first match spares the field just written.
  auto rest = std::remove_if(first + 1, fields_.end(),
                             [&](const Field& f) { return headerNameEquals(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void HttpHeaders::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return headerNameEquals(f.first, name); }),
                fields_.end());
}

std::vector<std::string> HttpHeaders::removeInvalid() {
  std::vector<std::string> dropped;
  // Runs once per field, so a name dropped twice is listed twice.
  auto bad = [&](const Field& f) {
    if (isHeaderName(f.first) && isHeaderValue(f.second)) return false;
    dropped.push_back(f.first);
    return true;
  };
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), bad), fields_.end());
  return dropped;
}

}  // namespace platform
