/*
 * Checks the list form of download events, the rounding, the two progress gates and the text of
 * task ids. The cases call the factories and plain functions directly, with no engine or
 * downloader, and compare the results mostly with literal values.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <string>

#include "hlsget/front/download_event.h"
#include "hlsget/front/task_record.h"

namespace hlsget {
namespace {

TEST(DownloadEvent, ListShapeAndPausedFlag) {
  EXPECT_EQ(DownloadEvent::paused("a.plus", 40, 1234).toValue(),
            FlutterValue(FlutterList{"a.plus", 6, 40, 1234, 1}));
  EXPECT_EQ(DownloadEvent::failed("x", -1).toValue(), FlutterValue(FlutterList{"x", 4, -1, -1, 0}));
  EXPECT_EQ(DownloadEvent::canceled("x").toValue(), FlutterValue(FlutterList{"x", 5, -1, 0, 0}));
  // Byte counts beyond 32 bits stay whole.
  FlutterValue big = DownloadEvent::complete("x", 5'000'000'000).toValue();
  // Element 3 is the byte count. It is above INT32_MAX (2,147,483,647), so the expected value is
  // spelled as an int64, while the progress in element 2 still fits an int32.
  EXPECT_EQ((*big.asList())[3], FlutterValue::int64(5'000'000'000));
  EXPECT_EQ((*big.asList())[2], FlutterValue(100));
}

TEST(DownloadEvent, RoundsHalvesAwayFromZero) {
  EXPECT_EQ(roundHalfAway(0.4), 0);
  EXPECT_EQ(roundHalfAway(0.5), 1);
  EXPECT_EQ(roundHalfAway(99.5), 100);
  // The input is 0.4 here and 99.6 on the next line, so a task can show 100 percent shortly before
  // its last byte.
  EXPECT_EQ(roundHalfAway(0.004 * 100), 0);
  EXPECT_EQ(roundHalfAway(0.996 * 100), 100);
}

// One step from the last reported value to a candidate, with the answer expected of each gate.
struct GateCase {
  std::int64_t last, p;
  bool plus, normal;
};

TEST(DownloadEvent, ProgressGates) {
  const GateCase cases[] = {
      {0, 0, false, false},      // nothing new
      {0, 1, true, true},        // the first value above 0 is always reported
      {40, 39, false, false},    // never falls
      {40, 40, false, false},    // no repeats
      {40, 41, true, false},     // single files need more than 5 points
      {10, 15, true, false},     //
      {10, 16, true, true},      //
      {97, 100, true, true},     // 100 always, once
      {100, 100, false, false},  //
  };
  for (const GateCase& c : cases) {
    // The streamed pair names the failing row, which the line number alone would not.
    EXPECT_EQ(plusProgressIsReported(c.last, c.p), c.plus) << c.last << " -> " << c.p;
    EXPECT_EQ(normalProgressIsReported(c.last, c.p), c.normal) << c.last << " -> " << c.p;
  }
}

TEST(TaskRecord, PlusTaskIdsCarryTheTimeInPlainDecimal) {
  EXPECT_EQ(makePlusTaskId("movie", 1703259512.0), "movie1703259512.0.plus");
  EXPECT_EQ(makePlusTaskId("movie", 1703259512.25), "movie1703259512.25.plus");
  EXPECT_EQ(plainSecondsText(12.0), "12.0");
  EXPECT_EQ(plainSecondsText(0.1), "0.1");
  // The fewest digits that read back as the same value.
  double now = secondsSince1970();
  std::string text = plainSecondsText(now);
  EXPECT_EQ(text.find('e'), std::string::npos);
  double back = 0;
  std::from_chars(text.data(), text.data() + text.size(), back);
  // Exact equality, with no tolerance: a text cut short would read back as a different double.
  EXPECT_EQ(back, now);
}

}  // namespace
}  // namespace hlsget
