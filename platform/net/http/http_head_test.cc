/*
 * Pins the exact text rules of the head parser, the head builder and the percent decoder by
 * calling them directly on literal strings. The parser tests read the result back through its
 * accessors, while the others compare whole output texts, so a change of one blank or line end
 * shows. The tests share no state and need no order.
 */
#include <gtest/gtest.h>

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
  // The third row has no CR LF, so the whole text is the request line; two words are enough, and
  // the version stays empty. One word, or spaces alone, gives none.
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
    // A refused head leaves the optional empty, so there are no words to read.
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
  // Eight lines follow the request line. The one without a colon and the empty one are dropped;
  // the second range line stays in the list, though a lookup by name stops at the first.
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
  // Without fields, the status line's own CR LF and the one from finish() stand together as the
  // end.
  EXPECT_EQ(ResponseHeadBuilder("HTTP/1.1", 404, "Not Found").finish(),
            "HTTP/1.1 404 Not Found\r\n\r\n");
}

TEST(PercentDecoding, HexPairsOfEitherCaseAndNothingForABrokenOne) {
  EXPECT_EQ(platform::http::percentDecoded("a%2"), std::nullopt);
  EXPECT_EQ(platform::http::percentDecoded("a%zz"), std::nullopt);
  EXPECT_EQ(platform::http::percentDecoded("%2e%2E"), "..");
  // The length is passed because the result ends in a NUL byte, where a plain literal would stop.
  EXPECT_EQ(platform::http::percentDecoded("a+b%20c%00"), std::string("a+b c\0", 6));
}

}  // namespace
