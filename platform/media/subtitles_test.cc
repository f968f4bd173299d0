// The subtitle rules: which rendition is shown, the segments of its playlist, WebVTT cues and
// their times, and the text showing at a time.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/media/subtitles.h"

using namespace platform;

namespace {

const char kRenditionHead[] = "#EXTM3U\n#EXT-X-VERSION:3\n";

// Each case puts its media lines before a single variant, which names group "s" or no group at
// all. The quoted-comma case holds DEFAULT=NO inside a name ahead of the real DEFAULT=YES, so
// splitting the list at every comma would give the wrong answer.
TEST(Subtitles, TheRenditionShownIsTheDefaultElseTheForcedOne) {
  struct Case {
    const char* what;
    std::string media;
    std::string variant;
    std::optional<std::string> want;
  } cases[] = {
      {"default of the variant's group",
       "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"fr\",DEFAULT=NO,URI=\"fr.m3u8\"\n"
       "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"en\",DEFAULT=YES,URI=\"en.m3u8\"\n",
       "SUBTITLES=\"s\"", "en.m3u8"},
      {"forced when none is default",
       "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"a\",URI=\"a.m3u8\"\n"
       "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"b\",FORCED=YES,URI=\"b.m3u8\"\n",
       "SUBTITLES=\"s\"", "b.m3u8"},
      {"default wins over an earlier forced one",
       "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"a\",FORCED=YES,URI=\"a.m3u8\"\n"
       "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"b\",DEFAULT=YES,URI=\"b.m3u8\"\n",
       "SUBTITLES=\"s\"", "b.m3u8"},
      {"none marked",
       "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"a\",DEFAULT=NO,AUTOSELECT=YES,"
       "URI=\"a.m3u8\"\n",
       "SUBTITLES=\"s\"", std::nullopt},
      {"another group's default",
       "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"t\",NAME=\"a\",DEFAULT=YES,URI=\"a.m3u8\"\n",
       "SUBTITLES=\"s\"", std::nullopt},
      {"no group named: any default",
       "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"t\",NAME=\"a\",DEFAULT=YES,URI=\"a.m3u8\"\n", "",
       "a.m3u8"},
      {"audio is no subtitles",
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"s\",NAME=\"a\",DEFAULT=YES,URI=\"a.m3u8\"\n",
       "SUBTITLES=\"s\"", std::nullopt},
      {"closed captions have no URI",
       "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"a\",DEFAULT=YES\n", "SUBTITLES=\"s\"",
       std::nullopt},
      {"a comma inside a quoted name",
       "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"a, DEFAULT=NO\",DEFAULT=YES,"
       "URI=\"a.m3u8\"\n",
       "SUBTITLES=\"s\"", "a.m3u8"},
  };
  for (const auto& c : cases) {
    // The variant line ends in CRLF and the others in LF, so each case also covers mixed line
    // ends.
    const std::string master = std::string(kRenditionHead) + c.media +
                               "#EXT-X-STREAM-INF:BANDWIDTH=1000" +
                               (c.variant.empty() ? "" : "," + c.variant) + "\r\nv.m3u8\n";
    EXPECT_EQ(chooseSubtitlesRendition(master), c.want) << c.what;
  }
  // A media playlist has no renditions.
  EXPECT_EQ(chooseSubtitlesRendition("#EXTM3U\n#EXTINF:1,\na.ts\n"), std::nullopt);
}

// Covers CRLF and LF line ends in one playlist, a blank line between entries, and white space
// around a URI, which is trimmed while the path itself stays as written.
TEST(Subtitles, SegmentsOfARenditionPlaylist) {
  EXPECT_EQ(playlistSegmentURIs("#EXTM3U\r\n#EXTINF:2,\r\nt0.vtt\r\n\r\n#EXTINF:2,\n  "
                                "/abs/t1.vtt \n#EXT-X-ENDLIST\n"),
            (std::vector<std::string>{"t0.vtt", "/abs/t1.vtt"}));
}

TEST(Subtitles, WebVttCuesTimesAndText) {
  // One text with many forms at once: a byte order mark, a title after the signature, LOCAL ahead
  // of MPEGTS, comment and style blocks, a cue with an identifier and settings, times with and
  // without hours, and three blocks that must give no cue.
  const WebVttSegment s = parseWebVtt(
      "\xEF\xBB\xBFWEBVTT - a title\r\nX-TIMESTAMP-MAP=LOCAL:00:00:01.000,MPEGTS:270000\r\n\r\n"
      "NOTE a comment\nwith two lines\n\n"
      "STYLE\n::cue { color: red }\n\n"
      "intro\n00:00:01.500 --> 00:00:03.000 align:start line:0\n<v Anna>Hello &amp; <b>welcome</b>"
      "\nsecond line\n\n"
      "01:02:03.004 --> 01:02:04.000\nlate\n\n"
      "00:05.000 --> 00:06.000\nshort form\n\n"
      "00:00:09.000 --> 00:00:08.000\nends before it starts\n\n"
      "00:00:10.000 -> 00:00:11.000\nbad arrow\n\n"
      "00:00:12.000 --> 00:00:13.000\n");  // no text
  // The ASSERT forms stop the test here, before an empty optional or a missing cue would be
  // accessed below.
  ASSERT_TRUE(s.mapOffset.has_value());
  EXPECT_DOUBLE_EQ(*s.mapOffset, 2.0);  // 270000 / 90000 - 1
  // Left over are the cue after "intro", the late one and the short form. Reversed times fail the
  // end > start check, the single-dash arrow is no timing line, and the last cue has no text.
  ASSERT_EQ(s.cues.size(), 3u);
  EXPECT_DOUBLE_EQ(s.cues[0].start, 1.5);
  EXPECT_DOUBLE_EQ(s.cues[0].end, 3.0);
  EXPECT_EQ(s.cues[0].text, "Hello & welcome\nsecond line");
  // 1 h + 2 min + 3.004 s = 3600 + 120 + 3.004.
  EXPECT_DOUBLE_EQ(s.cues[1].start, 3723.004);
  EXPECT_EQ(s.cues[2].text, "short form");
  // Not WebVTT at all, or a header that only begins like one.
  EXPECT_TRUE(parseWebVtt("1\n00:00:01,000 --> 00:00:02,000\nsrt\n").cues.empty());
  // The seventh character must be white space or a line end; the X makes the whole text foreign,
  // although its cue is well formed.
  EXPECT_TRUE(parseWebVtt("WEBVTTX\n\n00:01.000 --> 00:02.000\nx\n").cues.empty());
  // A header without a map must leave the offset empty, not 0, because addSegment takes its base
  // from the first offset present. The text also ends without a line break.
  EXPECT_FALSE(parseWebVtt("WEBVTT\n\n00:01.000 --> 00:02.000\nx").mapOffset.has_value());
}

// A cue's markup keeps its bold, italic and underline spans, well nested, and escapes every
// other character: what a cue says can never become markup of its own.
TEST(Subtitles, CueMarkupKeepsItsStylesAndEscapesEverythingElse) {
  struct Case {
    const char* what;
    const char* cue;
    const char* markup;
  } cases[] = {
      {"plain", "hello", "hello"},
      {"styles", "<b>bold</b> <i>it</i> <u>under</u>", "<b>bold</b> <i>it</i> <u>under</u>"},
      {"classes and voices drop their tags", "<v Anna>Hi <c.loud>there</c></v>", "Hi there"},
      {"a class on a style", "<b.red>x</b>", "<b>x</b>"},
      {"timestamps, ruby and language",
       "a<00:00:01.000>b <ruby>c<rt>d</rt></ruby><lang en>e</lang>", "ab cde"},
      {"references decoded, then escaped", "&lt;b&gt; &amp; &quot;", "&lt;b&gt; &amp; &quot;"},
      {"bare characters escaped", "1 & 2 > 0 ' \"", "1 &amp; 2 &gt; 0 &apos; &quot;"},
      {"Pango's own tags are no WebVTT tags", "<span foreground=\"red\">x</span><big>y</big>",
       "xy"},
      {"markup smuggled in a reference", "&lt;span size=\"99999\"&gt;",
       "&lt;span size=&quot;99999&quot;&gt;"},
      {"unclosed spans are closed", "<b><i>x", "<b><i>x</i></b>"},
      {"a span closed out of order closes the inner one", "<b><i>x</b>y</i>",
       "<b><i>x</i></b><i>y</i>"},
      {"a stray close", "x</b>y", "xy"},
      {"an unterminated tag ends the text", "x<b", "x"},
      {"two lines", "<i>one\ntwo</i>", "<i>one\ntwo</i>"},
  };
  for (const auto& c : cases) {
    // The cue text sits in a cue from 1 to 2 seconds, so the lookup at 1.5 below falls inside it.
    const WebVttSegment s =
        parseWebVtt(std::string("WEBVTT\n\n00:01.000 --> 00:02.000\n") + c.cue + "\n");
    ASSERT_EQ(s.cues.size(), 1u) << c.what;
    EXPECT_EQ(s.cues[0].markup, c.markup) << c.what;
    // A fresh track for each case, since cues left from earlier ones would show at the same time.
    // Without a map the times are not shifted, and the lookup must return the markup unchanged.
    SubtitleTrack track;
    track.addSegment(s);
    EXPECT_EQ(track.markupAt(1.5), c.markup) << c.what;
  }
}

TEST(Subtitles, ALivePlaylistIsReadAgainAfterItsTargetDuration) {
  EXPECT_EQ(livePlaylistReload("#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\na.vtt\n"), 4.0);
  EXPECT_EQ(livePlaylistReload("#EXTM3U\n#EXTINF:4,\na.vtt\n"), 6.0);
  // A day-long target duration is cut to the 60 second limit.
  EXPECT_EQ(livePlaylistReload("#EXTM3U\n#EXT-X-TARGETDURATION:86400\n"), 60.0);
  // The end marker wins although a valid target duration comes before it.
  EXPECT_EQ(livePlaylistReload("#EXTM3U\n#EXT-X-TARGETDURATION:4\na.vtt\n#EXT-X-ENDLIST\n"),
            std::nullopt);
  // The VOD type alone marks a playlist as complete, without an end marker.
  EXPECT_EQ(livePlaylistReload("#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\na.vtt\n"), std::nullopt);
}

TEST(Subtitles, TheTrackShowsTheCuesOfEachMomentOnTheStreamsTimeline) {
  // Two segments with the same map (the usual case): their cue times as written. A third whose
  // map is 10 s later: its cues move by 10 s. A cue repeated by the next segment counts once.
  const auto segment = [](const std::string& map, const std::string& cues) {
    // LOCAL is zero, so a segment's offset is simply its MPEGTS value / 90000.
    return parseWebVtt("WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:" + map + ",LOCAL:00:00:00.000\n\n" + cues);
  };
  SubtitleTrack track;
  // This first map, 126000 / 90000 = 1.4 s, becomes the base, so these cues keep their written
  // times.
  track.addSegment(segment("126000",
                           "00:00.000 --> 00:01.500\nfirst\n\n"
                           "00:01.000 --> 00:04.000\nlong\n"));
  track.addSegment(segment("126000",
                           "00:01.000 --> 00:04.000\nlong\n\n"
                           "00:02.000 --> 00:03.500\nsecond\n"));
  // 1026000 / 90000 = 11.4 s, and 11.4 - 1.4 places the cue at 10 to 11 s.
  track.addSegment(segment("1026000", "00:00.000 --> 00:01.000\nshifted\n"));
  // Five cues were added, and the second "long" matches the first in start, end and text, which
  // leaves four.
  EXPECT_EQ(track.cueCount(), 4u);
  // The times probe the edges: a cue shows at its start (0) but no longer at its end (1.5, 4.0 and
  // 11), and overlapping cues are joined in order of start (1.2 and 2.5).
  struct Case {
    double at;
    const char* want;
  } cases[] = {
      {-1, ""},      {0, "first"}, {1.2, "first\nlong"}, {1.5, "long"}, {2.5, "long\nsecond"},
      {3.9, "long"}, {4.0, ""},    {10.5, "shifted"},    {11, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(track.textAt(c.at), c.want) << c.at;
}

}  // namespace
