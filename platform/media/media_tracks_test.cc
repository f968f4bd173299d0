// The tracks a master playlist offers and the default audio among them.
#include "platform/media/media_tracks.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace platform {
namespace {

// The first variant names the groups "aac" and "subs". The "ac3" rendition is named only by the
// second variant, so it must be left out, as must the closed captions. One line ends in \r\n to
// cover both line endings.
const char kMaster[] =
    "#EXTM3U\n"
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"English\",LANGUAGE=\"en\",DEFAULT=YES,"
    "AUTOSELECT=YES,URI=\"en.m3u8\"\n"
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"Fran, "
    "cais\",LANGUAGE=\"fr-CA\",URI=\"fr.m3u8\"\r\n"
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"ac3\",NAME=\"English "
    "5.1\",LANGUAGE=\"en\",URI=\"e3.m3u8\"\n"
    "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"Deutsch\",LANGUAGE=\"de\",FORCED=YES,"
    "URI=\"de.m3u8\"\n"
    "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"No URI\",LANGUAGE=\"it\"\n"
    "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",NAME=\"CC\",INSTREAM-ID=\"CC1\"\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=1000,AUDIO=\"aac\",SUBTITLES=\"subs\"\n"
    "v1.m3u8\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=2000,AUDIO=\"ac3\"\n"
    "v2.m3u8\n";

TEST(MediaTracks, AMasterOffersTheRenditionsOfItsFirstVariantsGroups) {
  const HlsMasterTracks t = readMasterTracks(kMaster);
  ASSERT_EQ(t.audio.size(), 2u);
  EXPECT_EQ(t.audio[0].name, "English");
  EXPECT_TRUE(t.audio[0].isDefault);
  EXPECT_TRUE(t.audio[0].autoselect);
  EXPECT_EQ(t.audio[1].name, "Fran, cais");  // a quoted comma is no separator
  EXPECT_EQ(t.audio[1].language, "fr-CA");
  EXPECT_EQ(t.audio[1].uri, "fr.m3u8");
  ASSERT_EQ(t.subtitles.size(), 1u);  // one without a URI is none to show
  EXPECT_TRUE(t.subtitles[0].forced);
  // No variant names a group: every rendition of the type. A media playlist: none.
  EXPECT_EQ(readMasterTracks("#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"x\"\n"
                             "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"b\",URI=\"y\"\n")
                .audio.size(),
            2u);
  EXPECT_TRUE(readMasterTracks("#EXTM3U\n#EXTINF:1,\ns0.ts\n").audio.empty());
  EXPECT_TRUE(readMasterTracks("").subtitles.empty());
}

// Covers case folding, the wildcard, empty input on either side, and a prefix that ends inside a
// subtag ("en" against "eng"). A range longer than its tag fails too: "en-US" does not match "en".
TEST(MediaTracks, LanguageRangesMatchAsBasicFiltering) {
  struct Case {
    const char* range;
    const char* tag;
    bool matches;
  } cases[] = {
      {"en", "en", true}, {"en", "EN-us", true}, {"en-US", "en", false},   {"en", "eng", false},
      {"*", "de", true},  {"", "en", false},     {"de-CH", "de-ch", true}, {"fr", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(languageMatches(c.range, c.tag), c.matches) << c.range << " " << c.tag;
  }
}

TEST(MediaTracks, TheDefaultAudioIsMarkedElseAutoselectedForTheLanguageElseFirst) {
  auto rendition = [](const char* lang, bool isDefault, bool autoselect) {
    HlsRendition r;
    r.type = "AUDIO";
    r.language = lang;
    r.isDefault = isDefault;
    r.autoselect = autoselect;
    return r;
  };
  const std::vector<HlsRendition> marked = {rendition("en", false, true),
                                            rendition("fr", true, true)};
  // Index 1 is DEFAULT, which beats the AUTOSELECT match for "en" at index 0.
  EXPECT_EQ(defaultAudioRendition(marked, {"en"}), 1u);
  const std::vector<HlsRendition> unmarked = {
      rendition("en", false, true), rendition("de", false, false), rendition("de-AT", false, true)};
  EXPECT_EQ(defaultAudioRendition(unmarked, {"de"}), 2u);  // only AUTOSELECT ones are picked
  // No rendition is Italian, so the second wanted language decides and finds index 0.
  EXPECT_EQ(defaultAudioRendition(unmarked, {"it", "en"}), 0u);
  // Nothing matches here, so the same index 0 comes from the fallback to the first.
  EXPECT_EQ(defaultAudioRendition(unmarked, {"it"}), 0u);
  EXPECT_EQ(defaultAudioRendition({}, {"en"}), std::nullopt);
}

// Sets all four variables that are read, so the machine's own locale does not affect the result.
// They are unset at the end because the whole process shares the environment.
TEST(MediaTracks, TheApplicationsLanguagesComeFromTheLocale) {
  ::setenv("LANGUAGE", "pt_BR:pt", 1);
  ::setenv("LC_ALL", "", 1);
  ::setenv("LC_MESSAGES", "C", 1);
  ::setenv("LANG", "de_CH.UTF-8", 1);
  // The empty LC_ALL and the "C" of LC_MESSAGES add nothing, so LANG follows directly after the
  // two LANGUAGE entries.
  EXPECT_EQ(applicationLanguages(), (std::vector<std::string>{"pt-BR", "pt", "de-CH"}));
  ::unsetenv("LANGUAGE");
  ::setenv("LANG", "POSIX", 1);
  // LC_ALL is still empty and LC_MESSAGES still "C", so with LANGUAGE gone no variable names a
  // language.
  EXPECT_TRUE(applicationLanguages().empty());
  ::unsetenv("LC_MESSAGES");
  ::unsetenv("LC_ALL");
  ::unsetenv("LANG");
}

}  // namespace
}  // namespace platform
