#include "hlsget/engine/request_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace hlsget {
namespace {

using Fields = std::vector<platform::HttpHeaders::Field>;

TEST(RequestHeadersFromJson, OneRuleForEveryValue) {
  struct Case {
    const char* name;
    const char* text;
    Fields fields;  // in the order they go out
  };
  const Case cases[] = {
      {"strings, numbers and booleans",
       R"({"X-Client":"app","X-Count":3,"X-On":true,"X-Off":false,"X-F":2.5,"X-Neg":-7})",
       {{"X-Client", "app"},
        {"X-Count", "3"},
        {"X-F", "2.5"},
        {"X-Neg", "-7"},
        {"X-Off", "0"},
        {"X-On", "1"}}},
      {"null is no field", R"({"X-Gone":null,"X-Kept":""})", {{"X-Kept", ""}}},
      {"arrays and objects as compact JSON",
       R"({"X-A":[1, "b"],"X-O":{"k" : null}})",
       {{"X-A", R"([1,"b"])"}, {"X-O", R"({"k":null})"}}},
      {"names that are no token, values that would break the line",
       "{\"A\":\"x\\r\\nEvil: 1\",\"B C\":\"y\",\"\":\"z\",\"N\\u0000\":\"1\",\"Z\":\"a\\u0000\","
       "\"L\":\"a\\nb\",\"Ok\":\"v\"}",
       {{"Ok", "v"}}},
      {"names that differ only in case: one field, the last value",
       R"({"X-Tag":"1","x-tag":"2"})",
       {{"X-Tag", "2"}}},
      {"UTF-8 values as they are", R"({"X-Name":"caf\u00e9"})", {{"X-Name", "caf\xC3\xA9"}}},
      {"empty text", "", {}},
      {"an array", "[1,2]", {}},
      {"a number", "3", {}},
      {"a string", "\"text\"", {}},
      {"null", "null", {}},
      {"broken JSON", "{broken", {}},
      {"an object with text after it", R"({"A":"1"} x)", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requestHeadersFromJson(c.text).fields(), c.fields) << c.name;
  }
}

}  // namespace
}  // namespace hlsget
