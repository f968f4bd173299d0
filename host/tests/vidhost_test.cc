// vidhost's script contract seen from outside: output forms, failures and exit status, snapshots.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// What one run of the host left behind. `status` stays -1 when the command could not be started or
// its shell did not exit normally.
struct Outcome {
  int status = -1;
  std::vector<std::string> lines;
  std::string err;
};

// An unset variable becomes an empty text, because a std::string must not be built from a null
// pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class VidhostTest : public ::testing::Test {
 protected:
  // Writes the script to a file, runs the host on it through the shell and collects stdout line by
  // line, with stderr going to a file of its own. Without the probe, the host is given only the
  // plugin folder named by VIDHOST_EMPTY_PLUGINS.
  Outcome run(const std::string& script, bool withProbe = true) {
    fs::path file = dir_ / "script.jsonl";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before the host opens it.
    std::ofstream(file) << script;
    fs::path errFile = dir_ / "stderr.txt";
    // The cd makes relative paths in a script, such as "shot.png", land in the test's folder. The
    // single quotes keep spaces in paths intact, so no path may contain a single quote itself.
    std::string cmd = "cd '" + dir_.string() + "' && '" + env("VIDHOST") + "' run '" +
                      file.string() + "' --plugins '" + env("VIDHOST_EMPTY_PLUGINS") + "'";
    if (withProbe) cmd += " --plugin '" + env("VIDHOST_PROBE") + "'";
    cmd += " 2>'" + errFile.string() + "'";
    Outcome r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[65536];
    // fgets keeps the newline, which is removed here. A line longer than the buffer would arrive
    // as several entries.
    while (fgets(buf, sizeof buf, p)) {
      std::string line(buf);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      r.lines.push_back(line);
    }
    // pclose waits for the command to end, so the stderr file is complete when it is read below.
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream in(errFile);
    r.err.assign(std::istreambuf_iterator<char>(in), {});
    return r;
  }

  testsupport::TempFolder temp_{"vidhost_test"};
  // Must stay declared after `temp_`: members are initialised in declaration order and this one
  // reads it.
  const fs::path dir_ = temp_.path();
};

TEST_F(VidhostTest, ValuesGoOutInTheirOwnForms) {
  // Wrapped numbers come back plain where plain JSON can tell them apart: {"$int64":3} as 3 and
  // {"$double":4} as 4.0, while 1e3 comes back as 1000.0. NaN, bytes, typed lists and maps with
  // non-text keys keep their wrappers.
  Outcome r = run(
      R"({"op":"call","channel":"probe","method":"echo","args":[2.0,1e3,5,5000000000,{"$int64":3},{"$double":4},{"$bytes":"/w=="},0.1,{"$double":"NaN"},{"$int32s":[1,-1]},{"$float64s":[0.5]},{"$map":[[1,"one"]]}],"tag":"t"})"
      "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(
      r.lines[0],
      R"({"reply":"t","result":[2.0,1000.0,5,5000000000,3,4.0,{"$bytes":"/w=="},0.1,{"$double":"NaN"},{"$int32s":[1,-1]},{"$float64s":[0.5]},{"$map":[[1,"one"]]}]})");
}

TEST_F(VidhostTest, FailuresNameTheLineAndExitWithOne) {
  struct Case {
    const char* script;
    int line;
    const char* reason;
  };
  const Case cases[] = {
      {"\n{\"op\":\"wait\",\"match\":{\"reply\":9},\"timeoutMs\":50}\n", 2, "wait timed out"},
      {"{\"op\":\"call\",\n", 1, "cannot read the line"},
      {"{\"op\":\"fly\"}\n", 1, "unknown op fly"},
      {"{\"channel\":\"probe\"}\n", 1, "\"op\" needs a text"},
      {"{\"op\":\"call\",\"channel\":\"probe\",\"method\":\"echo\",\"engine\":\"ghost\"}\n", 1,
       "no engine named ghost"},
      {"{\"op\":\"call\",\"channel\":\"probe\",\"method\":\"echo\",\"args\":{\"$var\":\"x\"}}\n", 1,
       "no saved value named x"},
      {"{\"op\":\"call\",\"channel\":\"probe\",\"method\":\"echo\",\"args\":{\"$bytes\":\"%%\"}}\n",
       1, "$bytes is not base64"},
      {"{\"op\":\"call\",\"channel\":\"probe\",\"method\":\"echo\",\"tag\":1}\n"
       "{\"op\":\"expectNone\",\"match\":{\"reply\":1},\"ms\":50}\n",
       2, "unexpected line"},
      {"{\"op\":\"snapshot\",\"id\":5,\"path\":\"x.png\"}\n", 1, "no view with id 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Outcome r = run(c.script);
    EXPECT_EQ(r.status, 1);
    ASSERT_FALSE(r.lines.empty());
    // The failure report is the last line printed; replies to earlier operations may stand before
    // it.
    auto last = nlohmann::json::parse(r.lines.back());
    EXPECT_EQ(last["line"], c.line);
    EXPECT_NE(last["failed"].get<std::string>().find(c.reason), std::string::npos) << last.dump();
  }
}

TEST_F(VidhostTest, WaitMovesPastEachMatchAndExitStops) {
  Outcome r =
      run("{\"op\":\"call\",\"channel\":\"probe\",\"method\":\"echo\",\"args\":1,\"tag\":\"a\"}\n"
          "{\"op\":\"wait\",\"match\":{\"reply\":\"a\"}}\n"
          "{\"op\":\"wait\",\"match\":{\"reply\":\"a\"},\"timeoutMs\":50}\n");
  EXPECT_EQ(r.status, 1);  // the one reply was consumed by the first wait
  // An exit ends the run with status 0 and prints nothing, even though another operation follows
  // it.
  Outcome stop =
      run("{\"op\":\"exit\"}\n"
          "{\"op\":\"call\",\"channel\":\"probe\",\"method\":\"echo\"}\n");
  EXPECT_EQ(stop.status, 0);
  EXPECT_TRUE(stop.lines.empty());
}

TEST_F(VidhostTest, MissingPluginsAreNotedAndAFolderThatLoadsNothingIsAnError) {
  const std::string call =
      "{\"op\":\"call\",\"channel\":\"probe\",\"method\":\"echo\",\"tag\":1}\n";
  // The probe loads, so the absent libraries are only noted on stderr and the run succeeds.
  Outcome some = run(call);
  EXPECT_EQ(some.status, 0);
  EXPECT_NE(some.err.find("libvidplay.so is not there"), std::string::npos) << some.err;

  Outcome none = run(call, false);
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("no plugin loaded from"), std::string::npos) << none.err;
  ASSERT_EQ(none.lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(none.lines[0])["line"], 0);
}

TEST_F(VidhostTest, AnUnhandledChannelIsToldApartFromAnUnknownMethod) {
  Outcome r =
      run("{\"op\":\"call\",\"channel\":\"probe\",\"method\":\"nope\",\"tag\":\"m\"}\n"
          "{\"op\":\"call\",\"channel\":\"nobody\",\"method\":\"echo\",\"tag\":\"c\"}\n"
          "{\"op\":\"listen\",\"channel\":\"nobody/events\"}\n");
  // Neither kind of unanswered call ends the script. An unknown method on a live channel gives
  // `notImplemented` alone; a channel without a handler adds `noHandler`, for calls and listens
  // alike.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         R"({"reply":"m","notImplemented":true})",
                         R"({"reply":"c","notImplemented":true,"noHandler":true})",
                         R"({"listen":"nobody/events","notImplemented":true,"noHandler":true})"}));
  EXPECT_NE(r.err.find("line 2: nothing handles the channel \"nobody\""), std::string::npos)
      << r.err;
}

TEST_F(VidhostTest, SnapshotWritesWhatTheViewShows) {
  // The script waits for the created event before the snapshot, which needs an existing view. The
  // "\n" pieces stand outside the raw strings, where they would be a backslash and an n.
  Outcome r = run(
      R"({"op":"createView","viewType":"probe/view","id":1,"args":{"rgba":[10,200,30,255]},"width":5,"height":3})"
      "\n"
      R"({"op":"wait","match":{"view":1,"created":true}})"
      "\n"
      R"({"op":"snapshot","id":1,"path":"shot.png"})"
      "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.back(), R"({"snapshot":1,"path":"shot.png","width":5,"height":3})");
  png_image img;
  // libpng's simplified reader requires a zeroed structure with its version set before the first
  // call.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&img, (dir_ / "shot.png").c_str()));
  // Beginning the read fills in the file's own format, so the wanted one is set afterwards and
  // before the size is computed: 5 × 3 pixels of 4 bytes make 60.
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr));
  EXPECT_EQ(img.width, 5u);
  EXPECT_EQ(img.height, 3u);
  // The last four bytes are the bottom right pixel, which shows that the fill reached the far
  // corner.
  EXPECT_EQ(std::vector<uint8_t>(px.end() - 4, px.end()), (std::vector<uint8_t>{10, 200, 30, 255}));
}

}  // namespace
