#include "platform/net/url/http_headers.h"

#include <algorithm>
#include <cctype>

namespace platform {

bool headerNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

HttpHeaders::HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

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
  first->second = std::string(value);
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

}  // namespace platform
