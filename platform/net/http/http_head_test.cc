/*
 * Runs the head parser, the field list, the response builder, percent coding and the Content-Range
 * parser on fixed texts. The request line and Content-Range tests walk tables in which an ASSERT
 * on whether the text parses comes before the result is read, and a refused case skips the
 * remaining checks. The first HttpHeaders test changes one list step by step, so its lines depend
 * on their order.
 */
#include <gtest/gtest.h>

#include "platform/net/http/content_range.h"
#include "platform/net/http/http_headers.h"
#include "platform/net/http/percent_encoding.h"
#include "platform/net/http/request_head.h"
#include "platform/net/http/response_head_builder.h"

using platform::HttpHeaders;
using platform::http::RequestHead;
using platform::http::ResponseHeadBuilder;

namespace platform {
// Failures show the fields.
void PrintTo(const HttpHeaders& h, std::ostream* out) {
  // GoogleTest finds this function by argument-dependent lookup, so it has to stand in the
  // namespace of HttpHeaders.
  for (const auto& [name, value] : h) *out << "[" << name << ": " << value << "]";
}
}  // namespace platform

namespace {

TEST(RequestHead, RequestLineWords) {
  struct Case {
    const char* head;
    bool parses;
    const char* method;
    const char* target;
    const char* version;
  };
  // Runs of spaces count as one separator. "HEAD /only" has no CR LF, so the whole text is the
  // request line and the version stays empty; "GET" alone is one word, one short of the two
  // required.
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
    // A mismatch ends the whole test here, so an empty result is never dereferenced below.
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (!parsed) continue;
    EXPECT_EQ(parsed->method(), c.method);
    EXPECT_EQ(parsed->target(), c.target);
    EXPECT_EQ(parsed->version(), c.version);
  }
}

TEST(HttpHeaders, NamesIgnoreCaseOrderIsKeptAndRepeatedFieldsAreJoined) {
  HttpHeaders h{{"Accept", "a"}, {"X-One", "1"}, {"accept", "b"}};
  EXPECT_EQ(h.value("ACCEPT"), "a, b");
  EXPECT_EQ(h.first("ACCEPT"), "a");
  EXPECT_EQ(h.values("accept"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_FALSE(h.value("Missing"));
  EXPECT_FALSE(h.first("Missing"));
  // Three fields become two: the value at index 0 is replaced and the later "accept" is erased.
  EXPECT_TRUE(h.set("aCCept", "c"));
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.fields()[0].value, "c");  // at the place of the first field
  EXPECT_TRUE(h.add("X-One", "2"));
  EXPECT_EQ(h.value("x-one"), "1, 2");
  h.remove("X-ONE");
  // Comparing lists is case-sensitive for names, unlike lookup, so this would fail had set()
  // stored "aCCept".
  EXPECT_EQ(h, (HttpHeaders{{"Accept", "c"}}));  // the first field's name as it was
  EXPECT_TRUE(h.add("Expect", ""));              // an empty value is a value
  EXPECT_EQ(h.first("expect"), "");
}

// A field that could not be written on a line of its own as it is never gets in, by any way in:
// a CR or LF would add fields (or, after an empty line, a second message) to the head.
TEST(HttpHeaders, FieldsThatCannotBeWrittenAreRefused) {
  // The length is given because a string made from the bare literal would stop at the NUL and hold
  // just "a", which is a valid value.
  const std::string nul("a\0X-Evil: 1", 11);
  struct Case {
    const char* what;
    std::string name;
    std::string value;
  } cases[] = {
      {"CR LF in a value", "X-Bad", "a\r\nX-Evil: 1"},
      {"a second message", "X-Bad", "a\r\n\r\nGET /smuggled HTTP/1.1\r\n"},
      {"bare LF", "X-Bad", "a\nX-Evil: 1"},
      {"bare CR", "X-Bad", "a\rX-Evil: 1"},
      {"NUL", "X-Bad", nul},
      {"colon in the name", "X-Evil: 1\r\nX-Bad", "v"},
      {"space in the name", "X Bad", "v"},
      {"empty name", "", "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old field shares its name with most of the cases, so a set() that wrote before checking
    // would show up as a changed value.
    HttpHeaders h{{"X-Bad", "old"}};
    EXPECT_FALSE(h.add(c.name, c.value));
    EXPECT_FALSE(h.set(c.name, c.value));  // nor does it replace what was there
    EXPECT_EQ(h, (HttpHeaders{{"X-Bad", "old"}}));
    // The constructor has no result to report a refusal with; the bad field is dropped and its
    // neighbours stay in order.
    HttpHeaders listed{{"A", "1"}, {c.name, c.value}, {"B", "2"}};
    EXPECT_EQ(listed, (HttpHeaders{{"A", "1"}, {"B", "2"}}));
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
      "Spaced : no token before the colon\r\n"
      "X-Split: a\nX-Evil: 1\r\n"
      "\r\n");
  ASSERT_TRUE(parsed);
  // Kept are Host, RANGE, range, X-Empty and X-Blank: a repeated name counts again, and an empty
  // value is still a field.
  ASSERT_EQ(parsed->fields().size(), 5u);
  // These are "Spaced " and X-Split. The line without a colon and the closing empty line are
  // skipped without being counted.
  EXPECT_EQ(parsed->fieldsLeftOut(), 2u);
  EXPECT_EQ(parsed->fields().fields()[1], (HttpHeaders::Field{"RANGE", "bytes=0-9"}));
  EXPECT_EQ(parsed->value("Range"), "bytes=0-9");
  EXPECT_EQ(parsed->value("range"), "bytes=0-9");
  EXPECT_EQ(parsed->value("HOST"), "127.0.0.1");
  // Present with nothing after the colon, and with blanks only.
  EXPECT_EQ(parsed->value("x-empty"), "");
  EXPECT_EQ(parsed->value("X-Blank"), "");
  // A field that could not be written again as it is, is left out.
  EXPECT_FALSE(parsed->value("Spaced"));
  // The name is not trimmed before it is checked, so the blank makes it no token; neither spelling
  // may find it.
  EXPECT_FALSE(parsed->value("Spaced "));
  EXPECT_FALSE(parsed->value("X-Split"));
  // A bare LF does not end a line, so this text is part of X-Split's value and goes with it.
  EXPECT_FALSE(parsed->value("X-Evil"));
  EXPECT_FALSE(parsed->value("no colon here"));
}

TEST(ResponseHeadBuilder, StatusLineFieldsInOrderAndTheEmptyLine) {
  ResponseHeadBuilder builder("HTTP/1.1", 206, "Partial Content");
  builder.field("Content-Type", "video/mp2t").field("Content-Length", std::uint64_t{1024});
  builder.field("Content-Range", "bytes 0-1023/4096");
  EXPECT_EQ(builder.finish(),
            "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp2t\r\nContent-Length: "
            "1024\r\nContent-Range: bytes 0-1023/4096\r\n\r\n");
  // Without fields, the empty line follows the status line directly.
  EXPECT_EQ(ResponseHeadBuilder("HTTP/1.1", 404, "Not Found").finish(),
            "HTTP/1.1 404 Not Found\r\n\r\n");
}

TEST(PercentDecoding, HexPairsOfEitherCaseAndNothingForABrokenOne) {
  // One digit after the percent sign is too few; in the next case there are two characters, but
  // they are not hex.
  EXPECT_EQ(platform::http::percentDecoded("a%2"), std::nullopt);
  EXPECT_EQ(platform::http::percentDecoded("a%zz"), std::nullopt);
  EXPECT_EQ(platform::http::percentDecoded("%2e%2E"), "..");
  // "+" is not turned into a space, and %00 gives a real NUL, hence the explicit length of 6.
  EXPECT_EQ(platform::http::percentDecoded("a+b%20c%00"), std::string("a+b c\0", 6));
}

TEST(PercentEncoding, PathsKeepWhatAPathMayCarryAndDecodeBack) {
  // The percent sign in the input is data and becomes %25 itself; the two bytes above 127 are
  // encoded one by one.
  EXPECT_EQ(platform::http::percentEncodedPath("/a b/c%d?e#f\xC3\xA9"),
            "/a%20b/c%25d%3Fe%23f%C3%A9");
  const std::string kept = "/AZaz09-._~!$&'()*+,;=:@";
  EXPECT_EQ(platform::http::percentEncodedPath(kept), kept);
  // Holds all 256 byte values, so the round trip covers NUL, the percent sign and the bytes above
  // 127.
  std::string every;
  for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
  EXPECT_EQ(platform::http::percentDecoded(platform::http::percentEncodedPath(every)), every);
}

TEST(ContentRange, StrictFormOnly) {
  struct Case {
    const char* text;
    bool parses;
    // The defaults let a refused row give just its text and false.
    std::uint64_t first = 0, last = 0;
    std::optional<std::uint64_t> total = std::nullopt;
  };
  // The largest accepted row has the highest 64-bit number as its total and one less as its last
  // byte; a total one higher no longer fits and is refused. "5-5" is a range of one byte.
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
