// The demo's summary from the lines it observed: events counted (booleans by value) and the
// download timed from enqueue to complete.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "host/road_demo.h"
#include "tests/support/temp_folder.h"

namespace {

using vidhost::Json;

Json playerEvent(std::int64_t player, const char* event, Json value) {
  return Json{{"event", vidhost::road::kPlayerEvents},
              {"value", {{"playerId", player}, {"event", event}, {"value", std::move(value)}}}};
}

// The five `args` are the task id, a status, the percentage, the byte count and 0. As the summary
// expected below shows, status 2 is counted as running and 3 as complete.
Json downloadEvent(int status, int percent, long long bytes) {
  return Json{{"invoke", vidhost::road::kDispatcherChannel},
              {"method", "downloadEvent"},
              {"args", Json::array({"t.plus", status, percent, bytes, 0})}};
}

TEST(RoadDemoSummary, CountsBooleanEventsByValueAndTimesTheDownloadInMilliseconds) {
  const testsupport::TempFolder dir("road-demo-test");
  vidhost::RoadDemo demo(dir.path(), false);
  // The reply to enqueue starts the clock that the complete event stops, so it has to be observed
  // before the download events.
  demo.observe(Json{{"reply", "enqueue"}, {"result", "t.plus"}});
  demo.observe(downloadEvent(2, 50, 500));
  demo.observe(downloadEvent(3, 100, 96666));
  const auto local = vidhost::road::kLocalPlayer;
  // The two position values differ but are no booleans, so they add up under one name, while
  // completed and playing split into a count for false and one for true.
  for (const Json& line :
       {playerEvent(local, "completed", false), playerEvent(local, "playing", true),
        playerEvent(local, "position", 250), playerEvent(local, "position", 500),
        playerEvent(local, "completed", false), playerEvent(local, "playing", false),
        playerEvent(local, "completed", true)})
    demo.observe(line);

  std::ostringstream captured;
  // `finish` writes the summary to std::cerr. The old buffer goes back before any check runs,
  // since `captured` is a local and std::cerr outlives it.
  auto* old = std::cerr.rdbuf(captured.rdbuf());
  demo.finish(0, {});
  std::cerr.rdbuf(old);
  const std::string summary = captured.str();

  EXPECT_NE(summary.find("completed false 2, completed true 1, playing false 1, playing true 1, "
                         "position 2"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("download: complete 1, running 1"), std::string::npos) << summary;
  // "94.4 KB in N ms from enqueue to complete", N a number of milliseconds.
  const std::string before = "94.4 KB in ", after = " ms from enqueue to complete";
  const auto start = summary.find(before), end = summary.find(after);
  // Both positions must be real before the subtraction below, because npos would make the offset
  // and length meaningless.
  ASSERT_NE(start, std::string::npos) << summary;
  ASSERT_NE(end, std::string::npos) << summary;
  // `before` is 11 characters long: if it starts at 40 and `after` at 55, the number is the 4
  // characters from 51, such as "12.5".
  const std::string ms = summary.substr(start + before.size(), end - start - before.size());
  EXPECT_FALSE(ms.empty());
  EXPECT_EQ(ms.find_first_not_of("0123456789."), std::string::npos) << ms;
}

}  // namespace
