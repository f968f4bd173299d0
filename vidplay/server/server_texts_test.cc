// The text routines of the server: header lookup, error statuses, playlists, ranges, tokens.
#include <gtest/gtest.h>

#include "vidplay/server/server_internal.h"

namespace vidplay {
namespace {

// Checks the server's text routines against small tables and literal texts, without setting up a
// server, a connection or a folder. Table rows are run in a loop that prints the failing input, so
// a new case usually needs just a new row. The head reader carries state between calls, a buffer
// and a search position, which the test has to reset together. The relay playlist tests share a
// fixture whose alias maker spells out the kind and the resolved URL, so one expected text shows
// both decisions.
TEST(RequestHeaderValue, MatchesNamesWithoutCaseAndSkipsTheRequestLine) {
  // "Rangeless" stands before "RANGE" on purpose of the lookup: matching by prefix would return
  // "no" for Range instead of "bytes=5-".
  const auto head = platform::http::RequestHead::parse(
      "range: bytes=1-2 HTTP/1.1\r\n"
      "X-One:  first  \r\n"
      "x-one: second\r\n"
      "Empty:\r\n"
      "Blank:   \r\n"
      "Rangeless: no\r\n"
      "RANGE:bytes=5-\r\n\r\n");
  ASSERT_TRUE(head);
  // A field with nothing but blanks after its colon gives nullopt, the same as a missing one, so
  // callers have a single case to handle.
  struct Case {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"x-ONE", "first"},     // first of two, blanks removed
      {"Range", "bytes=5-"},  // line 0 is never a header even when it looks like one
      {"Empty", std::nullopt},   {"Blank", std::nullopt},
      {"Missing", std::nullopt}, {"Rangeless", "no"},
  };
  for (const Case& c : cases) EXPECT_EQ(requestHeaderValue(c.name, *head), c.want) << c.name;
}

// Every status the server answers an error with keeps the text it has always sent.
TEST(SendError, StatusTextIsTheCodeAndItsReasonPhrase) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {400, "400 Bad Request"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {405, "405 Method Not Allowed"},
      {500, "500 Internal Server Error"},
      {502, "502 Bad Gateway"},
      {503, "503 Service Unavailable"},
      {504, "504 Gateway Timeout"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorStatusText(c.code), c.text) << c.code;
}

TEST(ParseRequestHead, RefusesWhatIsNotAGetOrHeadRequest) {
  // Runs of spaces between the words collapse, the method is upper-cased and the version may be
  // absent. A single word gives 400, while a well-formed request with another method gives 405.
  // The bytes FF FE cannot occur in UTF-8, and they refuse the text with 400 even though they
  // follow a complete head.
  struct Case {
    std::string head;
    int error;
    std::string method;
    std::string target;
  } cases[] = {
      {"GET  /a   HTTP/1.1\r\n\r\n", 0, "GET", "/a"},
      {"head /b\r\n\r\n", 0, "HEAD", "/b"},
      {"GET\r\n\r\n", 400, "", ""},
      {"POST /a HTTP/1.1\r\n\r\n", 405, "", ""},
      {"GET /a HTTP/1.1\r\n\r\n\xff\xfe", 400, "", ""},
  };
  for (const Case& c : cases) {
    ParsedRequest r = parseRequestHead(c.head);
    EXPECT_EQ(r.errorStatus, c.error) << c.head;
    // Method and target are compared for accepted heads only; the empty strings in the refused
    // rows promise nothing about those fields.
    if (c.error == 0) {
      EXPECT_EQ(r.method, c.method);
      EXPECT_EQ(r.target, c.target);
    }
  }
  // What follows the head becomes further lines that a lookup can find.
  ParsedRequest r = parseRequestHead("GET /a HTTP/1.1\r\n\r\nX-After: yes\r\n");
  EXPECT_EQ(requestHeaderValue("x-after", r.head), "yes");
}

TEST(HeadReader, AssemblesPiecesAndRefusesOverlongOrTruncatedHeads) {
  // One byte at a time.
  const std::string request = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
  std::string buffer;
  std::size_t searched = 0;
  for (std::size_t i = 0; i < request.size(); ++i) {
    // The request has 28 bytes, so indices 0 to 26 must ask for more and only index 27, the last
    // "\n" of the empty line, completes the head.
    HeadProgress p = appendHeadBytes(buffer, request.substr(i, 1), false, searched);
    EXPECT_EQ(p, i + 1 == request.size() ? HeadProgress::complete : HeadProgress::needMore) << i;
  }
  // 65535 bytes without the marker are read further; 65536 are refused.
  buffer.clear();
  // The search position describes the bytes now in the buffer, so it returns to 0 whenever the
  // buffer is cleared; a stale value could start the next search beyond a marker.
  searched = 0;
  EXPECT_EQ(appendHeadBytes(buffer, std::string(65535, 'a'), false, searched),
            HeadProgress::needMore);
  EXPECT_EQ(appendHeadBytes(buffer, "a", false, searched), HeadProgress::tooLarge);
  buffer.clear();
  searched = 0;
  // The request line is whole but the empty line is missing. As the peer has finished, no later
  // read can supply it, so the result is truncated and not needMore.
  EXPECT_EQ(appendHeadBytes(buffer, "GET / HTTP/1.1\r\n", true, searched), HeadProgress::truncated);
  // A marker split over two reads is found.
  buffer.clear();
  searched = 0;
  EXPECT_EQ(appendHeadBytes(buffer, "GET / HTTP/1.1\r\n\r", false, searched),
            HeadProgress::needMore);
  // The marker starts at offset 14 and three of its four bytes were searched in the previous call.
  // The search must therefore resume at least three bytes before the old end, or the split marker
  // would be missed.
  EXPECT_EQ(appendHeadBytes(buffer, "\n", false, searched), HeadProgress::complete);
}

// Closing skips reading what the peer left unread only when the head is all it sends.
TEST(RequestHead, AllThePeerSendsIsAHeadWithNothingAfterIt) {
  // The text must end exactly at its first empty line; two further bytes are enough for false.
  // Field names are compared whole and in any case, so "content-LENGTH" announces a body and
  // "X-Content-Length" does not. A wrong true matters because closing a TCP socket with unread
  // input can reset the connection and cost the player the end of its answer.
  const struct {
    const char* head;
    bool all;
  } cases[] = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET /a HTTP/1.1\r\n\r\n", true},
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\n", false},  // a second request
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n\r\n", false},
      {"GET /a HTTP/1.1\r\ncontent-LENGTH: 4\r\n\r\n", false},  // a body follows
      {"GET /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"GET /a HTTP/1.1\r\nX-Content-Length: 4\r\n\r\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(headIsAllThePeerSends(c.head), c.all) << c.head;
}

TEST(NormalizePlaylistText, UnifiesLineEndsAndCutsAfterEndList) {
  // A CRLF pair counts as one line end, not as a line end and a blank line. The end tag is
  // recognized in any case and with blanks around it, yet its line is kept as written while "b.ts"
  // after it is dropped. Each result ends in exactly one newline, which is why empty input gives
  // "\n".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"#EXTM3U\r\na.ts\rb.ts\n", "#EXTM3U\na.ts\nb.ts\n"},
      {"#EXTM3U\n  \t\na.ts\n\n\n", "#EXTM3U\n\na.ts\n"},  // blank lines emptied, tail trimmed
      {"#EXTM3U\na.ts\n #ext-x-endlist \nb.ts\n", "#EXTM3U\na.ts\n #ext-x-endlist \n"},
      {"", "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizePlaylistText(c.in), c.out) << c.in;
}

TEST(RewriteDirectoryPlaylist, AbsolutePathsInsideTheRootBecomeRelative) {
  const std::string root = "/data/dl";
  // The file URL is percent-decoded, so "init%20a.mp4" comes out with a space.
  // "/data/dl/../other/3.ts" begins with the root's text but resolves to /data/other/3.ts, outside
  // it, and stays as it is. Both URI attributes of one line are rewritten, whereas a value without
  // its closing quote is left alone.
  const std::string in =
      "#EXTM3U\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"/data/dl/v-plus/key\",IV=0x1\n"
      "#EXT-X-MAP:URI=\"file:///data/dl/v-plus/init%20a.mp4\"\n"
      "#EXTINF:1,\n"
      "/data/dl/v-plus/0.ts\n"
      "  file:///data/dl/v-plus/1.ts  \n"
      "/data/other/2.ts\n"
      "/data/dl/../other/3.ts\n"
      "4.ts\n"
      "http://example.com/5.ts\n"
      "#X:URI=\"/data/dl/a\",B=1,URI=\"/data/dl/b\"\n"
      "#X:URI=\"/data/dl/unclosed";
  const std::string want =
      "#EXTM3U\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"v-plus/key\",IV=0x1\n"
      "#EXT-X-MAP:URI=\"v-plus/init a.mp4\"\n"
      "#EXTINF:1,\n"
      "v-plus/0.ts\n"
      "v-plus/1.ts\n"
      "/data/other/2.ts\n"
      "/data/dl/../other/3.ts\n"
      "4.ts\n"
      "http://example.com/5.ts\n"
      "#X:URI=\"a\",B=1,URI=\"b\"\n"
      "#X:URI=\"/data/dl/unclosed";
  EXPECT_EQ(rewriteDirectoryPlaylist(in, root), want);
  // A trailing "/" on the root must not change the result.
  EXPECT_EQ(rewriteDirectoryPlaylist(in, root + "/"), want);
  // A playlist at /data/dl/v lies in the root folder itself, so its references are the same as
  // with no playlist path given.
  EXPECT_EQ(rewriteDirectoryPlaylist(in, root, root + "/v"), want);
}

TEST(DirectoryPlaylist, NestedPlaylistsNameFilesFromTheRoot) {
  // A local master at the root and the media playlist it names, one folder down: both name the
  // same files.
  const std::string root = "/data/dl";
  EXPECT_EQ(
      rewriteDirectoryPlaylist("#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,URI=\"/data/dl/v-plus/a.m3u8\"\n"
                               "#EXT-X-STREAM-INF:BANDWIDTH=1\n/data/dl/v-plus/main.m3u8\n",
                               root, root + "/v"),
      "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,URI=\"v-plus/a.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1\nv-plus/main.m3u8\n");
  // The playlist's own folder is v-plus, so that part disappears: a player resolves "0.m4s"
  // against the playlist's URL, and "v-plus/0.m4s" would lead it to v-plus/v-plus.
  EXPECT_EQ(rewriteDirectoryPlaylist("#EXTM3U\n#EXT-X-MAP:URI=\"/data/dl/v-plus/init-0.mp4\"\n"
                                     "#EXTINF:1,\n/data/dl/v-plus/0.m4s\n",
                                     root, root + "/v-plus/main.m3u8"),
            "#EXTM3U\n#EXT-X-MAP:URI=\"init-0.mp4\"\n#EXTINF:1,\n0.m4s\n");
  // References start from the folder v-plus, not from the playlist's name, so "media-0/" remains.
  // The file in w-plus needs one step up, giving "../w-plus/1.ts", and a file in the root becomes
  // "../2.ts".
  EXPECT_EQ(
      rewriteDirectoryPlaylist("#EXTM3U\n#EXTINF:1,\n/data/dl/v-plus/media-0/0.ts\n"
                               "#EXTINF:1,\n/data/dl/w-plus/1.ts\n#EXTINF:1,\n/data/dl/2.ts\n",
                               root, root + "/v-plus/media-0.m3u8"),
      "#EXTM3U\n#EXTINF:1,\nmedia-0/0.ts\n#EXTINF:1,\n../w-plus/1.ts\n#EXTINF:1,\n../2.ts\n");
}

TEST(ByteRange, TableOnAFiveHundredByteFile) {
  // Both ends are inclusive, so 100-199 has 199 - 100 + 1 = 100 bytes. An end before the start is
  // raised to the start (100-50 gives one byte), and an end past the file is lowered to 499 (100
  // to 499 gives 400). A start at or beyond the size selects the whole file, not partial.
  struct Case {
    std::optional<std::string> header;
    bool partial;
    std::int64_t first, last, length;
  } cases[] = {
      {"bytes=0-", true, 0, 499, 500},
      {"bytes=100-199", true, 100, 199, 100},
      {"bytes=100-50", true, 100, 100, 1},
      {"bytes=100-99999999", true, 100, 499, 400},
      {"BYTES=499-", true, 499, 499, 1},
      {"bytes=0-1,5-9", true, 0, 499, 500},  // a list is one range to the end
      {"bytes=-100", false, 0, 499, 500},    // suffix ranges are not supported
      {"bytes=500-", false, 0, 499, 500},
      {"bytes=abc-", false, 0, 499, 500},
      {"items=0-1", false, 0, 499, 500},
      {std::nullopt, false, 0, 499, 500},
  };
  for (const Case& c : cases) {
    ByteRange r = byteRangeFor(c.header, 500);
    EXPECT_EQ(r.partial, c.partial) << c.header.value_or("none");
    EXPECT_EQ(r.first, c.first) << c.header.value_or("none");
    EXPECT_EQ(r.last, c.last) << c.header.value_or("none");
    EXPECT_EQ(r.length, c.length) << c.header.value_or("none");
  }
  // An empty file has no byte 0 to start from, so even "bytes=0-" gives a whole answer of length
  // 0.
  EXPECT_EQ(byteRangeFor(std::string("bytes=0-"), 0).length, 0);
  EXPECT_FALSE(byteRangeFor(std::string("bytes=0-"), 0).partial);
}

TEST(RemoteToken, RoundTripsEveryLengthAndRefusesOthers) {
  // The first three URLs have 10, 11 and 12 bytes, leaving remainders 1, 2 and 0 when divided by
  // 3, which covers each way an unpadded Base64 text can end. The fourth adds non-ASCII
  // characters, which must come back byte for byte.
  for (const std::string url :
       {"http://a/b", "http://a/bc", "http://a/bcd", "https://é.example/ü?x=1&y=~"}) {
    auto token = encodeRemoteToken(url);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(decodeRemoteToken(*token), url);
  }
  for (const char* refused : {"file:///etc/passwd", "ftp://a/b", "no scheme"}) {
    // Encoding accepts these texts; the refusal happens in decoding, so a well-formed token still
    // cannot name anything but an http or https URL here.
    EXPECT_EQ(decodeRemoteToken(*encodeRemoteToken(refused)), std::nullopt) << refused;
  }
  EXPECT_EQ(decodeRemoteToken("aHR0cDovL2E*Yg"), std::nullopt);  // outside the alphabet
  EXPECT_EQ(decodeRemoteToken("aHR0cDovL2E=Yg"), std::nullopt);
  // One Base64 character carries six bits, less than a byte, so a token of length 1 cannot stand
  // for any text.
  EXPECT_EQ(decodeRemoteToken("a"), std::nullopt);
  EXPECT_EQ(decodeRemoteToken(""), std::nullopt);
}

class RemotePlaylist : public ::testing::Test {
 protected:
  // Aliases written as "<kind>:<url>" so the expected texts stay readable.
  AliasMaker alias = [](const std::string& url,
                        RemoteResourceKind kind) -> std::optional<std::string> {
    // Indexed by the enum's value, so the order must follow RemoteResourceKind, from playlist at 0
    // to initSection at 4; a kind added or moved there needs the same change here.
    static const char* names[] = {"playlist", "segment", "fragment", "key", "init"};
    return std::string(names[static_cast<int>(kind)]) + ":" + url;
  };
};

TEST_F(RemotePlaylist, MasterVariantsBecomePlaylistAliasesResolvedAgainstTheBase) {
  // The stream tag marks the next line that is a URI, even with a comment and another tag between
  // them, so "v0/index.m3u8" is a playlist. The mark is then used up and "after.ts" is a segment.
  // Against the base /live/master.m3u8, "audio/a.m3u8" gains "/live/" while "/if.m3u8" starts from
  // the host's root.
  const std::string in =
      "#EXTM3U\n"
      "#EXT-X-VERSION:3\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"audio/a.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1\n"
      "# a comment\n"
      "#EXT-X-OTHER\n"
      "v0/index.m3u8\n"
      "after.ts\n"
      "#EXT-X-I-FRAME-STREAM-INF:URI=\"/if.m3u8\"";
  const std::string want =
      "#EXTM3U\n"
      "#EXT-X-VERSION:4\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"playlist:http://o/live/audio/a.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1\n"
      "# a comment\n"
      "#EXT-X-OTHER\n"
      "playlist:http://o/live/v0/index.m3u8\n"
      "segment:http://o/live/after.ts\n"
      "#EXT-X-I-FRAME-STREAM-INF:URI=\"playlist:http://o/if.m3u8\"";
  EXPECT_EQ(rewriteRemotePlaylist(in, "http://o/live/master.m3u8", alias), want);
}

TEST_F(RemotePlaylist, VersionLineOfMasterPlaylists) {
  // A master playlist is raised to version 4 at least: 2 becomes 4, and 6 stays. A missing version
  // line is added after "#EXTM3U", or at the very top when that tag is absent too. The stream tag
  // is what makes these texts masters.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"#EXTM3U\n#EXT-X-VERSION:2\n#EXT-X-STREAM-INF:B=1\nv",
       "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-STREAM-INF:B=1\nplaylist:http://o/v"},
      {"#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-STREAM-INF:B=1\nv",
       "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-STREAM-INF:B=1\nplaylist:http://o/v"},
      {"#EXTM3U\n#EXT-X-STREAM-INF:B=1\nv",
       "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-STREAM-INF:B=1\nplaylist:http://o/v"},
      {"#EXT-X-STREAM-INF:B=1\nv", "#EXT-X-VERSION:4\n#EXT-X-STREAM-INF:B=1\nplaylist:http://o/v"},
      // A media playlist keeps its version, whatever it says.
      {"#EXTM3U\n#EXT-X-VERSION:2\nseg.ts", "#EXTM3U\n#EXT-X-VERSION:2\nsegment:http://o/seg.ts"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rewriteRemotePlaylist(c.in, "http://o/m.m3u8", alias), c.want) << c.in;
}

TEST_F(RemotePlaylist, MediaPlaylistKindsFollowTheInitSection) {
  // The map tag turns the later "s0.m4s" into a fragment; without one, as in the next check, a
  // media file is a plain segment.
  EXPECT_EQ(rewriteRemotePlaylist(
                "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:1,\ns0.m4s\n#EXT-X-ENDLIST",
                "https://o/a/b.m3u8", alias),
            "#EXTM3U\n#EXT-X-MAP:URI=\"init:https://o/a/init.mp4\"\n#EXTINF:1,\nfragment:https://o/"
            "a/s0.m4s\n#EXT-X-ENDLIST");
  EXPECT_EQ(
      rewriteRemotePlaylist(
          "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"../k.key\"\n#EXT-X-KEY:METHOD=NONE\n"
          "http://cdn/s0.ts",
          "https://o/a/b.m3u8", alias),
      "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key:https://o/k.key\"\n#EXT-X-KEY:METHOD=NONE\n"
      "segment:http://cdn/s0.ts");
}

TEST(RemoteRoutes, PathsDecodeToKindAndToken) {
  // The letter alone picks the kind, and the extension is cut from the token but not required, as
  // "/s/abc" shows. The token is returned undecoded.
  struct Case {
    const char* path;
    std::optional<RemoteResourceKind> kind;
    const char* token;
  } cases[] = {
      {"/p/abc.m3u8", RemoteResourceKind::playlist, "abc"},
      {"/s/abc.ts", RemoteResourceKind::segment, "abc"},
      {"/f/abc.m4s", RemoteResourceKind::fragmentSegment, "abc"},
      {"/k/abc", RemoteResourceKind::key, "abc"},
      {"/i/abc.mp4", RemoteResourceKind::initSection, "abc"},
      {"/s/abc", RemoteResourceKind::segment, "abc"},
      {"/x/abc", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto r = routeRemotePath(c.path);
    ASSERT_EQ(r.has_value(), c.kind.has_value()) << c.path;
    if (r) {
      EXPECT_EQ(r->first, *c.kind) << c.path;
      EXPECT_EQ(r->second, c.token) << c.path;
    }
  }
}

TEST(Paths, StandardizingAndFileURLs) {
  // "." and the empty component vanish, ".." removes "b", and the trailing slash goes.
  EXPECT_EQ(standardizePath("/a/./b/../c//d/"), "/a/c/d");
  EXPECT_EQ(standardizePath("/../x"), "/x");
  // Decoding comes with standardizing: "a%20b" is a single component, which ".." then removes.
  EXPECT_EQ(standardizedFilePath("file:///tmp/a%20b/../c"), "/tmp/c");
  EXPECT_EQ(standardizedFilePath("file://localhost/tmp"), "/tmp");
  // Only an empty host or localhost names a file on this machine.
  EXPECT_EQ(standardizedFilePath("file://elsewhere/tmp"), std::nullopt);
  // A decoded NUL would end the path early in C file calls, so the URL is refused.
  EXPECT_EQ(standardizedFilePath("file:///tmp/%00"), std::nullopt);
}

}  // namespace
}  // namespace vidplay
