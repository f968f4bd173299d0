// HTTP header fields: an ordered list of (name, value) whose names compare without regard to case.
//
// Threads: a plain value; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields);

  // The value of `name`; several fields of that name are joined with ", " in their order.
  std::optional<std::string> value(std::string_view name) const;
  bool contains(std::string_view name) const { return value(name).has_value(); }
  // Replaces every field of `name` by one field (kept at the place of the first one).
  void set(std::string_view name, std::string_view value);
  // Appends a field, keeping those of the same name.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // Removes every field that cannot be sent as it is (see isHeaderName, isHeaderValue) and
  // returns their names, in order.
  std::vector<std::string> removeInvalid();

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

bool headerNameEquals(std::string_view a, std::string_view b);

// A field name that HTTP allows: a non-empty token (letters, digits and !#$%&'*+-.^_`|~).
bool isHeaderName(std::string_view name);
// A field value that stays on its own line: no CR, LF or NUL. Anything else would end the line
// early and let the rest pass as further fields, or as a whole second request.
bool isHeaderValue(std::string_view value);

}  // namespace platform
