// HTTP header fields: the one list of (name, value) fields that every layer uses, for requests
// and responses, sent or received. Fields keep their order; names compare without regard to ASCII
// case; a name may occur more than once, as HTTP allows for fields whose values form a list (and
// for Set-Cookie, whose fields are never joined).
//
// Every field the list holds can be written on a line of its own as it is: its name is a token
// and its value has no CR, LF or NUL (isHeaderName, isHeaderValue). A field that is not so is
// refused where it would be added, and the list is left as it was: a CR or LF in a value would
// end the line early and let the rest pass as further fields, or as a whole second message.
//
// Values are kept without the white space around them when a head is read (the readers trim),
// and as given when a caller adds them.
//
// Threads: a plain value; any thread, one at a time.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Whether two field names are the same name (ASCII case aside).
bool headerNameEquals(std::string_view a, std::string_view b);
// A field name that HTTP allows: a non-empty token (letters, digits and !#$%&'*+-.^_`|~).
bool isHeaderName(std::string_view name);
// A field value that stays on its own line: no CR, LF or NUL.
bool isHeaderValue(std::string_view value);

class HttpHeaders {
 public:
  struct Field {
    std::string name;
    std::string value;
    bool operator==(const Field&) const = default;
  };

  HttpHeaders() = default;
  // The fields given, in order, without those that cannot be written.
  HttpHeaders(std::initializer_list<Field> fields);

  // Appends a field, keeping those of the same name. False, and nothing added, when the field
  // cannot be written.
  bool add(std::string_view name, std::string_view value);
  // Replaces every field of `name` by one field, kept at the place of the first one (or appended).
  // False, and nothing changed, when the field cannot be written.
  bool set(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // The value of the first field of `name`; none when there is none.
  std::optional<std::string_view> first(std::string_view name) const;
  // The value of `name` as one text: the values of its fields in order, joined with ", " (the
  // combination HTTP defines for a field that occurs more than once). None when absent.
  std::optional<std::string> value(std::string_view name) const;
  // The values of the fields of `name`, one each, in order (for Set-Cookie, which cannot be
  // joined).
  std::vector<std::string_view> values(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  void reserve(std::size_t count) { fields_.reserve(count); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

  // The same fields in the same order, names in the same case.
  bool operator==(const HttpHeaders&) const = default;

 private:
  const Field* find(std::string_view name) const;

  std::vector<Field> fields_;
};

}  // namespace platform
