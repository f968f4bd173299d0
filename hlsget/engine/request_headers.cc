#include "hlsget/engine/request_headers.h"

#include <nlohmann/json.hpp>

#include <string>

namespace hlsget {

namespace {

// The field value of a member; none for null.
std::optional<std::string> fieldValue(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return std::string(value.get<bool>() ? "1" : "0");
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

platform::HttpHeaders requestHeadersFromJson(std::string_view text) {
  platform::HttpHeaders fields;
  if (text.empty()) return fields;
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return fields;
  for (auto it = json.begin(); it != json.end(); ++it) {
    auto value = fieldValue(it.value());
    if (!value || !platform::isHeaderName(it.key()) || !platform::isHeaderValue(*value)) continue;
    fields.set(it.key(), *value);
  }
  return fields;
}

}  // namespace hlsget
