/*
 * Stores fields in a plain vector and guards the ways in: the constructor, add() and set() each
 * ask writable() before they store anything. Lookups therefore need no checks of their own and
 * scan from the front, which is what makes the first field of a name win. Removal compacts the
 * vector without changing the order of the rest.
 */
#include "platform/net/http/http_headers.h"

#include <algorithm>

#include "common/text.h"

namespace platform {

bool headerNameEquals(std::string_view a, std::string_view b) {
  return text::equalsIgnoringAsciiCase(a, b);
}

bool isHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // The view leaves out the literal's closing NUL, so a NUL in a name is refused as well.
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

bool isHeaderValue(std::string_view value) {
  // The length of 3 is needed: without it the view would end before the NUL, and values holding
  // one would pass.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

namespace {

bool writable(std::string_view name, std::string_view value) {
  return isHeaderName(name) && isHeaderValue(value);
}

}  // namespace

HttpHeaders::HttpHeaders(std::initializer_list<Field> fields) {
  fields_.reserve(fields.size());
  for (const Field& f : fields) {
    if (writable(f.name, f.value)) fields_.push_back(f);
  }
}

bool HttpHeaders::add(std::string_view name, std::string_view value) {
  if (!writable(name, value)) return false;
  fields_.push_back(Field{std::string(name), std::string(value)});
  return true;
}

bool HttpHeaders::set(std::string_view name, std::string_view value) {
  if (!writable(name, value)) return false;
  auto same = [&](const Field& f) { return headerNameEquals(f.name, name); };
  auto first = std::find_if(fields_.begin(), fields_.end(), same);
  if (first == fields_.end()) {
    fields_.push_back(Field{std::string(name), std::string(value)});
    return true;
  }
  // The first match keeps its name and place; the search for further matches starts one past it,
  // so it is not erased with them.
  first->value = value;
  fields_.erase(std::remove_if(first + 1, fields_.end(), same), fields_.end());
  return true;
}

void HttpHeaders::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return headerNameEquals(f.name, name); }),
                fields_.end());
}

// The pointer leads into fields_, so it holds only until the list is next changed. The views that
// first() and values() return have the same limit.
const HttpHeaders::Field* HttpHeaders::find(std::string_view name) const {
  for (const Field& f : fields_) {
    if (headerNameEquals(f.name, name)) return &f;
  }
  return nullptr;
}

std::optional<std::string_view> HttpHeaders::first(std::string_view name) const {
  const Field* f = find(name);
  if (!f) return std::nullopt;
  return std::string_view(f->value);
}

std::optional<std::string> HttpHeaders::value(std::string_view name) const {
  std::optional<std::string> out;
  for (const Field& f : fields_) {
    if (!headerNameEquals(f.name, name)) continue;
    // Tests whether a field was seen, not whether the text is empty: the values "" and "b" give ",
    // b".
    if (out) {
      *out += ", ";
      *out += f.value;
    } else {
      out = f.value;
    }
  }
  return out;
}

std::vector<std::string_view> HttpHeaders::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (headerNameEquals(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

}  // namespace platform
