#include <gtest/gtest.h>

#include "platform/net/http/content_range.h"
#include "platform/net/http/percent_encoding.h"
#include "platform/net/http/request_head.h"
#include "platform/net/http/response_head_builder.h"

using platform::http::RequestHead;
using platform::http::ResponseHeadBuilder;

namespace {

TEST(RequestHead, RequestLineWords) {
  struct Case {
    const char* head;
    bool parses;
    const char* method;
    const char* target;
    const char* version;
  };
  const Case cases[] = {
      {"GET /a?b=1 HTTP/1.1\r\n\r\n", true, "GET", "/a?b=1", "HTTP/1.1"},
      {"get  /x   HTTP/1.0\r\nHost: h\r\n\r\n", true, "get", "/x", "HTTP/1.0"},
      {"HEAD /only", true, "HEAD", "/only", ""},
      {"GET\r\nHost: h\r\n\r\n", false, "", "", ""},
      {"   \r\n\r\n", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    auto parsed = RequestHead::parse(c.head);
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (!parsed) continue;
    EXPECT_EQ(parsed->method(), c.method);
    EXPECT_EQ(parsed->target(), c.target);
    EXPECT_EQ(parsed->version(), c.version);
  }
}

TEST(RequestHead, FieldsInOrderFirstOfANameWinsInAnyCase) {
  auto parsed = RequestHead::parse(
      "GET / HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "RANGE:  bytes=0-9 \t\r\n"
      "no colon here\r\n"
      "range: bytes=5-\r\n"
      "X-Empty:\r\n"
      "X-Blank:   \r\n"
      "Spaced : kept apart\r\n"
      "\r\n");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->fields().size(), 6u);
  EXPECT_EQ(parsed->fields()[1].name, "RANGE");
  EXPECT_EQ(parsed->fields()[1].rawValue, "  bytes=0-9 \t");
  EXPECT_EQ(parsed->value("Range"), "bytes=0-9");
  EXPECT_EQ(parsed->value("range"), "bytes=0-9");
  EXPECT_EQ(parsed->value("HOST"), "127.0.0.1");
  // Present with nothing after the colon, and with blanks only.
  ASSERT_NE(parsed->field("x-empty"), nullptr);
  EXPECT_EQ(parsed->field("x-empty")->rawValue, "");
  EXPECT_EQ(parsed->value("X-Blank"), "");
  // A name is compared as sent: a blank before the colon is part of it.
  EXPECT_FALSE(parsed->value("Spaced"));
  EXPECT_EQ(parsed->value("Spaced "), "kept apart");
  EXPECT_FALSE(parsed->value("no colon here"));
}

TEST(ResponseHeadBuilder, StatusLineFieldsInOrderAndTheEmptyLine) {
  ResponseHeadBuilder builder("HTTP/1.1", 206, "Partial Content");
  builder.field("Content-Type", "video/mp2t").field("Content-Length", std::uint64_t{1024});
  builder.field("Content-Range", "bytes 0-1023/4096");
  EXPECT_EQ(builder.finish(),
            "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp2t\r\nContent-Length: "
            "1024\r\nContent-Range: bytes 0-1023/4096\r\n\r\n");
  EXPECT_EQ(ResponseHeadBuilder("HTTP/1.1", 404, "Not Found").finish(),
            "HTTP/1.1 404 Not Found\r\n\r\n");
}

TEST(PercentDecoding, HexPairsOfEitherCaseAndNothingForABrokenOne) {
  EXPECT_EQ(platform::http::percentDecoded("a%2"), std::nullopt);
  EXPECT_EQ(platform::http::percentDecoded("a%zz"), std::nullopt);
  EXPECT_EQ(platform::http::percentDecoded("%2e%2E"), "..");
  EXPECT_EQ(platform::http::percentDecoded("a+b%20c%00"), std::string("a+b c\0", 6));
}

TEST(PercentEncoding, PathsKeepWhatAPathMayCarryAndDecodeBack) {
  EXPECT_EQ(platform::http::percentEncodedPath("/a b/c%d?e#f\xC3\xA9"),
            "/a%20b/c%25d%3Fe%23f%C3%A9");
  const std::string kept = "/AZaz09-._~!$&'()*+,;=:@";
  EXPECT_EQ(platform::http::percentEncodedPath(kept), kept);
  std::string every;
  for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
  EXPECT_EQ(platform::http::percentDecoded(platform::http::percentEncodedPath(every)), every);
}

TEST(ContentRange, StrictFormOnly) {
  struct Case {
    const char* text;
    bool parses;
    std::uint64_t first = 0, last = 0;
    std::optional<std::uint64_t> total = std::nullopt;
  };
  const Case cases[] = {
      {"bytes 0-499/500", true, 0, 499, 500},
      {" Bytes 10-19/*\t", true, 10, 19, std::nullopt},
      {"BYTES  5-5/6", true, 5, 5, 6},
      {"bytes 0-18446744073709551614/18446744073709551615", true, 0, 18446744073709551614ull,
       18446744073709551615ull},
      {"bytes 0-499/499", false},  // the last byte lies past the total
      {"bytes 20-10/100", false},
      {"bytes */500", false},  // the form of a 416
      {"bytes 0-1/18446744073709551616", false},
      {"bytes -1-5/10", false},
      {"bytes +1-5/10", false},
      {"bytes 1-5", false},
      {"bytes=1-5/10", false},
      {"items 1-5/10", false},
      {"bytes", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = platform::http::parseContentRange(c.text);
    ASSERT_EQ(r.has_value(), c.parses) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->first, c.first) << c.text;
    EXPECT_EQ(r->last, c.last) << c.text;
    EXPECT_EQ(r->total, c.total) << c.text;
  }
}

}  // namespace
