// Resume data is read back from wherever an application stored it: any bytes must decode to
// nothing or to data that encodes and decodes to itself.
//
// The first byte chooses how the rest is used: as the whole document, or as the raw JSON text of
// one field of an otherwise valid document (so the checks past the format's header get exercised
// without a seed corpus).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/net/url/resume_data.h"

namespace {

void check(std::string_view bytes) {
  auto decoded = platform::ResumeData::decode(bytes);
  if (!decoded) return;
  if (decoded->method != "GET" || decoded->bytesReceived < 0 || decoded->bytesExpected < -1)
    std::abort();
  for (const auto& [name, value] : decoded->headers)
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
      std::abort();
  auto again = platform::ResumeData::decode(decoded->encode());
  if (!again || again->url != decoded->url || again->partialFile != decoded->partialFile ||
      again->bytesReceived != decoded->bytesReceived ||
      again->bytesExpected != decoded->bytesExpected || again->etag != decoded->etag ||
      again->lastModified != decoded->lastModified ||
      again->headers.fields() != decoded->headers.fields())
    std::abort();
  (void)decoded->validator();
}

const char* const kFields[] = {
    "requestURL",    "method",      "requestHeaders", "timeoutInterval", "bytesReceived",
    "bytesExpected", "partialFile", "etag",           "lastModified",    "version"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t mode = data[0] % (1 + std::size(kFields));
  if (mode == 0) {
    check(rest);
    return 0;
  }
  const std::string field = kFields[mode - 1];
  auto value = [&](const char* name, const char* normal) {
    return std::string("\"") + name + "\":" + (field == name ? std::string(rest) : normal);
  };
  std::string doc = "{\"format\":\"vidnative.url.resume\"," + value("version", "1") + "," +
                    value("requestURL", "\"http://127.0.0.1:8080/a\"") + "," +
                    value("method", "\"GET\"") + "," + value("requestHeaders", "[[\"A\",\"b\"]]") +
                    "," + value("timeoutInterval", "30") + "," + value("bytesReceived", "10") +
                    "," + value("bytesExpected", "100") + "," + value("partialFile", "\"/tmp/p\"") +
                    "," + value("etag", "\"\\\"e\\\"\"") + "," + value("lastModified", "\"\"") +
                    "}";
  check(doc);
  return 0;
}
