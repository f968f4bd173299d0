// Download tasks through the host against the loopback test origin: HLS tasks, single-file tasks,
// and a host killed in the middle of a download.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "hlsget/front/tests/hls_fixture.h"
#include "hlsget/front/tests/vidhost_session.h"
#include "tests/support/origin/test_origin.h"
#include "tests/support/temp_folder.h"

namespace hlsget::testing {
namespace {

json enqueueArgs(const std::string& url, bool plus, const std::string& dir,
                 const std::string& name) {
  return {{"url", url}, {"plus", plus}, {"saveDir", dir}, {"fileName", name}, {"headers", ""}};
}

std::int64_t percent(std::size_t done, std::size_t of) {
  return static_cast<std::int64_t>(
      std::llround(100.0 * static_cast<double>(done) / static_cast<double>(of)));
}

// Events of an HLS task that ran to its end: progress climbs, says 100 once, then complete.
void expectCleanRun(const std::vector<json>& events, std::uint64_t total) {
  ASSERT_GE(events.size(), 2u) << json(events).dump();
  std::int64_t previous = 0;
  int hundreds = 0;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i][1], 2) << json(events).dump();
    EXPECT_GT(events[i][2].get<std::int64_t>(), previous) << json(events).dump();
    EXPECT_EQ(events[i][4], 0);
    previous = events[i][2];
    hundreds += previous == 100;
  }
  EXPECT_EQ(hundreds, 1);
  EXPECT_EQ(events.back(), json::array({events.back()[0], 3, 100, total, 0}));
}

class HlsTasks : public ::testing::Test {
 protected:
  void SetUp() override { host.startDispatcher(); }
  testsupport::TestOrigin origin;
  testsupport::TempFolder tmp;
  VidhostSession host;
};

TEST_F(HlsTasks, DownloadsEveryFileAndReportsProgressOnce) {
  HlsStream stream = serveHls(origin, "/v", 6, 20'000);
  json id = host.callResult("enqueue", enqueueArgs(stream.playlistUrl, true, tmp.dir(), "m.m3u8"));
  ASSERT_TRUE(id.is_string());
  EXPECT_TRUE(id.get<std::string>().starts_with("m.m3u8"));
  EXPECT_TRUE(id.get<std::string>().ends_with(".plus"));
  ASSERT_TRUE(host.waitForStatus(id, 3));
  expectCleanRun(host.events(id), stream.totalBytes());
  expectDownloadedCopy(stream, tmp.dir() + "m.m3u8");
  // Segments and key are as readable as the playlist: 0644 under the umask.
  const auto mode = [](const std::string& p) {
    return static_cast<unsigned>(std::filesystem::status(p).permissions());
  };
  const unsigned mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(mode(tmp.dir() + "m.m3u8"), 0644u & ~mask);
  EXPECT_EQ(mode(tmp.dir() + "m.m3u8-plus/0.ts"), 0644u & ~mask);
  EXPECT_EQ(mode(tmp.dir() + "m.m3u8-plus/key.key"), 0644u & ~mask);

  // Resume of a completed task: nothing to resume or cancel; null, and no event.
  std::size_t mark = host.lineCount();
  EXPECT_EQ(host.callResult("resume", {{"taskId", id}}), nullptr);
  EXPECT_FALSE(host.waitForEvent(
      id, [](const json&) { return true; }, 200ms, mark));

  // Remove of a completed task: no event, both paths gone.
  mark = host.lineCount();
  host.callResult("remove", {{"taskId", id}, {"saveDir", tmp.dir()}, {"fileName", "m.m3u8"}});
  EXPECT_FALSE(exists(tmp.dir() + "m.m3u8"));
  EXPECT_FALSE(exists(tmp.dir() + "m.m3u8-plus"));
  EXPECT_FALSE(host.waitForEvent(
      id, [](const json&) { return true; }, 200ms, mark));
  // An empty file name deletes nothing.
  host.callResult("remove", {{"taskId", id}, {"saveDir", tmp.dir()}, {"fileName", ""}});
  EXPECT_TRUE(exists(tmp.str()));
}

TEST_F(HlsTasks, PauseHoldsTheTaskAndResumeContinuesIt) {
  HlsStream stream = serveHls(origin, "/v", 6, 20'000);
  testsupport::PathRule stall;
  stall.stall = true;
  origin.setRule(stream.segmentPath(3), stall);
  json id = host.callResult("enqueue", enqueueArgs(stream.playlistUrl, true, tmp.dir(), "p.m3u8"));
  // Everything but segment 3 arrives: 6 of 7 files.
  const std::int64_t sixOfSeven = percent(6, 7);
  ASSERT_TRUE(host.waitForEvent(id, [&](const json& e) { return e[2] == sixOfSeven; }));
  const std::int64_t bytesSoFar =
      static_cast<std::int64_t>(stream.totalBytes() - stream.segments[3].size());

  host.callResult("pause", {{"taskId", id}});
  auto paused = host.waitForStatus(id, 6);
  ASSERT_TRUE(paused);
  EXPECT_EQ(*paused, json::array({id, 6, sixOfSeven, bytesSoFar, 1}));

  // The held-back segment may now flow, but nothing moves while the task is paused.
  std::size_t mark = host.lineCount();
  origin.releaseAll();
  EXPECT_FALSE(host.waitForEvent(
      id, [](const json&) { return true; }, 300ms, mark));

  // Resume answers the same id and sends nothing itself; the next event says running.
  origin.clearRule(stream.segmentPath(3));
  mark = host.lineCount();
  EXPECT_EQ(host.callResult("resume", {{"taskId", id}}), id);
  auto next = host.waitForEvent(
      id, [](const json&) { return true; }, 15s, mark);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, json::array({id, 2, 100, stream.totalBytes(), 0}));
  ASSERT_TRUE(host.waitForStatus(id, 3, 15s, mark));
  expectDownloadedCopy(stream, tmp.dir() + "p.m3u8");
}

TEST_F(HlsTasks, CancelStopsTheTask) {
  HlsStream stream = serveHls(origin, "/v", 6, 20'000);
  testsupport::PathRule stall;
  stall.stall = true;
  origin.setRule(stream.segmentPath(1), stall);
  json id = host.callResult("enqueue", enqueueArgs(stream.playlistUrl, true, tmp.dir(), "c.m3u8"));
  ASSERT_TRUE(origin.waitForRequests(stream.segmentPath(1), 1));
  host.callResult("cancel", {{"taskId", id}});
  ASSERT_TRUE(host.waitForStatus(id, 5));
  std::size_t mark = host.lineCount();
  origin.releaseAll();
  // Nothing follows the cancellation, and the task is gone: resume answers nothing.
  EXPECT_EQ(host.callResult("resume", {{"taskId", id}}), nullptr);
  EXPECT_FALSE(host.waitForEvent(
      id, [](const json&) { return true; }, 300ms, mark));
  EXPECT_EQ(host.events(id).back(), json::array({id, 5, -1, 0, 0}));
}

TEST_F(HlsTasks, RemoveOfARunningTaskCancelsItAndDeletesBothPaths) {
  HlsStream stream = serveHls(origin, "/v", 6, 20'000);
  testsupport::PathRule stall;
  stall.stall = true;
  origin.setRule(stream.segmentPath(5), stall);
  json id = host.callResult("enqueue", enqueueArgs(stream.playlistUrl, true, tmp.dir(), "r.m3u8"));
  // Everything but segment 5 is on disk.
  ASSERT_TRUE(host.waitForEvent(id, [&](const json& e) { return e[2] == percent(6, 7); }));
  ASSERT_TRUE(exists(tmp.dir() + "r.m3u8-plus/0.ts"));
  host.callResult("remove", {{"taskId", id}, {"saveDir", tmp.dir()}, {"fileName", "r.m3u8"}});
  ASSERT_TRUE(host.waitForStatus(id, 5));
  EXPECT_FALSE(exists(tmp.dir() + "r.m3u8"));
  EXPECT_FALSE(exists(tmp.dir() + "r.m3u8-plus"));
  // The held-back segment, answered now, brings nothing back.
  std::size_t mark = host.lineCount();
  origin.releaseAll();
  ASSERT_TRUE(origin.waitFor([&] { return origin.inFlight() == 0; }));
  EXPECT_FALSE(host.waitForEvent(
      id, [](const json&) { return true; }, 300ms, mark));
  EXPECT_FALSE(exists(tmp.dir() + "r.m3u8-plus"));
  EXPECT_FALSE(exists(tmp.dir() + "r.m3u8"));
}

TEST_F(HlsTasks, ResumeOfARunningTaskCancelsIt) {
  HlsStream stream = serveHls(origin, "/v", 3, 1000);
  testsupport::PathRule stall;
  stall.stall = true;
  origin.setRule(stream.segmentPath(0), stall);
  json id = host.callResult("enqueue", enqueueArgs(stream.playlistUrl, true, tmp.dir(), "x.m3u8"));
  ASSERT_TRUE(origin.waitForRequests(stream.segmentPath(0), 1));
  EXPECT_EQ(host.callResult("resume", {{"taskId", id}}), nullptr);
  ASSERT_TRUE(host.waitForStatus(id, 5));
}

TEST_F(HlsTasks, OneNameInTwoFoldersRunsSideBySideAndOneDestinationHasOneWriter) {
  HlsStream stream = serveHls(origin, "/v", 4, 5000);
  testsupport::PathRule stall;
  stall.stall = true;
  origin.setRule("/v/index.m3u8", stall);
  testsupport::TempFolder other;
  json a = host.callResult("enqueue", enqueueArgs(stream.playlistUrl, true, tmp.dir(), "s.m3u8"));
  json b = host.callResult("enqueue", enqueueArgs(stream.playlistUrl, true, other.dir(), "s.m3u8"));
  EXPECT_NE(a, b);
  // Both playlists are being fetched at once before either is answered.
  ASSERT_TRUE(origin.waitForRequests("/v/index.m3u8", 2));
  EXPECT_GE(origin.inFlight(), 2);

  // A second video for the first destination, from another address: the task writing it ends
  // first, and the copy is the second video's.
  HlsStream second = serveHls(origin, "/w", 3, 4000, 7);
  json c = host.callResult("enqueue", enqueueArgs(second.playlistUrl, true, tmp.dir(), "s.m3u8"));
  ASSERT_TRUE(host.waitForStatus(a, 5));
  ASSERT_TRUE(host.waitForStatus(c, 3));
  expectDownloadedCopy(second, tmp.dir() + "s.m3u8");

  origin.clearRule("/v/index.m3u8");
  origin.releaseAll();
  ASSERT_TRUE(host.waitForStatus(b, 3));
  expectDownloadedCopy(stream, other.dir() + "s.m3u8");
  // The cancelled task left nothing of its own behind.
  ASSERT_TRUE(origin.waitFor([&] { return origin.inFlight() == 0; }));
  expectDownloadedCopy(second, tmp.dir() + "s.m3u8");
}

TEST_F(HlsTasks, APlaylistAnsweredAfterItsTaskEndedWritesNothing) {
  HlsStream stream = serveHls(origin, "/v", 3, 3000);
  testsupport::PathRule stall;
  stall.stall = true;
  origin.setRule("/slow/index.m3u8", stall);
  origin.addBody("/slow/index.m3u8", "#EXTM3U\n#EXTINF:2,\n" + origin.url(stream.segmentPath(0)) +
                                         "\n#EXT-X-ENDLIST\n");

  // A retry while the first playlist request still hangs: the new task completes, and the old
  // answer, arriving later, does not replace its local playlist.
  json first = host.callResult(
      "enqueue", enqueueArgs(origin.url("/slow/index.m3u8"), true, tmp.dir(), "r.m3u8"));
  ASSERT_TRUE(origin.waitForRequests("/slow/index.m3u8", 1));
  json retried = host.callResult("retry", {{"taskId", first},
                                           {"url", stream.playlistUrl},
                                           {"saveDir", tmp.dir()},
                                           {"fileName", "r.m3u8"},
                                           {"headers", ""}});
  ASSERT_TRUE(host.waitForStatus(first, 5));
  ASSERT_TRUE(host.waitForStatus(retried, 3));
  origin.releaseAll();
  ASSERT_TRUE(origin.waitFor([&] { return origin.inFlight() == 0; }));
  expectDownloadedCopy(stream, tmp.dir() + "r.m3u8");

  // "remove" while the playlist loads: nothing is written after the deletion.
  json removed = host.callResult(
      "enqueue", enqueueArgs(origin.url("/slow/index.m3u8"), true, tmp.dir(), "gone.m3u8"));
  ASSERT_TRUE(origin.waitForRequests("/slow/index.m3u8", 2));
  host.callResult("remove",
                  {{"taskId", removed}, {"saveDir", tmp.dir()}, {"fileName", "gone.m3u8"}});
  ASSERT_TRUE(host.waitForStatus(removed, 5));
  origin.releaseAll();
  ASSERT_TRUE(origin.waitFor([&] { return origin.inFlight() == 0; }));
  // A later task's write passes through the same file store: once it is done, any write of the
  // removed task would have landed.
  json after = host.callResult("enqueue", enqueueArgs(stream.playlistUrl, true, tmp.dir(), "z"));
  ASSERT_TRUE(host.waitForStatus(after, 3));
  EXPECT_FALSE(exists(tmp.dir() + "gone.m3u8"));
  EXPECT_FALSE(exists(tmp.dir() + "gone.m3u8-plus"));
}

TEST_F(HlsTasks, AFailureWhilePausedSendsNothingAndResumeLoadsAgain) {
  auto failing = std::make_unique<testsupport::TestOrigin>();
  HlsStream stream = serveHls(*failing, "/v", 2, 1000);
  testsupport::PathRule stall;
  stall.stall = true;
  failing->setRule("/v/index.m3u8", stall);
  json id = host.callResult("enqueue", enqueueArgs(stream.playlistUrl, true, tmp.dir(), "e.m3u8"));
  ASSERT_TRUE(failing->waitForRequests("/v/index.m3u8", 1));
  host.callResult("pause", {{"taskId", id}});
  auto paused = host.waitForStatus(id, 6);
  ASSERT_TRUE(paused);
  EXPECT_EQ(*paused, json::array({id, 6, 0, 0, 1}));
  // The playlist request fails while the task is paused: no failed event.
  std::size_t mark = host.lineCount();
  failing.reset();
  EXPECT_FALSE(host.waitForEvent(
      id, [](const json&) { return true; }, 500ms, mark));
  // Resume loads the playlist again; the origin is still gone, so the task fails now.
  EXPECT_EQ(host.callResult("resume", {{"taskId", id}}), id);
  ASSERT_TRUE(host.waitForStatus(id, 4));
  EXPECT_EQ(host.events(id).back(), json::array({id, 4, -1, -1, 0}));
}

TEST_F(HlsTasks, APlaylistThatFailsSendsFailed) {
  testsupport::PathRule gone;
  gone.status = 404;
  origin.setRule("/missing/index.m3u8", gone);
  json id = host.callResult(
      "enqueue", enqueueArgs(origin.url("/missing/index.m3u8"), true, tmp.dir(), "f.m3u8"));
  ASSERT_TRUE(host.waitForStatus(id, 4));
  EXPECT_EQ(host.events(id), std::vector<json>{json::array({id, 4, -1, -1, 0})});

  // With no file name the playlist path would be the save folder itself: the task fails at once,
  // without a request, and nothing is written.
  HlsStream stream = serveHls(origin, "/v", 2, 1000);
  const std::string kept = tmp.dir() + "kept.txt";
  { std::ofstream(kept) << "mine"; }
  origin.clearRequests();
  id = host.callResult("enqueue", enqueueArgs(stream.playlistUrl, true, tmp.dir(), ""));
  ASSERT_TRUE(host.waitForStatus(id, 4));
  EXPECT_EQ(host.events(id), std::vector<json>{json::array({id, 4, -1, -1, 0})});
  EXPECT_EQ(readFile(kept), "mine");
  EXPECT_FALSE(exists(tmp.dir() + "-plus"));
  EXPECT_EQ(origin.requestCount(), 0u);
}

// Every path under `root` (links not followed) with its kind, size and content: a picture of a
// folder to compare before and after.
std::map<std::string, std::string> listing(const std::string& root, const std::string& skip) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    if (path == skip) {
      it.disable_recursion_pending();
      continue;
    }
    auto status = fs::symlink_status(it->path());
    std::string what;
    if (fs::is_symlink(status)) {
      what = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      what = "dir";
    } else {
      what = "file " + readFile(path);
    }
    out[path] = what;
  }
  return out;
}

// A name that is not one path component, or a save folder that is not text, is refused: the
// task fails at once with no request, "remove" deletes nothing, and nothing outside the save
// folder changes; a link inside the save folder that leads out is not written through.
TEST_F(HlsTasks, NamesAreOnePathComponentAndNothingOutsideTheFolderChanges) {
  HlsStream stream = serveHls(origin, "/v", 2, 1000);
  origin.addBody("/one.bin", randomBytes(3000, 21));
  const std::string parent = tmp.str();
  const std::string save = parent + "/save";
  std::filesystem::create_directories(save + "/inner");
  { std::ofstream(parent + "/victim.txt") << "victim"; }
  { std::ofstream(parent + "/x") << "x"; }
  { std::ofstream(parent + "/victim.txt-plus") << "plus"; }
  { std::ofstream(save + "/inner/kept.txt") << "kept"; }
  std::filesystem::create_directories(parent + "/outside");
  // Links inside the save folder that lead out: a task's folder and a single file's name.
  std::filesystem::create_directory_symlink(parent + "/outside", save + "/linked.m3u8-plus");
  std::filesystem::create_symlink(parent + "/victim.txt", save + "/linked.bin");
  const auto before = listing(parent, save);

  const std::string saveDir = save + "/";
  const std::string longName(255, 'n');
  struct Case {
    json fileName;
    json saveDir;
  };
  const std::vector<Case> refused = {
      {"..", saveDir},
      {"../x", saveDir},
      {parent + "/abs", saveDir},
      {"inner/kept.txt", saveDir},
      {std::string("n\0ul.bin", 8), saveDir},
      {".", saveDir},
      {"", saveDir},
      {"ok.m3u8", 5},
      {"ok.m3u8", json::array({saveDir})},
      {"../victim.txt", saveDir},
      {"ok.m3u8", std::string(saveDir) + std::string(1, '\0')},
  };
  for (bool plus : {true, false}) {
    const std::string url = plus ? stream.playlistUrl : origin.url("/one.bin");
    const json failed = json::array({nullptr, 4, -1, plus ? -1 : 0, 0});
    for (const Case& c : refused) {
      SCOPED_TRACE(c.fileName.dump() + " in " + c.saveDir.dump() + (plus ? " (HLS)" : " (file)"));
      origin.clearRequests();
      json args = {{"url", url},
                   {"plus", plus},
                   {"saveDir", c.saveDir},
                   {"fileName", c.fileName},
                   {"headers", ""}};
      json id = host.callResult("enqueue", args);
      ASSERT_TRUE(id.is_string());
      ASSERT_TRUE(host.waitForStatus(id, 4));
      json expected = failed;
      expected[0] = id;
      EXPECT_EQ(host.events(id), std::vector<json>{expected});

      args["taskId"] = plus ? "old.plus" : "old.7";
      json retried = host.callResult("retry", args);
      ASSERT_TRUE(host.waitForStatus(retried, 4));
      expected[0] = retried;
      EXPECT_EQ(host.events(retried), std::vector<json>{expected});

      host.callResult("remove", {{"taskId", id}, {"saveDir", c.saveDir}, {"fileName", c.fileName}});
      EXPECT_EQ(origin.requestCount(), 0u);
      EXPECT_EQ(listing(parent, save), before);
      EXPECT_TRUE(exists(save + "/inner/kept.txt"));
    }
  }

  // Links inside the folder: an HLS task whose folder is a link fails and writes nothing through
  // it; a single file replaces the link with itself, and the file it pointed to is untouched.
  json linked =
      host.callResult("enqueue", enqueueArgs(stream.playlistUrl, true, saveDir, "linked.m3u8"));
  ASSERT_TRUE(host.waitForStatus(linked, 4));
  json single =
      host.callResult("enqueue", enqueueArgs(origin.url("/one.bin"), false, saveDir, "linked.bin"));
  ASSERT_TRUE(host.waitForStatus(single, 3));
  EXPECT_FALSE(std::filesystem::is_symlink(save + "/linked.bin"));
  EXPECT_TRUE(readFile(save + "/linked.bin") == randomBytes(3000, 21));
  // A name of 255 bytes is one component: the single file is stored under it; the HLS folder's
  // name (the name and "-plus") is too long for the file system, and that task fails.
  json longSingle =
      host.callResult("enqueue", enqueueArgs(origin.url("/one.bin"), false, saveDir, longName));
  ASSERT_TRUE(host.waitForStatus(longSingle, 3));
  EXPECT_TRUE(readFile(saveDir + longName) == randomBytes(3000, 21));
  json longPlus =
      host.callResult("enqueue", enqueueArgs(stream.playlistUrl, true, saveDir, longName));
  ASSERT_TRUE(host.waitForStatus(longPlus, 4));
  host.callResult("remove", {{"taskId", longSingle}, {"saveDir", saveDir}, {"fileName", longName}});
  EXPECT_FALSE(exists(saveDir + longName));
  EXPECT_EQ(listing(parent, save), before);
  EXPECT_TRUE(std::filesystem::is_empty(parent + "/outside"));
}

class SingleFileTasks : public HlsTasks {};

TEST_F(SingleFileTasks, ProgressStepsAndCompletion) {
  const std::string body = randomBytes(3'000'000, 11);
  origin.addBody("/big.bin", body);
  testsupport::PathRule slow;
  slow.bytesPerSecond = 3'000'000;
  origin.setRule("/big.bin", slow);
  json id =
      host.callResult("enqueue", enqueueArgs(origin.url("/big.bin"), false, tmp.str(), "big.bin"));
  ASSERT_TRUE(id.is_string());
  EXPECT_EQ(id.get<std::string>().find(".plus"), std::string::npos);
  ASSERT_TRUE(host.waitForStatus(id, 3));
  std::vector<json> events = host.events(id);
  ASSERT_GE(events.size(), 3u) << json(events).dump();
  std::int64_t previous = 0;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    std::int64_t p = events[i][2];
    EXPECT_EQ(events[i][1], 2);
    if (previous != 0 && p != 100) {
      EXPECT_GT(p, previous + 5) << json(events).dump();
    }
    EXPECT_GT(p, previous);
    previous = p;
  }
  EXPECT_EQ(previous, 100);
  EXPECT_EQ(events.back(), json::array({id, 3, 100, body.size(), 0}));
  EXPECT_TRUE(readFile(tmp.str() + "/big.bin") == body);
  const unsigned mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(tmp.str() + "/big.bin").permissions()),
            0644u & ~mask);
  // Resume of a completed task: null, and no event.
  std::size_t mark = host.lineCount();
  EXPECT_EQ(host.callResult("resume", {{"taskId", id}}), nullptr);
  EXPECT_FALSE(host.waitForEvent(
      id, [](const json&) { return true; }, 200ms, mark));
}

TEST_F(SingleFileTasks, UnknownSizeSendsOnlyCompletion) {
  const std::string body = randomBytes(400'000, 12);
  origin.addBody("/nolength.bin", body);
  testsupport::PathRule rule;
  rule.noContentLength = true;
  origin.setRule("/nolength.bin", rule);
  json id = host.callResult("enqueue",
                            enqueueArgs(origin.url("/nolength.bin"), false, tmp.str(), "n.bin"));
  ASSERT_TRUE(host.waitForStatus(id, 3));
  EXPECT_EQ(host.events(id), std::vector<json>{json::array({id, 3, 100, body.size(), 0})});
  EXPECT_TRUE(readFile(tmp.str() + "/n.bin") == body);
}

TEST_F(SingleFileTasks, PauseWritesResumeDataAndResumeContinuesWithRange) {
  const std::string body = randomBytes(2'000'000, 13);
  origin.addBody("/movie.mp4", body, "video/mp4");
  testsupport::PathRule slow;
  slow.bytesPerSecond = 500'000;
  origin.setRule("/movie.mp4", slow);
  json headers = json{{"X-Client", "app"}}.dump();
  json args = enqueueArgs(origin.url("/movie.mp4"), false, tmp.str(), "movie.mp4");
  args["headers"] = headers;
  json id = host.callResult("enqueue", args);
  ASSERT_TRUE(host.waitForEvent(id, [](const json& e) { return e[1] == 2 && e[2] >= 10; }));

  host.callResult("pause", {{"taskId", id}});
  auto paused = host.waitForStatus(id, 6);
  ASSERT_TRUE(paused);
  EXPECT_EQ((*paused)[4], 1);
  EXPECT_GT((*paused)[3].get<std::int64_t>(), 0);
  EXPECT_LT((*paused)[3].get<std::int64_t>(), static_cast<std::int64_t>(body.size()));
  // The resume data is at the destination by the time the paused event arrives.
  const std::string destination = tmp.str() + "/movie.mp4";
  ASSERT_TRUE(exists(destination));
  std::string resumeData = readFile(destination);
  EXPECT_FALSE(resumeData.empty());
  EXPECT_NE(resumeData, body);

  origin.clearRule("/movie.mp4");
  std::size_t mark = host.lineCount();
  json resumed = host.callResult("resume", {{"taskId", id}});
  ASSERT_TRUE(resumed.is_string());
  EXPECT_NE(resumed, id);
  ASSERT_TRUE(host.waitForStatus(resumed, 3));
  EXPECT_TRUE(host.events(id).back() == *paused) << "no event after the pause under the old id";
  EXPECT_FALSE(host.waitForEvent(
      id, [](const json&) { return true; }, 10ms, mark));
  EXPECT_EQ(host.events(resumed).back(), json::array({resumed, 3, 100, body.size(), 0}));
  EXPECT_TRUE(readFile(destination) == body);

  auto requests = origin.requestsFor("/movie.mp4");
  ASSERT_GE(requests.size(), 2u);
  auto range = requests.back().header("Range");
  ASSERT_TRUE(range);
  EXPECT_TRUE(range->starts_with("bytes=")) << *range;
  EXPECT_NE(*range, "bytes=0-");
  EXPECT_EQ(requests.back().header("X-Client"), "app");
}

TEST_F(SingleFileTasks, NotFoundSendsOnlyFailedAndWritesNothing) {
  origin.addBody("/here.bin", randomBytes(1000, 15));
  struct Case {
    std::string path, name;
    bool onlyFailed;
  };
  // An error page is not the file: no progress, only the failure. With no file name there is
  // nowhere to put the file: the task fails at once.
  const Case cases[] = {{"/nothing.bin", "x.bin", true}, {"/here.bin", "", true}};
  for (const Case& c : cases) {
    json id = host.callResult("enqueue", enqueueArgs(origin.url(c.path), false, tmp.str(), c.name));
    ASSERT_TRUE(host.waitForStatus(id, 4)) << c.path;
    std::vector<json> events = host.events(id);
    if (c.onlyFailed) {
      EXPECT_EQ(events, std::vector<json>{json::array({id, 4, -1, 0, 0})});
    } else {
      EXPECT_EQ(events.back(), json::array({id, 4, -1, 0, 0})) << json(events).dump();
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.str()));
}

TEST_F(SingleFileTasks, CancelAndRemove) {
  origin.addBody("/slow.bin", randomBytes(500'000, 14));
  testsupport::PathRule slow;
  slow.bytesPerSecond = 100'000;
  origin.setRule("/slow.bin", slow);
  json id =
      host.callResult("enqueue", enqueueArgs(origin.url("/slow.bin"), false, tmp.str(), "s.bin"));
  ASSERT_TRUE(origin.waitForRequests("/slow.bin", 1));
  host.callResult("cancel", {{"taskId", id}});
  ASSERT_TRUE(host.waitForStatus(id, 5));
  EXPECT_EQ(host.events(id).back(), json::array({id, 5, -1, 0, 0}));

  // A paused task can be cancelled too: its record ends and its resume data is deleted.
  json paused =
      host.callResult("enqueue", enqueueArgs(origin.url("/slow.bin"), false, tmp.str(), "p.bin"));
  ASSERT_TRUE(host.waitForStatus(paused, 2));
  host.callResult("pause", {{"taskId", paused}});
  ASSERT_TRUE(host.waitForStatus(paused, 6));
  host.callResult("cancel", {{"taskId", paused}});
  ASSERT_TRUE(host.waitForStatus(paused, 5));
  EXPECT_EQ(host.events(paused).back(), json::array({paused, 5, -1, 0, 0}));
  EXPECT_FALSE(exists(tmp.str() + "/p.bin"));
  EXPECT_EQ(host.callResult("resume", {{"taskId", paused}}), nullptr);
  host.callResult("remove", {{"taskId", paused}, {"saveDir", tmp.str()}, {"fileName", "p.bin"}});
  EXPECT_FALSE(exists(tmp.str() + "/p.bin"));

  // Remove deletes the file of a finished task; an empty name deletes nothing.
  origin.clearRule("/slow.bin");
  json done =
      host.callResult("enqueue", enqueueArgs(origin.url("/slow.bin"), false, tmp.str(), "d.bin"));
  ASSERT_TRUE(host.waitForStatus(done, 3));
  host.callResult("remove", {{"taskId", done}, {"saveDir", tmp.str()}, {"fileName", ""}});
  EXPECT_TRUE(exists(tmp.str() + "/d.bin"));
  host.callResult("remove", {{"taskId", done}, {"saveDir", tmp.str()}, {"fileName", "d.bin"}});
  EXPECT_FALSE(exists(tmp.str() + "/d.bin"));
  EXPECT_TRUE(exists(tmp.str()));
  // Neither "remove" of a finished task sends an event.
  EXPECT_EQ(host.events(done).back(), json::array({done, 3, 100, 500'000, 0}));
}

TEST(HostRestart, RetryAfterSigkillReusesSegmentsOnDisk) {
  testsupport::TestOrigin origin;
  HlsStream stream = serveHls(origin, "/v", 10, 50'000, 21);
  // The later half of the stream is held back, so the host dies in the middle of the task.
  testsupport::PathRule stall;
  stall.stall = true;
  for (std::size_t i = 5; i < 10; ++i) origin.setRule(stream.segmentPath(i), stall);
  testsupport::TempFolder tmp;
  const std::string subDir = tmp.dir() + "k.m3u8-plus";
  json id;
  {
    VidhostSession host;
    host.startDispatcher();
    id = host.callResult("enqueue", enqueueArgs(stream.playlistUrl, true, tmp.dir(), "k.m3u8"));
    // Key and segments 0-4: 6 of 11 files.
    ASSERT_TRUE(host.waitForEvent(id, [](const json& e) { return e[2] == percent(6, 11); }));
    // Four held segments at once: every request this host makes has reached the origin before it
    // dies, so none of them is counted as the retry's.
    ASSERT_TRUE(origin.waitFor([&] {
      std::size_t held = 0;
      for (std::size_t i = 5; i < 10; ++i) held += origin.requestCount(stream.segmentPath(i));
      return held >= 4;
    }));
    host.kill();
  }
  std::vector<std::size_t> onDisk;
  for (std::size_t i = 0; i < 10; ++i) {
    if (exists(subDir + "/" + std::to_string(i) + ".ts")) onDisk.push_back(i);
  }
  EXPECT_EQ(onDisk, (std::vector<std::size_t>{0, 1, 2, 3, 4}));

  origin.clearRules();
  origin.releaseAll();
  origin.clearRequests();
  VidhostSession host;
  host.startDispatcher();
  json retried = host.callResult("retry", {{"taskId", id},
                                           {"url", stream.playlistUrl},
                                           {"saveDir", tmp.dir()},
                                           {"fileName", "k.m3u8"}});
  ASSERT_TRUE(retried.is_string());
  EXPECT_NE(retried, id);
  ASSERT_TRUE(host.waitForStatus(retried, 3));
  expectCleanRun(host.events(retried), stream.totalBytes());
  for (std::size_t i : onDisk) EXPECT_EQ(origin.requestCount(stream.segmentPath(i)), 0u) << i;
  for (std::size_t i = 5; i < 10; ++i)
    EXPECT_EQ(origin.requestCount(stream.segmentPath(i)), 1u) << i;
  expectDownloadedCopy(stream, tmp.dir() + "k.m3u8");
}

// Sets an environment variable for the scope (the host inherits it), then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HostRestart, KilledDuringTwentyDownloadsThenRetriedLeavesWholeCopiesAndNoPartialFiles) {
  testsupport::TestOrigin origin;
  constexpr int kHls = 16, kFiles = 4;
  std::vector<HlsStream> streams;
  for (int i = 0; i < kHls; ++i) {
    streams.push_back(serveHls(origin, "/s" + std::to_string(i), 6, 20'000, 100 + i));
  }
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(randomBytes(300'000 + i, 300 + i));
    origin.addBody("/f" + std::to_string(i) + ".bin", files.back());
  }
  // Slow enough that a kill lands in the middle of most transfers.
  testsupport::PathRule slow;
  slow.bytesPerSecond = 400'000;
  origin.setRule("*", slow);

  std::mt19937 random(20261224);
  bool sawPartial = false;
  for (int round = 0; round < 3; ++round) {
    testsupport::TempFolder tmp;
    testsupport::TempFolder sessionTemp;
    ScopedEnv env("TMPDIR", sessionTemp.str());
    std::vector<json> ids;
    auto enqueueAll = [&](VidhostSession& host, bool retry) {
      std::vector<json> made;
      for (int i = 0; i < kHls + kFiles; ++i) {
        const bool plus = i < kHls;
        const std::string url =
            plus ? streams[i].playlistUrl : origin.url("/f" + std::to_string(i - kHls) + ".bin");
        const std::string name = "v" + std::to_string(i) + (plus ? ".m3u8" : ".bin");
        json args = enqueueArgs(url, plus, plus ? tmp.dir() : tmp.str(), name);
        if (retry) {
          args["taskId"] = ids[i];
          made.push_back(host.callResult("retry", args));
        } else {
          made.push_back(host.callResult("enqueue", args));
        }
      }
      return made;
    };
    {
      VidhostSession host;
      host.startDispatcher();
      ids = enqueueAll(host, false);
      // A moment chosen at random: after some number of download events.
      const std::size_t events = std::uniform_int_distribution<std::size_t>(1, 60)(random);
      const std::size_t mark = host.lineCount();
      ASSERT_TRUE(host.waitFor([](const json&) { return true; }, 30s, mark + events))
          << json(host.lines()).dump();
      host.kill();
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(sessionTemp.str())) {
      if (e.path().extension() == ".part") sawPartial = true;
    }
    VidhostSession host;
    host.startDispatcher();
    std::vector<json> retried = enqueueAll(host, true);
    for (int i = 0; i < kHls + kFiles; ++i) {
      ASSERT_TRUE(host.waitForStatus(retried[i], 3, 60s)) << round << " " << i;
    }
    for (int i = 0; i < kHls; ++i) {
      expectDownloadedCopy(streams[i], tmp.dir() + "v" + std::to_string(i) + ".m3u8");
    }
    for (int i = 0; i < kFiles; ++i) {
      EXPECT_EQ(readFile(tmp.str() + "/v" + std::to_string(kHls + i) + ".bin"), files[i]) << i;
    }
    // Nothing is left in the URL sessions' folder: no partial file of the killed host, no
    // temporary file of the finished downloads.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::recursive_directory_iterator(sessionTemp.str())) {
      if (e.is_regular_file()) left.push_back(e.path().string());
    }
    EXPECT_TRUE(left.empty()) << round << ": " << json(left).dump();
  }
  // At least one kill left partial files behind for the restarted host to clear.
  EXPECT_TRUE(sawPartial);
}

// "audio" and "subtitles" that are not a list of language ranges or one of their texts refuse an
// HLS task as a bad name does: the reply is its id, then one failed event, and nothing is
// fetched. A single-file task does not read them.
TEST_F(HlsTasks, BadTrackArgumentsAreRefused) {
  HlsStream stream = serveHls(origin, "/v", 2, 1000);
  origin.addBody("/one.bin", randomBytes(3000, 21));
  const json bad[] = {
      {{"audio", 5}},
      {{"audio", "none"}},
      {{"audio", "fr"}},
      {{"audio", "ALL"}},
      {{"audio", json::object({{"fr", true}})}},
      {{"audio", json::array({5})}},
      {{"audio", json::array({"en", nullptr})}},
      {{"audio", json::array({"e n"})}},
      {{"audio", json::array({"en-"})}},
      {{"audio", json::array({""})}},
      {{"audio", json::array({"abcdefghi"})}},
      {{"audio", json::array({"1en"})}},
      {{"audio", json::array({"en_US"})}},
      {{"subtitles", true}},
      {{"subtitles", "some"}},
      {{"subtitles", json::array({json::array({"de"})})}},
      {{"audio", json::array({"fr"})}, {"subtitles", 0}},
  };
  for (const json& extra : bad) {
    SCOPED_TRACE(extra.dump());
    origin.clearRequests();
    json args = enqueueArgs(stream.playlistUrl, true, tmp.dir(), "t.m3u8");
    args.update(extra);
    json id = host.callResult("enqueue", args);
    ASSERT_TRUE(id.is_string());
    ASSERT_TRUE(host.waitForStatus(id, 4));
    EXPECT_EQ(host.events(id), std::vector<json>{json::array({id, 4, -1, -1, 0})});
    args["taskId"] = id;
    json retried = host.callResult("retry", args);
    ASSERT_TRUE(host.waitForStatus(retried, 4));
    EXPECT_EQ(host.events(retried), std::vector<json>{json::array({retried, 4, -1, -1, 0})});
    EXPECT_EQ(origin.requestCount(), 0u);
    EXPECT_FALSE(exists(tmp.dir() + "t.m3u8"));
  }
  json args = enqueueArgs(origin.url("/one.bin"), false, tmp.dir(), "one.bin");
  args.update(bad[0]);
  ASSERT_TRUE(host.waitForStatus(host.callResult("enqueue", args), 3));
}

// A retry keeps the old task's "audio" and "subtitles" unless it gives them again.
TEST_F(HlsTasks, RetryKeepsTheTracksChosen) {
  HlsStream video = serveHls(origin, "/v", 2, 1000, 1);
  HlsStream en = serveHls(origin, "/en", 2, 500, 2);
  HlsStream fr = serveHls(origin, "/fr", 2, 500, 3);
  HlsStream subs = serveHls(origin, "/sub", 1, 100, 4);
  origin.addBody("/master.m3u8",
                 "#EXTM3U\n"
                 "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"E\",LANGUAGE=\"en\",DEFAULT=YES,"
                 "URI=\"en/index.m3u8\"\n"
                 "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"F\",LANGUAGE=\"fr-CA\","
                 "URI=\"fr/index.m3u8\"\n"
                 "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"E\",LANGUAGE=\"en\","
                 "URI=\"sub/index.m3u8\"\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=900000,AUDIO=\"a\",SUBTITLES=\"s\"\nv/index.m3u8\n",
                 "application/vnd.apple.mpegurl");
  // The first run fails on a French segment, so that it can be retried.
  testsupport::PathRule broken;
  broken.status = 500;
  origin.setRule(fr.segmentPath(1), broken);
  json args = enqueueArgs(origin.url("/master.m3u8"), true, tmp.dir(), "m.m3u8");
  args["audio"] = json::array({"FR"});
  args["subtitles"] = "none";
  json id = host.callResult("enqueue", args);
  ASSERT_TRUE(host.waitForStatus(id, 4));
  EXPECT_EQ(origin.requestCount("/en/index.m3u8"), 0u);
  EXPECT_EQ(origin.requestCount("/sub/index.m3u8"), 0u);
  origin.clearRule(fr.segmentPath(1));
  origin.clearRequests();

  json retryArgs = enqueueArgs(origin.url("/master.m3u8"), true, tmp.dir(), "m.m3u8");
  retryArgs["taskId"] = id;
  json again = host.callResult("retry", retryArgs);
  ASSERT_TRUE(host.waitForStatus(again, 3));
  // The files that arrived are reused: only the playlists and the broken segment are fetched.
  EXPECT_EQ(origin.requestCount(fr.segmentPath(1)), 1u);
  EXPECT_EQ(origin.requestCount(fr.segmentPath(0)), 0u);
  EXPECT_EQ(origin.requestCount("/en/index.m3u8"), 0u);
  EXPECT_EQ(origin.requestCount("/sub/index.m3u8"), 0u);
  EXPECT_EQ(host.events(again).back(),
            json::array({again, 3, 100, video.totalBytes() + fr.totalBytes(), 0}));
  origin.clearRequests();

  // Given again, the choice is the new one; the other argument is still the old one's.
  retryArgs["taskId"] = again;
  retryArgs["audio"] = "all";
  json third = host.callResult("retry", retryArgs);
  ASSERT_TRUE(host.waitForStatus(third, 3));
  EXPECT_EQ(origin.requestCount("/en/index.m3u8"), 1u);
  EXPECT_EQ(origin.requestCount("/fr/index.m3u8"), 1u);
  EXPECT_EQ(origin.requestCount("/sub/index.m3u8"), 0u);
  EXPECT_EQ(
      host.events(third).back(),
      json::array({third, 3, 100, video.totalBytes() + en.totalBytes() + fr.totalBytes(), 0}));
  const std::string master = readFile(tmp.dir() + "m.m3u8");
  EXPECT_EQ(master.find("SUBTITLES"), std::string::npos) << master;
  EXPECT_LT(master.find("LANGUAGE=\"en\""), master.find("LANGUAGE=\"fr-CA\"")) << master;
  (void)subs;
}

}  // namespace
}  // namespace hlsget::testing
