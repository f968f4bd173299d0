// The URL layer's plain values: reason phrases, the libcurl error table, header fields, URL
// helpers and the resume data format.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/net/http/http_headers.h"
#include "platform/net/url/host_admission.h"
#include "platform/net/url/resume.h"
#include "platform/net/url/resume_data.h"
#include "platform/net/url/uri_resolver.h"
#include "platform/net/url/url_error.h"
#include "platform/net/url/url_request.h"

namespace {

using namespace platform;

// A status without a phrase of its own takes the name of its hundred: 299 gives "Success", 499
// "Client Error" and 599 "Server Error". A number outside the known classes, such as 0, 999 or -1,
// gives "Unknown" rather than failing.
TEST(ReasonPhrase, StandardPhrasesAndClassFallbacks) {
  struct Case {
    int status;
    const char* phrase;
  } cases[] = {
      {200, "OK"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {304, "Not Modified"},
      {404, "Not Found"},
      {416, "Range Not Satisfiable"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {299, "Success"},
      {499, "Client Error"},
      {599, "Server Error"},
      {0, "Unknown"},
      {999, "Unknown"},
      {-1, "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(reasonPhrase(c.status), c.phrase) << c.status;
}

// Several curl results fold into one name, so the mapping cannot be reversed: five different reply
// failures all become badServerResponse, -1011. A TLS connect failure has no name of its own here
// and comes out as "unknown", -1.
TEST(UrlError, CurlResultsMapToNamesWithTheirUsualCodes) {
  struct Case {
    CURLcode curl;
    const char* name;
    int code;
  } cases[] = {
      {CURLE_URL_MALFORMAT, "badURL", -1000},
      {CURLE_UNSUPPORTED_PROTOCOL, "badURL", -1000},
      {CURLE_OPERATION_TIMEDOUT, "timedOut", -1001},
      {CURLE_COULDNT_CONNECT, "cannotConnectToHost", -1004},
      {CURLE_COULDNT_RESOLVE_HOST, "cannotConnectToHost", -1004},
      {CURLE_PARTIAL_FILE, "badServerResponse", -1011},
      {CURLE_RECV_ERROR, "badServerResponse", -1011},
      {CURLE_GOT_NOTHING, "badServerResponse", -1011},
      {CURLE_WEIRD_SERVER_REPLY, "badServerResponse", -1011},
      {CURLE_TOO_MANY_REDIRECTS, "badServerResponse", -1011},
      {CURLE_WRITE_ERROR, "cannotCreateFile", -3000},
      {CURLE_OUT_OF_MEMORY, "resourceUnavailable", -1008},
      {CURLE_SSL_CONNECT_ERROR, "unknown", -1},
  };
  for (const auto& c : cases) {
    auto e = urlErrorFromCurl(c.curl, "detail");
    EXPECT_EQ(e.name(), c.name) << c.curl;
    EXPECT_EQ(e.code, c.code) << c.curl;
    EXPECT_EQ(e.domain, kUrlErrorDomain);
    // The test looks for the caller's detail inside the message, so the words around it may
    // change, but the detail must not be dropped.
    EXPECT_NE(e.message.find("detail"), std::string::npos);
  }
  EXPECT_EQ(UrlError(UrlErrorCode::cancelled).code, -999);
  EXPECT_TRUE(UrlError(UrlErrorCode::cancelled).isCancelled());
  EXPECT_EQ(UrlError(UrlErrorCode::cancelled).message, "cancelled");
  // The number alone does not identify an error. This one keeps the timedOut code, -1001, but once
  // its domain is changed both name() and is() stop recognising it, since the same number may mean
  // something else in another domain.
  UrlError foreign(UrlErrorCode::timedOut);
  foreign.domain = "OtherDomain";
  EXPECT_EQ(foreign.name(), "unknown");
  EXPECT_FALSE(foreign.is(UrlErrorCode::timedOut));
  EXPECT_EQ(urlErrorName(12345), "unknown");
  // The codes that only the download engine sends.
  EXPECT_EQ(UrlError(UrlErrorCode::unsupportedURL).code, -1002);
  EXPECT_EQ(UrlError(UrlErrorCode::unsupportedURL).name(), "unsupportedURL");
  EXPECT_EQ(UrlError(UrlErrorCode::cannotDecodeContentData).code, -1016);
  EXPECT_EQ(UrlError(UrlErrorCode::cannotDecodeContentData).name(), "cannotDecodeContentData");
  // The errc value carries ENOENT in the generic category, and fileSystem keeps that number as the
  // code under the POSIX domain. A caller must therefore look at the domain before reading the
  // code as one of the UrlErrorCode values.
  const UrlError file =
      UrlError::fileSystem(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(file.domain, kPosixErrorDomain);
  EXPECT_EQ(file.code, ENOENT);
  EXPECT_FALSE(file.is(UrlErrorCode::unknown));
  // Two errors built separately from the same errno compare equal, because make_error_code yields
  // this same number and category.
  EXPECT_EQ(file, UrlError::fileSystem(std::error_code(ENOENT, std::generic_category())));
  EXPECT_FALSE(file == UrlError(UrlErrorCode::cannotCreateFile));
}

TEST(UrlText, MakeAndResolve) {
  // makeUrl refuses a space instead of encoding it. UriResolver::resolve differs: further down it
  // turns a space in a reference into %20.
  EXPECT_EQ(makeUrl("http://127.0.0.1:8080/a b"), std::nullopt);
  // The scheme comes back in lower case, while port, path and query keep their text.
  EXPECT_EQ(makeUrl("HTTP://h:8080/x?q=1"), "http://h:8080/x?q=1");
  // In turn: empty text, two schemes other than http and https, text with no scheme, and an
  // address with no host.
  for (const char* bad : {"", "ftp://h/x", "file:///etc/passwd", "/relative", "http://"})
    EXPECT_FALSE(makeUrl(bad)) << bad;
  struct Case {
    const char *base, *ref, *expected;
  } cases[] = {
      {"http://h:8080/a/b/index.m3u8", "seg1.ts", "http://h:8080/a/b/seg1.ts"},
      {"http://h:8080/a/b/index.m3u8", "/root/v.m3u8", "http://h:8080/root/v.m3u8"},
      {"http://h:8080/a/b/index.m3u8", "../c.ts", "http://h:8080/a/c.ts"},
      {"http://h:8080/a/b/index.m3u8", "https://o/x", "https://o/x"},
      {"http://h/a?x=1", "?y=2", "http://h/a?y=2"},
  };
  // A relative path replaces what follows the last slash of the base path, so seg1.ts takes the
  // place of index.m3u8 under /a/b/. A reference that is just a query keeps the whole path: "?y=2"
  // against /a?x=1 gives /a?y=2.
  for (const auto& c : cases) EXPECT_EQ(UriResolver::resolve(c.base, c.ref), c.expected) << c.ref;
  // A base that is no absolute address gives no result, even when the reference alone looks
  // harmless.
  EXPECT_FALSE(UriResolver::resolve("not a url", "x"));
  // A reference of another scheme is no address to load: it stays as written, for the caller to
  // tell apart (the parser and the relay load only http and https).
  EXPECT_EQ(UriResolver::resolve("http://h/", "ftp://h/x"), "ftp://h/x");
  EXPECT_FALSE(UriResolver::isHttpAddress(*UriResolver::resolve("http://h/", "ftp://h/x")));
  // Dot segments that leave "//" at the front of the merged path never move to another host.
  EXPECT_EQ(UriResolver::resolve("http://h:81/a/p.m3u8", "/.//evil.example/x.ts"),
            "http://h:81//evil.example/x.ts");
  // The one difference from the case above is the space in the file name. Since it needs encoding,
  // and the path begins with "//", the answer is a refusal instead of an address whose host could
  // be read as evil.example.
  EXPECT_EQ(UriResolver::resolve("http://h:81/a/p.m3u8", "/.//evil.example/x y.ts"), std::nullopt);
  // What needs encoding goes through the URL library; plain text does not, and both agree.
  EXPECT_EQ(UriResolver::resolve("http://h/a/p.m3u8", "b c.ts?x=1#f"), "http://h/a/b%20c.ts?x=1#f");
  // An empty query and an empty fragment are dropped along with their marks, so "b.ts?#" and
  // "b.ts" resolve to the same text.
  EXPECT_EQ(UriResolver::resolve("http://h/a/p.m3u8", "b.ts?#"), "http://h/a/b.ts");
}

// A key is the scheme, the host in lower case and a port that is written out even when the address
// leaves it to the default: 80 for http, 443 for https. Different spellings of one server thus
// share a key.
TEST(UrlText, HostKeysComeFromTheSameRuleAsAddresses) {
  struct Case {
    const char *url, *key;  // key null: not an address
  } cases[] = {
      {"http://h/x", "http://h:80"},
      {"HTTPS://Example.com/a?q", "https://example.com:443"},
      {"http://127.0.0.1:8080/seg1.ts", "http://127.0.0.1:8080"},
      {"http://[::1]:9/x", "http://[::1]:9"},
      {"ftp://h/x", nullptr},
      {"/relative", nullptr},
      {"http://", nullptr},
      {"", nullptr},
      {"http://127.0.0.1:8080/a b", nullptr},
  };
  for (const auto& c : cases) {
    auto key = platform::HostAdmission::hostKeyOf(c.url);
    // Both functions must accept and refuse the same texts. If they drifted apart, an address that
    // makeUrl accepts could be left without a host key.
    EXPECT_EQ(key.has_value(), makeUrl(c.url).has_value()) << c.url;
    if (c.key) {
      EXPECT_EQ(key, std::string(c.key)) << c.url;
    } else {
      EXPECT_FALSE(key) << c.url;
    }
  }
  // A NUL inside the text ends no address early.
  EXPECT_FALSE(platform::HostAdmission::hostKeyOf(std::string_view("http://h/\0x", 11)));
}

TEST(UriResolver, Rfc3986Examples) {
  // RFC 3986 section 5.4, against its base "http://a/b/c/d;p?q"; "g:h" keeps its own scheme.
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples (5.4.2).
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
  };
  for (const auto& [reference, expected] : cases) {
    EXPECT_EQ(UriResolver::resolve("http://a/b/c/d;p?q", reference), expected) << reference;
  }
}

TEST(UriResolver, WhatPlaylistsWrite) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"http://h:81/a/b/p.m3u8", "../../x.ts", "http://h:81/x.ts"},
      {"http://h:81/a/b/p.m3u8", "./../x.ts", "http://h:81/a/x.ts"},
      {"http://h:81/a/b/p.m3u8", "//o:82/x.ts", "http://o:82/x.ts"},
      {"https://h/a/p.m3u8", "//o/x.ts", "https://o/x.ts"},
      {"http://h:81/a/p.m3u8?t=1", "/r/x.ts?s=2", "http://h:81/r/x.ts?s=2"},
      {"http://h/a/p.m3u8", "httpseg.ts", "http://h/a/httpseg.ts"},
      {"http://h/a/p.m3u8", "HTTP://O/x.ts", "http://O/x.ts"},
      {"http://h/a/p.m3u8?token=x/y", "a.ts", "http://h/a/a.ts"},
      {"http://h/a/p.m3u8", "seg 1.ts", "http://h/a/seg%201.ts"},
      {"http://h/a/p.m3u8", "skd://key-id", "skd://key-id"},
      {"http://h/a/p.m3u8?x", "#t=1", "http://h/a/p.m3u8?x#t=1"},
      {"http://h/a/p.m3u8", "#a b\x04", "http://h/a/p.m3u8#a%20b%04"},
  };
  // Fragments are encoded too: in the last row the space becomes %20 and the control byte 4
  // becomes %04.
  for (const auto& [base, reference, expected] : cases) {
    EXPECT_EQ(UriResolver::resolve(base, reference), expected) << base << " + " << reference;
  }
  EXPECT_FALSE(UriResolver::resolve("not an address", "a.ts"));
  // The scheme is compared without regard to case, so text that has not been through makeUrl can
  // be asked about directly.
  EXPECT_TRUE(UriResolver::isHttpAddress("HTTPS://h/x"));
  EXPECT_FALSE(UriResolver::isHttpAddress("skd://h/x"));
}

// pathOf takes schemes that makeUrl refuses, such as file, rtsp and data. It cuts off query and
// fragment, leaves an existing %20 as it is, encodes a bare space and keeps the case of the path.
// An address without a path yields "/", and port 99999 is refused because ports end at 65535.
TEST(UriResolver, PathsOfAbsoluteAddresses) {
  struct Case {
    const char* text;
    const char* path;  // null: no absolute address
  } cases[] = {
      {"https://cdn.test/v/index.m3u8?x=1#f", "/v/index.m3u8"},
      {"HTTP://H:81/a%20b.MP4", "/a%20b.MP4"},
      {"http://h/a b.mp4", "/a%20b.mp4"},
      {"http://h", "/"},
      {"file:///tmp/clip.mkv", "/tmp/clip.mkv"},
      {"rtsp://cam.local:554/live.sdp?x", "/live.sdp"},
      {"data:video/mp4,x", "video/mp4,x"},
      {"http:clip.mp4", nullptr},  // no host: the URL layer loads no such address
      {"http://h:99999/x", nullptr},
      {"relative/clip.mp4", nullptr},
      {"not a url", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto path = UriResolver::pathOf(c.text);
    if (c.path) {
      EXPECT_EQ(path, std::string(c.path)) << c.text;
    } else {
      EXPECT_FALSE(path) << c.text;
    }
  }
  EXPECT_FALSE(UriResolver::pathOf(std::string_view("http://h/a\0.mp4", 15)));
}

// A fully filled record that the tests below share. The ResumeAnswer test repeats its offset,
// 1234, and its etag as literals, so a change to either value here must be made there too.
ResumeData sample() {
  ResumeData r;
  r.url = "http://127.0.0.1:8080/file.bin";
  r.headers = {{"Cookie", "a=1"}, {"X-Token", "t"}};
  r.timeoutInterval = 30;
  r.bytesReceived = 1234;
  r.bytesExpected = 99999;
  r.partialFile = "/tmp/vidnative-url/dl-0123456789abcdef.part";
  // The quotes are part of the etag as the server sends it, and validator() hands them back
  // unchanged.
  r.etag = "\"abc\"";
  r.lastModified = "Tue, 01 Dec 2026 10:00:00 GMT";
  return r;
}

TEST(ResumeDataFormat, RoundTripAndValidatorChoice) {
  auto r = sample();
  auto d = ResumeData::decode(r.encode());
  // This must be an ASSERT: the lines below dereference d, which is empty when decoding fails.
  ASSERT_TRUE(d);
  EXPECT_EQ(d->url, r.url);
  EXPECT_EQ(d->headers.fields(), r.headers.fields());
  EXPECT_EQ(d->timeoutInterval, 30);
  EXPECT_EQ(d->bytesReceived, 1234);
  EXPECT_EQ(d->bytesExpected, 99999);
  EXPECT_EQ(d->partialFile, r.partialFile);
  EXPECT_EQ(d->etag, r.etag);
  EXPECT_EQ(d->lastModified, r.lastModified);
  // The text is read as plain JSON here because a round trip alone would still pass if encode and
  // decode both changed the format name or version, and data saved earlier would then be refused.
  auto j = nlohmann::json::parse(r.encode());
  EXPECT_EQ(j["format"], "vidnative.url.resume");
  EXPECT_EQ(j["version"], 1);
  // The address policy is written only when there is one; data without it has none.
  EXPECT_FALSE(j.contains("addressPolicy"));
  EXPECT_EQ(d->addressPolicy, platform::AddressPolicy::any);
  // These two policies have a written form. The third, any, is expressed by leaving the key out.
  for (auto policy :
       {platform::AddressPolicy::publicOnceReached, platform::AddressPolicy::publicOnly}) {
    auto withPolicy = r;
    withPolicy.addressPolicy = policy;
    auto back = ResumeData::decode(withPolicy.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->addressPolicy, policy);
  }

  EXPECT_EQ(r.validator(), "\"abc\"");
  r.etag = "W/\"weak\"";  // a weak validator cannot guard a range
  // With a weak etag the choice falls to the modification date, and with that gone too the result
  // is empty text, which means there is nothing to guard a range with.
  EXPECT_EQ(r.validator(), r.lastModified);
  r.lastModified.clear();
  EXPECT_EQ(r.validator(), "");
}

// Each case edits data that decodes as it stands, so a refusal comes from the edit. Writing "any"
// as the address policy is refused too, although it names a real policy, because that one is
// stated by the key's absence.
TEST(ResumeDataFormat, RefusesWhatIsNotResumeData) {
  auto base = nlohmann::json::parse(sample().encode());
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
  } cases[] = {
      {"other format", [](auto& j) { j["format"] = "other"; }},
      {"other version", [](auto& j) { j["version"] = 2; }},
      {"version as text", [](auto& j) { j["version"] = "1"; }},
      {"POST", [](auto& j) { j["method"] = "POST"; }},
      {"ftp URL", [](auto& j) { j["requestURL"] = "ftp://h/x"; }},
      {"file URL", [](auto& j) { j["requestURL"] = "file:///etc/passwd"; }},
      {"negative count", [](auto& j) { j["bytesReceived"] = -1; }},
      {"expected below -1", [](auto& j) { j["bytesExpected"] = -2; }},
      {"fractional count", [](auto& j) { j["bytesReceived"] = 1.5; }},
      {"negative time-out", [](auto& j) { j["timeoutInterval"] = -1; }},
      {"missing etag", [](auto& j) { j.erase("etag"); }},
      {"unknown address policy", [](auto& j) { j["addressPolicy"] = "any"; }},
      {"address policy not text", [](auto& j) { j["addressPolicy"] = 1; }},
      {"missing headers", [](auto& j) { j.erase("requestHeaders"); }},
      {"header not a pair", [](auto& j) { j["requestHeaders"] = {{"A"}}; }},
      {"header name with colon",
       [](auto& j) {
         j["requestHeaders"] = {{"A:b", "c"}};
       }},
      {"header name empty",
       [](auto& j) {
         j["requestHeaders"] = {{"", "c"}};
       }},
      {"header value with CRLF",
       [](auto& j) {
         j["requestHeaders"] = {{"A", "b\r\nHost: evil"}};
       }},
      {"header value with NUL",
       [](auto& j) {
         j["requestHeaders"] = {{"A", std::string("b\0c", 3)}};
       }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from carrying over into the next.
    auto j = base;
    c.change(j);
    EXPECT_FALSE(ResumeData::decode(j.dump())) << c.name;
  }
  // Broken JSON, valid JSON that is no object, and an object with every field missing must all end
  // in an empty result.
  for (const char* text : {"", "null", "[]", "{", "\"text\"", "{}"})
    EXPECT_FALSE(ResumeData::decode(text)) << text;
  std::string huge = sample().encode();
  // Position 1 lies just after the opening brace, where JSON allows spaces. The text stays well
  // formed, so its length, over 1048576 characters, is the reason for the refusal.
  huge.insert(1, std::string((1 << 20) + 1, ' '));
  EXPECT_FALSE(ResumeData::decode(huge)) << "more than 1 MiB";
  // The unchanged base still decodes after the same parse and dump, which shows that the refusals
  // above do not come from rewriting the text.
  EXPECT_TRUE(ResumeData::decode(base.dump()));
}

// A 206 continues the partial file if its range starts at the saved offset and agrees with itself.
// In "1234-99998/99999" the last byte is 99998 because positions count from zero. "1234-10" ends
// before it starts, and "99998/500" runs past its own total, so both ask again. A 200 carries the
// whole body and replaces what was saved.
TEST(ResumeAnswer, OnlyAStrictRangeFromTheOffsetContinues) {
  const ResumeData from = sample();  // strong validator "abc"
  struct Case {
    int status;
    const char* contentRange;  // null: none
    ResumeAnswer answer;
    std::int64_t expected;
  } cases[] = {
      {206, "bytes 1234-99998/99999", ResumeAnswer::continues, 99999},
      {206, "BYTES 1234-99998/99999", ResumeAnswer::continues, 99999},
      {206, "bytes 1234-99998/*", ResumeAnswer::continues, -1},
      {206, "bytes 0-99998/99999", ResumeAnswer::askAgain, -1},
      // Ranges that do not hold together are no rest of the body.
      {206, "bytes 1234-10/99999", ResumeAnswer::askAgain, -1},
      {206, "bytes 1234-99998/500", ResumeAnswer::askAgain, -1},
      {206, "bytes 1234-x/99999", ResumeAnswer::askAgain, -1},
      {206, "bytes */99999", ResumeAnswer::askAgain, -1},
      {206, nullptr, ResumeAnswer::askAgain, -1},
      {200, nullptr, ResumeAnswer::replaces, -1},
  };
  for (const auto& c : cases) {
    HttpResponse r;
    r.statusCode = c.status;
    // The etag matches the saved one in every case, so the outcome depends on the status and the
    // range alone.
    r.headers.add("ETag", "\"abc\"");
    if (c.contentRange) r.headers.add("Content-Range", c.contentRange);
    const ResumeJudgement j = judgeResumeAnswer(r, 1234, from, false);
    EXPECT_EQ(j.answer, c.answer) << c.status << " " << (c.contentRange ? c.contentRange : "-");
    EXPECT_EQ(j.expected, c.expected) << (c.contentRange ? c.contentRange : "-");
  }
}

}  // namespace
