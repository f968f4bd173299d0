// The plugin through the host: registration, the background dispatcher, the method table and
// routing by task id.
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "hlsget/front/tests/hls_fixture.h"
#include "hlsget/front/tests/vidhost_session.h"
#include "tests/support/origin/test_origin.h"
#include "tests/support/temp_folder.h"

namespace hlsget::testing {
namespace {

const json kInitError = {{"code", "INVALID_CALLBACK"},
                         {"message", "No callback is registered under this handle"},
                         {"details", nullptr}};

bool isEngineRun(const json& line) {
  return line.contains("entrypoint") && line.value("engine", "") == kBackgroundEngine;
}

TEST(DownloaderPlugin, InitWithoutUsableHandleAnswersErrorAndLeavesEngineStopped) {
  VidhostSession host;
  host.send({{"op", "callback"}, {"handle", 5}, {"name", "dispatch"}, {"library", "lib.dart"}});
  const json badArguments[] = {json::array(),       json("5"), json::array({"5"}),
                               json::array({4242}), nullptr,   json{{"handle", 5}}};
  for (const json& args : badArguments) {
    json reply = host.call("init", args);
    EXPECT_EQ(reply["error"], kInitError) << args.dump() << " -> " << reply.dump();
  }
  // The engine never ran.
  for (const json& line : host.lines()) EXPECT_FALSE(isEngineRun(line)) << line.dump();
}

TEST(DownloaderPlugin, InitRunsBackgroundEngineWithSecondInstance) {
  VidhostSession host;
  struct utsname name {};
  uname(&name);
  EXPECT_EQ(host.callResult("getPlatformVersion"), std::string("Linux ") + name.release);

  host.send({{"op", "callback"},
             {"handle", 77},
             {"name", "downloaderMain"},
             {"library", "package:app/downloads.dart"}});
  json reply = host.call("init", json::array({77}));
  EXPECT_EQ(reply["result"], nullptr) << reply.dump();
  auto run = host.waitFor(isEngineRun, 5s);
  ASSERT_TRUE(run);
  EXPECT_EQ((*run)["entrypoint"], "downloaderMain");
  EXPECT_EQ((*run)["library"], "package:app/downloads.dart");

  // The second instance answers the main channel inside the background engine, and the first
  // answers the dispatcher channel there.
  reply = host.call("getPlatformVersion", nullptr, kMainChannel, kBackgroundEngine);
  EXPECT_EQ(reply["result"], std::string("Linux ") + name.release) << reply.dump();
  reply = host.call("enqueue", nullptr, kDispatcherChannel, kBackgroundEngine);
  EXPECT_EQ(reply["result"], "") << reply.dump();

  // A later "init" repeats the steps on the same engine and still succeeds.
  reply = host.call("init", json::array({77}));
  EXPECT_EQ(reply["result"], nullptr) << reply.dump();
}

TEST(DownloaderPlugin, MethodTableDefaults) {
  testsupport::TestOrigin origin;
  origin.addBody("/file.bin", randomBytes(1000, 3));
  testsupport::TempFolder tmp;
  VidhostSession host;
  host.startDispatcher();

  // No arguments: a single-file enqueue with an empty url makes no task.
  EXPECT_EQ(host.callResult("enqueue"), "");
  EXPECT_EQ(host.callResult("enqueue", json::array({1, 2})), "");
  // Names are compared exactly.
  EXPECT_EQ(host.call("Enqueue", json::object())["notImplemented"], true);
  EXPECT_EQ(host.call("download")["notImplemented"], true);
  // Unknown ids: nothing happens, "resume" answers nothing.
  EXPECT_EQ(host.callResult("resume", {{"taskId", "nobody.7"}}), nullptr);
  EXPECT_EQ(host.callResult("resume", {{"taskId", "nobody1.0.plus"}}), nullptr);
  EXPECT_EQ(host.callResult("pause", {{"taskId", "nobody1.0.plus"}}), nullptr);
  EXPECT_EQ(host.callResult("cancel", {{"taskId", 12}}), nullptr);

  // A plus flag given as text is false: the playlist address is downloaded as one file.
  json id = host.callResult("enqueue", {{"url", origin.url("/file.bin")},
                                        {"plus", "true"},
                                        {"saveDir", tmp.str()},
                                        {"fileName", "f.bin"}});
  ASSERT_TRUE(id.is_string());
  EXPECT_EQ(id.get<std::string>().find(".plus"), std::string::npos) << id;
  auto done = host.waitForStatus(id, 3);
  ASSERT_TRUE(done);
  EXPECT_EQ(readFile(tmp.str() + "/f.bin"), randomBytes(1000, 3));
  // The plus flag as a number.
  testsupport::TestOrigin hls;
  HlsStream stream = serveHls(hls, "/v", 2, 1000);
  id = host.callResult(
      "enqueue",
      {{"url", stream.playlistUrl}, {"plus", 1}, {"saveDir", tmp.dir()}, {"fileName", "n.m3u8"}});
  EXPECT_NE(id.get<std::string>().find(".plus"), std::string::npos) << id;
  ASSERT_TRUE(host.waitForStatus(id, 3));

  // Nothing else produced an event.
  for (const json& e : host.allEvents()) {
    EXPECT_TRUE(e[0] == id || e[0] == done->at(0)) << e.dump();
  }
}

TEST(DownloaderPlugin, EventsAreHeldUntilTheDispatcherIsReady) {
  testsupport::TestOrigin origin;
  HlsStream stream = serveHls(origin, "/v", 5, 2000);
  // The tasks that are cancelled never get their playlist, so they cannot end before the
  // cancellation and send nothing but it.
  HlsStream held = serveHls(origin, "/w", 2, 1000, 2);
  testsupport::PathRule stall;
  stall.stall = true;
  origin.setRule("/w/index.m3u8", stall);
  testsupport::TempFolder tmp;
  VidhostSession host;
  host.send({{"op", "callback"}, {"handle", 9}, {"name", "d"}, {"library", "l"}});
  auto enqueueAndCancel = [&](const std::string& name) {
    json id = host.callResult(
        "enqueue",
        {{"url", held.playlistUrl}, {"plus", true}, {"saveDir", tmp.dir()}, {"fileName", name}});
    EXPECT_TRUE(id.is_string());
    host.callResult("cancel", {{"taskId", id}});
    return id;
  };

  json id = host.callResult("enqueue", {{"url", stream.playlistUrl},
                                        {"plus", true},
                                        {"saveDir", tmp.dir()},
                                        {"fileName", "a.m3u8"}});
  ASSERT_TRUE(id.is_string());
  // The task finishes while its events are held: the local playlist replaces the fetched one.
  const std::string playlist = tmp.dir() + "a.m3u8";
  ASSERT_TRUE(origin.waitFor(
      [&] { return readFile(playlist).find(tmp.dir() + "a.m3u8-plus") != std::string::npos; }));
  // A second task, cancelled before the dispatcher is ready, adds one more held event.
  json early = enqueueAndCancel("b.m3u8");
  EXPECT_EQ(host.call("init", json::array({9}))["result"], nullptr);
  EXPECT_TRUE(host.allEvents().empty());

  EXPECT_EQ(host.call("didInitDispatcherChannel", nullptr, kDispatcherChannel,
                      kBackgroundEngine)["result"],
            nullptr);
  ASSERT_TRUE(host.waitForStatus(early, 5));
  // A live event after the flush.
  json late = enqueueAndCancel("c.m3u8");
  ASSERT_TRUE(host.waitForStatus(late, 5));
  // A second "didInitDispatcherChannel" changes nothing: no event is delivered again.
  EXPECT_EQ(host.call("didInitDispatcherChannel", nullptr, kDispatcherChannel,
                      kBackgroundEngine)["result"],
            nullptr);
  json last = enqueueAndCancel("d.m3u8");
  ASSERT_TRUE(host.waitForStatus(last, 5));

  std::vector<json> events = host.allEvents();
  // First the held ones in the order sent: a's progress climbing to its completion, then b's
  // cancellation; then the live ones.
  ASSERT_GE(events.size(), 5u) << json(events).dump();
  std::vector<json> tail(events.end() - 3, events.end());
  EXPECT_EQ(tail,
            (std::vector<json>{json::array({early, 5, -1, 0, 0}), json::array({late, 5, -1, 0, 0}),
                               json::array({last, 5, -1, 0, 0})}));
  std::vector<json> first(events.begin(), events.end() - 3);
  EXPECT_EQ(first.back(), json::array({id, 3, 100, stream.totalBytes(), 0}));
  std::int64_t previous = 0;
  for (std::size_t i = 0; i + 1 < first.size(); ++i) {
    EXPECT_EQ(first[i][0], id);
    EXPECT_EQ(first[i][1], 2);
    EXPECT_GT(first[i][2].get<std::int64_t>(), previous) << json(events).dump();
    previous = first[i][2];
  }
  EXPECT_EQ(previous, 100);
}

TEST(DownloaderPlugin, RoutesByTaskIdAndRetriesBothKinds) {
  testsupport::TestOrigin origin;
  HlsStream stream = serveHls(origin, "/v", 4, 1000);
  const std::string file = randomBytes(300'000, 5);
  origin.addBody("/file.bin", file);
  testsupport::TempFolder tmp;
  VidhostSession host;
  host.startDispatcher();

  // A plus id goes to the HLS downloader: pause while one segment is held back.
  testsupport::PathRule stall;
  stall.stall = true;
  origin.setRule(stream.segmentPath(2), stall);
  json hlsId = host.callResult("enqueue", {{"url", stream.playlistUrl},
                                           {"plus", true},
                                           {"saveDir", tmp.dir()},
                                           {"fileName", "r.m3u8"}});
  ASSERT_TRUE(origin.waitForRequests(stream.segmentPath(2), 1));
  host.callResult("pause", {{"taskId", hlsId}});
  auto paused = host.waitForStatus(hlsId, 6);
  ASSERT_TRUE(paused);
  EXPECT_EQ((*paused)[4], 1);

  // Retry of a plus task: the old one is cancelled first, a new plus task completes.
  origin.clearRule(stream.segmentPath(2));
  origin.releaseAll();
  json retried = host.callResult("retry", {{"taskId", hlsId},
                                           {"url", stream.playlistUrl},
                                           {"saveDir", tmp.dir()},
                                           {"fileName", "r.m3u8"}});
  ASSERT_TRUE(retried.is_string());
  EXPECT_NE(retried, hlsId);
  EXPECT_NE(retried.get<std::string>().find(".plus"), std::string::npos);
  ASSERT_TRUE(host.waitForStatus(hlsId, 5));
  ASSERT_TRUE(host.waitForStatus(retried, 3));
  expectDownloadedCopy(stream, tmp.dir() + "r.m3u8");

  // Retry of an unknown plus id still makes a plus task and sends no cancellation for the old.
  json fresh = host.callResult("retry", {{"taskId", "ghost1.5.plus"},
                                         {"url", stream.playlistUrl},
                                         {"saveDir", tmp.dir()},
                                         {"fileName", "g.m3u8"}});
  EXPECT_NE(fresh.get<std::string>().find(".plus"), std::string::npos);
  ASSERT_TRUE(host.waitForStatus(fresh, 3));

  // Retry of an unknown single-file id makes a single-file task, whatever the url names.
  json single = host.callResult("retry", {{"taskId", "ghost.3"},
                                          {"url", origin.url("/file.bin")},
                                          {"saveDir", tmp.str()},
                                          {"fileName", "one.bin"}});
  ASSERT_TRUE(single.is_string());
  EXPECT_EQ(single.get<std::string>().find(".plus"), std::string::npos);
  ASSERT_TRUE(host.waitForStatus(single, 3));
  EXPECT_TRUE(readFile(tmp.str() + "/one.bin") == file);

  // Retry of a running single-file task: the new task starts at once, the old one's
  // cancellation follows.
  testsupport::PathRule slow;
  slow.bytesPerSecond = 100'000;
  origin.setRule("/file.bin", slow);
  json running = host.callResult(
      "enqueue",
      {{"url", origin.url("/file.bin")}, {"saveDir", tmp.str()}, {"fileName", "two.bin"}});
  ASSERT_TRUE(origin.waitForRequests("/file.bin", 2));
  origin.clearRule("/file.bin");
  json again = host.callResult("retry", {{"taskId", running},
                                         {"url", origin.url("/file.bin")},
                                         {"saveDir", tmp.str()},
                                         {"fileName", "two.bin"}});
  EXPECT_NE(again, running);
  ASSERT_TRUE(host.waitForStatus(running, 5));
  ASSERT_TRUE(host.waitForStatus(again, 3));
  EXPECT_TRUE(readFile(tmp.str() + "/two.bin") == file);

  for (const json& e : host.allEvents()) EXPECT_NE(e[0], "ghost1.5.plus");
  for (const json& e : host.allEvents()) EXPECT_NE(e[0], "ghost.3");
}

TEST(DownloaderPlugin, MaxBandwidthChoosesTheVariant) {
  testsupport::TestOrigin origin;
  HlsStream high = serveHls(origin, "/hi", 2, 1000, 1);
  HlsStream low = serveHls(origin, "/lo", 2, 500, 2);
  origin.addBody("/master.m3u8",
                 "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=900000\nhi/index.m3u8\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=300000\nlo/index.m3u8\n",
                 "application/vnd.apple.mpegurl");
  testsupport::TempFolder tmp;
  VidhostSession host;
  host.startDispatcher();
  json id = host.callResult("enqueue", {{"url", origin.url("/master.m3u8")},
                                        {"plus", true},
                                        {"saveDir", tmp.dir()},
                                        {"fileName", "m.m3u8"},
                                        {"maxBandwidth", 500000}});
  ASSERT_TRUE(host.waitForStatus(id, 3));
  expectDownloadedCopy(low, tmp.dir() + "m.m3u8");
  EXPECT_EQ(origin.requestCount("/hi/index.m3u8"), 0u);
}

}  // namespace
}  // namespace hlsget::testing
