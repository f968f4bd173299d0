/*
 * Turns resume data into JSON and back, and picks the validator that ties partial bytes to one
 * body. decode takes nothing on faith: it checks size, then format and version, then each field it
 * reads, and one bad field rejects the whole document. validator() and sameBody() share one choice
 * of field, so the answer is compared with the very value that If-Range carried.
 */
#include "platform/net/url/resume_data.h"

#include <nlohmann/json.hpp>

using namespace std::string_view_literals;

#include "platform/net/url/url_request.h"

namespace platform {

namespace {
constexpr std::string_view kFormat = "vidnative.url.resume";
constexpr int kVersion = 1;
// 1 << 20 is 1048576 bytes; decode compares the size before it parses anything.
constexpr std::size_t kMaxBytes = 1 << 20;
}  // namespace

std::string ResumeData::encode() const {
  nlohmann::json headerList = nlohmann::json::array();
  // A list of pairs keeps the fields' order, which a JSON object would not promise.
  for (const auto& [n, v] : headers) headerList.push_back({n, v});
  nlohmann::json j = {
      {"format", kFormat},
      {"version", kVersion},
      {"requestURL", url},
      {"method", method},
      {"requestHeaders", headerList},
      {"timeoutInterval", timeoutInterval},
      {"bytesReceived", bytesReceived},
      {"bytesExpected", bytesExpected},
      {"partialFile", partialFile},
      {"etag", etag},
      {"lastModified", lastModified},
  };
  // `any` is not written; decode leaves that default when the key is absent.
  if (addressPolicy == AddressPolicy::publicOnceReached) j["addressPolicy"] = "publicOnceReached";
  if (addressPolicy == AddressPolicy::publicOnly) j["addressPolicy"] = "publicOnly";
  // Invalid UTF-8 in a header value (the origin's or the caller's) is replaced, never thrown.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ResumeData> ResumeData::decode(std::string_view bytes) {
  if (bytes.size() > kMaxBytes) return std::nullopt;
  // The last argument turns exceptions off: malformed text gives a discarded value instead.
  nlohmann::json j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto integer = [&](const char* key, std::int64_t& out) {
    auto it = j.find(key);
    // 10 passes; 10.0 and "10" do not.
    if (it == j.end() || !it->is_number_integer()) return false;
    out = it->get<std::int64_t>();
    return true;
  };
  std::string format;
  std::int64_t version = 0;
  if (!text("format", format) || format != kFormat || !integer("version", version) ||
      version != kVersion)
    return std::nullopt;
  ResumeData d;
  if (!text("requestURL", d.url) || !text("method", d.method) ||
      !text("partialFile", d.partialFile) || !text("etag", d.etag) ||
      !text("lastModified", d.lastModified) || !integer("bytesReceived", d.bytesReceived) ||
      !integer("bytesExpected", d.bytesExpected))
    return std::nullopt;
  if (d.method != "GET" || d.bytesReceived < 0 || d.bytesExpected < -1) return std::nullopt;
  if (!makeUrl(d.url)) return std::nullopt;
  auto timeout = j.find("timeoutInterval");
  // is_number() comes first because get<double>() throws on other types. 0, 30 and 0.5 pass; null,
  // -1 and 1e9 do not.
  if (timeout == j.end() || !timeout->is_number() || timeout->get<double>() < 0 ||
      !(timeout->get<double>() < 1e9))
    return std::nullopt;
  d.timeoutInterval = timeout->get<double>();
  // A policy that is present but unknown is refused: falling back to `any` would silently lift the
  // restriction.
  if (j.contains("addressPolicy")) {
    std::string policy;
    if (!text("addressPolicy", policy)) return std::nullopt;
    if (policy == "publicOnceReached") {
      d.addressPolicy = AddressPolicy::publicOnceReached;
    } else if (policy == "publicOnly") {
      d.addressPolicy = AddressPolicy::publicOnly;
    } else {
      return std::nullopt;
    }
  }
  auto list = j.find("requestHeaders");
  if (list == j.end() || !list->is_array()) return std::nullopt;
  for (const auto& field : *list) {
    if (!field.is_array() || field.size() != 2 || !field[0].is_string() || !field[1].is_string())
      return std::nullopt;
    // The sv suffix below matters: as plain C strings the sets would end at \0, and neither NUL
    // nor the space after it would be looked for.
    std::string name = field[0].get<std::string>(), value = field[1].get<std::string>();
    // A field must stay one field on the wire.
    if (name.empty() || name.find_first_of(":\r\n\0 "sv) != std::string::npos ||
        value.find_first_of("\r\n\0"sv) != std::string::npos)
      return std::nullopt;
    d.headers.add(name, value);
  }
  return d;
}

std::string ResumeData::validator() const {
  // A weak tag does not promise identical bytes: W/"a" gives way to lastModified, "a" is used as
  // it is.
  if (!etag.empty() && etag.rfind("W/", 0) != 0) return etag;
  return lastModified;
}

bool ResumeData::sameBody(const HttpHeaders& fields) const {
  const std::string v = validator();
  // Otherwise an answer with an empty field would match partial bytes that have no validator.
  if (v.empty()) return false;
  const bool byEtag = v == etag;
  auto theirs = fields.value(byEtag ? "ETag" : "Last-Modified");
  // Compared as text, dates too: the same time written differently does not match, nor does an
  // answer without the field.
  return theirs && *theirs == v;
}

}  // namespace platform
