// The task operation against the loopback test origin: failures and retries, folders, playlists.
#include "hlsget/engine/task_test_fixture.h"

namespace hlsget::tasktest {
namespace {

// Three tasks run over one folder: the first leaves two holes, the second fills them, and the
// third finds everything on disk. Each builds on the files the one before left, so the order of
// the blocks matters.
TEST_F(TaskTest, TwoFailingSegmentsFailTheTaskAndARetryFetchesOnlyThem) {
  // The stream has eleven entries, the ten segments and the key, which is where the 11 in the
  // progress counts below comes from.
  serveStream(10);
  PathRule notFound;
  notFound.status = 404;
  origin_.setRule("/v/s3.ts", notFound);
  PathRule serverError;
  serverError.status = 500;
  origin_.setRule("/v/s7.ts", serverError);

  Reports r;
  auto op = make(r, config());
  queue_.addOperation(op);
  ASSERT_TRUE(r.waitForResult());
  EXPECT_EQ(r.results, 1);
  ASSERT_TRUE(r.error);
  // Both statuses map to the same code, so the check holds whichever of the two segments fails
  // first.
  EXPECT_TRUE(r.error->is(platform::UrlErrorCode::badServerResponse));
  EXPECT_FALSE(r.path);
  // The result of a failed task carries 0 bytes, although the last progress report still counts
  // what arrived.
  EXPECT_EQ(r.bytes, 0u);
  // Every file reported before the result.
  ASSERT_EQ(r.progress.size(), 11u);
  // A failed file gets a report of its own but does not raise the numerator: 11 entries less 2
  // failures leaves 9.
  EXPECT_DOUBLE_EQ(r.progress.back().first, 9.0 / 11.0);
  // Builds the byte total that the last progress report must show: the key plus the eight segments
  // that arrived.
  std::uint64_t expected = keyBody_.size();
  for (int i = 0; i < 10; ++i) {
    if (i == 3 || i == 7) {
      EXPECT_FALSE(fs::exists(segmentPath(i))) << i;  // no error page is stored
    } else {
      EXPECT_EQ(readFile(segmentPath(i)), segments_[i]) << i;  // what arrived stays
      expected += segments_[i].size();
    }
  }
  EXPECT_EQ(r.progress.back().second, expected);
  EXPECT_EQ(readFile(keyPath()), keyBody_);
  // Having the result does not prove that the operation has finished, so its state is read only
  // once the queue has drained.
  queue_.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(op->isFinished());
  EXPECT_FLOAT_EQ(op->currentProgress(), 9.0f / 11.0f);
  // No local playlist for a copy with holes.
  EXPECT_EQ(readFile(dir_ / "N").find(keyPath()), std::string::npos);

  // A retry fetches only what is missing.
  origin_.clearRules();
  // Forgets the first task's requests, so that the count below covers the retry alone.
  origin_.clearRequests();
  Reports again;
  queue_.addOperation(make(again, config()));
  ASSERT_TRUE(again.waitForResult());
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.path, (dir_ / "N").string());
  EXPECT_DOUBLE_EQ(again.progress.back().first, 1.0);
  EXPECT_EQ(origin_.requestCount(), 3u);  // the playlist and the two missing segments
  EXPECT_EQ(readFile(segmentPath(3)), segments_[3]);
  EXPECT_EQ(readFile(segmentPath(7)), segments_[7]);
  // Files found on disk count towards the bytes just as downloaded ones do, so the retry reports
  // the whole copy and not only the two segments it fetched.
  EXPECT_EQ(again.bytes, expected + segments_[3].size() + segments_[7].size());

  // The local playlist names the files by their paths.
  const std::string local = readFile(dir_ / "N");
  EXPECT_NE(local.find("#EXT-X-KEY:METHOD=AES-128,URI=\"" + keyPath() + "\",IV=0x0f\n"),
            std::string::npos);
  // The match runs over three lines, so the last segment's path must stand directly between its
  // duration and the end tag.
  EXPECT_NE(local.find("#EXTINF:2.000000,\n" + segmentPath(9) + "\n#EXT-X-ENDLIST\n"),
            std::string::npos);

  // With everything on disk, only the playlist is requested.
  origin_.clearRequests();
  Reports third;
  queue_.addOperation(make(third, config()));
  ASSERT_TRUE(third.waitForResult());
  EXPECT_EQ(origin_.requestCount(), 1u);
  // Files that are reused still report one by one, so the number of progress calls is the same
  // with no transfer at all.
  EXPECT_EQ(third.progress.size(), 11u);
  EXPECT_DOUBLE_EQ(third.progress.back().first, 1.0);
  EXPECT_EQ(third.bytes, again.bytes);
}

// Puts the same four faults (404, 500, a cut connection, a timeout) on the key and on one segment,
// eight cases in all. Each case runs a failing task and then a retry over the same folder.
TEST_F(TaskTest, AFaultOfTheKeyOrASegmentFailsTheTaskUntilARetryHeals) {
  struct Case {
    const char* name;
    const char* path;
    PathRule rule;
  };
  PathRule notFound;
  notFound.status = 404;
  PathRule serverError;
  serverError.status = 500;
  PathRule drop;
  drop.dropAfterBytes = 5;
  // Three bytes arrive before the silence, so the timeout strikes a transfer that has already
  // received data.
  PathRule stall;
  stall.stall = true;
  stall.stallAfterBytes = 3;
  const Case cases[] = {
      {"key 404", "/v/k.bin", notFound},     {"key 500", "/v/k.bin", serverError},
      {"key dropped", "/v/k.bin", drop},     {"key timed out", "/v/k.bin", stall},
      {"segment 404", "/v/s2.ts", notFound}, {"segment 500", "/v/s2.ts", serverError},
      {"segment dropped", "/v/s2.ts", drop}, {"segment timed out", "/v/s2.ts", stall},
  };
  // Lets the stalled cases end after about a second. The setting is not tied to the fixture, so
  // the last line of the test puts 60 back for the tests that follow.
  detail::setRequestTimeoutSeconds(1);
  for (const auto& c : cases) {
    // Without an empty folder the files healed by the previous case would be reused, and the file
    // with the fault would not be requested at all.
    fs::remove_all(dir_ / "N-plus");
    serveStream(4);
    origin_.clearRules();
    origin_.setRule(c.path, c.rule);
    Reports r;
    queue_.addOperation(make(r, config()));
    ASSERT_TRUE(r.waitForResult()) << c.name;
    EXPECT_TRUE(r.error) << c.name;
    EXPECT_FALSE(r.path) << c.name;
    // One entry of five is missing, so progress cannot reach 1.0 even though every entry has
    // reported.
    EXPECT_LT(r.progress.back().first, 1.0) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "N-plus" / fs::path(c.path).filename())) << c.name;

    origin_.clearRules();
    // Lets go of answers still held by the stall rule. The rules are cleared first, so that the
    // retry meets a normal origin.
    origin_.releaseAll();
    origin_.clearRequests();
    Reports retry;
    queue_.addOperation(make(retry, config()));
    ASSERT_TRUE(retry.waitForResult()) << c.name;
    EXPECT_FALSE(retry.error) << c.name;
    // Four of the five entries come from disk. A higher count would mean that the failure had cost
    // files that had already arrived.
    EXPECT_EQ(origin_.requestCount(), 2u) << c.name;  // the playlist and the missing file
    EXPECT_EQ(origin_.requestCount(c.path), 1u) << c.name;
    EXPECT_EQ(readFile(keyPath()), keyBody_) << c.name;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(readFile(segmentPath(i)), segments_[i]) << c.name;
  }
  detail::setRequestTimeoutSeconds(60);
}

TEST_F(TaskTest, AFullDiskFailsTheTaskAndARetryCompletes) {
  // A file size limit stands in for a full disk: every write past it fails (EFBIG).
  serveStream(6, false);
  // Replaces the bodies with 200,000 bytes each, twice the limit set below, so that no segment
  // fits, while the short playlist and the marker stay under it.
  for (int i = 0; i < 6; ++i) {
    segments_[i] = std::string(200'000, static_cast<char>('A' + i));
    origin_.addBody("/v/s" + std::to_string(i) + ".ts", segments_[i]);
  }
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write that passes
  // the limit returns an error instead, which is what the task has to handle.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process can
  // raise the soft one again afterwards.
  small.rlim_cur = 100'000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Reports r;
  queue_.addOperation(make(r, config()));
  // The outcome is kept in a variable and asserted only after the limit is restored: a failing
  // ASSERT returns from the test at once and would leave the limit on the whole process.
  const bool ended = r.waitForResult();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(r.error);
  EXPECT_FALSE(r.path);
  // All six segments exceed the limit, so none counts as arrived and progress stays at 0 through
  // every report.
  EXPECT_DOUBLE_EQ(r.progress.back().first, 0.0);

  Reports retry;
  queue_.addOperation(make(retry, config()));
  ASSERT_TRUE(retry.waitForResult());
  EXPECT_FALSE(retry.error);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(readFile(segmentPath(i)), segments_[i]) << i;
}

// Two videos share one name and folder and differ only in address. Their segments also get the
// same local names, so without the marker the first video's files would pass for the second's.
TEST_F(TaskTest, AFolderOfAnotherAddressIsNotTrusted) {
  serveStream(3, false);
  Reports first;
  queue_.addOperation(make(first, config()));
  ASSERT_TRUE(first.waitForResult());
  ASSERT_FALSE(first.error);
  // Another video under the same name and folder.
  std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
  std::vector<std::string> other;
  for (int i = 0; i < 3; ++i) {
    // Sizes 2000, 2001 and 2002 with a different digit in each, so a segment that is mixed up or
    // left over shows in the comparison.
    other.push_back(std::string(2000 + i, static_cast<char>('0' + i)));
    origin_.addBody("/w/t" + std::to_string(i) + ".ts", other.back());
    playlist += "#EXTINF:2.0,\nt" + std::to_string(i) + ".ts\n";
  }
  origin_.addBody("/w/index.m3u8", playlist + "#EXT-X-ENDLIST\n");
  origin_.clearRequests();
  Reports second;
  queue_.addOperation(make(second, config("/w/index.m3u8")));
  ASSERT_TRUE(second.waitForResult());
  ASSERT_FALSE(second.error);
  // The playlist and all three segments are requested: nothing in the folder was reused for the
  // new address.
  EXPECT_EQ(origin_.requestCount(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(readFile(segmentPath(i)), other[i]) << i;
  // The same address again trusts what is there.
  origin_.clearRequests();
  Reports third;
  queue_.addOperation(make(third, config("/w/index.m3u8")));
  ASSERT_TRUE(third.waitForResult());
  // The second task left its own address in the marker, so the third finds a match and requests
  // the playlist only.
  EXPECT_EQ(origin_.requestCount(), 1u);
}

TEST_F(TaskTest, AFolderRemovedMidDownloadFailsTheTask) {
  serveStream(6, false);
  // Holds back the last segment, so that the task is certainly still running when the folder
  // disappears.
  PathRule stall;
  stall.stall = true;
  origin_.setRule("/v/s5.ts", stall);
  Reports r;
  queue_.addOperation(make(r, config()));
  // The two waits fix the moment of removal: the request for the sixth segment has reached the
  // origin, and the other five files have been placed and reported.
  ASSERT_TRUE(origin_.waitForRequests("/v/s5.ts", 1));
  ASSERT_TRUE(origin_.waitFor([&] { return r.progressCount() == 5; }));
  fs::remove_all(dir_ / "N-plus");
  // Lets the last transfer go on after the folder is gone. The test asks only for some error and
  // no path, not for a certain code, since the loss may show when that file is stored or in the
  // check before the result.
  origin_.releaseAll();
  ASSERT_TRUE(r.waitForResult());
  EXPECT_TRUE(r.error);
  EXPECT_FALSE(r.path);
}

TEST_F(TaskTest, PlaylistFailures) {
  struct Case {
    const char* name;
    std::function<void(TestOrigin&)> setup;
    std::string url;
    platform::UrlErrorCode code;
  };
  PathRule notFound;
  notFound.status = 404;
  // The error page is itself a readable playlist. If the body were parsed without regard to the
  // status, the task would go on to request its entry instead of failing here.
  notFound.body = "#EXTM3U\nnot-here.ts\n";
  const Case cases[] = {
      {"404", [&](TestOrigin& o) { o.setRule("/v/index.m3u8", notFound); }, "/v/index.m3u8",
       platform::UrlErrorCode::badServerResponse},
      {"not a playlist", [](TestOrigin& o) { o.addBody("/v/index.m3u8", "hello"); },
       "/v/index.m3u8", platform::UrlErrorCode::unknown},
      {"empty", [](TestOrigin& o) { o.addBody("/v/index.m3u8", ""); }, "/v/index.m3u8",
       platform::UrlErrorCode::badServerResponse},
      {"over 32 MiB",
       [](TestOrigin& o) {
         // 33 << 20 is 34,603,008 bytes, just over the 33,554,432 of 32 MiB. The filler is one
         // long line starting with '#', so only the size stands against this playlist.
         o.addBody("/v/index.m3u8", "#EXTM3U\n" + std::string(33u << 20, '#') + "\n");
       },
       "/v/index.m3u8", platform::UrlErrorCode::badServerResponse},
      {"self-naming master",
       [](TestOrigin& o) {
         // The variant's name resolves to the master's own address, so following it would go on
         // without end if the loader had no bound.
         o.addBody("/v/index.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nindex.m3u8\n");
       },
       "/v/index.m3u8", platform::UrlErrorCode::badServerResponse},
  };
  for (const auto& c : cases) {
    origin_.clearRules();
    c.setup(origin_);
    Reports r;
    auto op = make(r, config(c.url));
    // Atomic because state changes can be observed on another thread while the test reads the
    // flag.
    std::atomic<bool> everExecuting{false};
    op->addObserver([&](platform::Operation& o, std::string_view, bool) {
      if (o.isExecuting()) everExecuting = true;
    });
    queue_.addOperation(op);
    ASSERT_TRUE(r.waitForResult()) << c.name;
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_TRUE(r.error->is(c.code)) << c.name << ": " << r.error->code;
    EXPECT_FALSE(r.path) << c.name;
    EXPECT_EQ(r.bytes, 0u);
    // The observer refers to everExecuting, a local of this loop pass, so the operation must be
    // done with its state changes before the pass ends.
    queue_.waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(op->isFinished());
    // When the playlist fails, the operation goes straight to finished without ever having shown
    // itself as executing.
    EXPECT_FALSE(everExecuting.load()) << c.name;
  }
  // A playlist with no entry completes at once.
  origin_.addBody("/v/empty.m3u8", "#EXTM3U\n#EXT-X-ENDLIST\n");
  Reports r;
  // With no entry there is no sub-file result to trigger the final write, so the task must start
  // it itself or it would never report.
  queue_.addOperation(make(r, config("/v/empty.m3u8")));
  ASSERT_TRUE(r.waitForResult());
  EXPECT_FALSE(r.error);
  EXPECT_EQ(readFile(dir_ / "N"), "#EXTM3U\n#EXT-X-ENDLIST\n");
}

TEST_F(TaskTest, RootRelativeVariantOnAPortRedirectAndHeaders) {
  serveStream(3);
  // The variant that should be taken is both the first listed and the one with the higher
  // bandwidth, 800000 against 300000. Its address starts with a slash, so it must be resolved
  // against the origin including its port.
  origin_.addBody("/master.m3u8",
                  "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\n/go/first.m3u8\n"
                  "#EXT-X-STREAM-INF:BANDWIDTH=300000\n/never.m3u8\n");
  PathRule redirect;
  redirect.redirectTo = "/v/index.m3u8";
  origin_.setRule("/go/first.m3u8", redirect);
  PathRule demand;
  demand.requireHeaderName = "X-Client";
  demand.requireHeaderValue = "app";
  origin_.setRule("*", demand);
  Reports r;
  auto c = config("/master.m3u8");
  // One member of each JSON kind: the string goes out as it is, the number 3 as "3", true as "1",
  // and null leaves the field out.
  c.headers = R"({"X-Client":"app","X-Count":3,"X-On":true,"X-Gone":null})";
  queue_.addOperation(make(r, c));
  ASSERT_TRUE(r.waitForResult());
  EXPECT_FALSE(r.error);
  EXPECT_DOUBLE_EQ(r.progress.back().first, 1.0);
  EXPECT_EQ(origin_.requestCount("/never.m3u8"), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(readFile(segmentPath(i)), segments_[i]);
  EXPECT_EQ(readFile(keyPath()), keyBody_);
  // Goes over everything the origin recorded, so the headers are checked on master, redirect,
  // media playlist, key and segments alike.
  for (const auto& req : origin_.requests()) {
    EXPECT_EQ(req.header("X-Count"), "3") << req.path;
    EXPECT_EQ(req.header("X-On"), "1") << req.path;
    // A null member is no field, on the playlists' requests as on the files'.
    EXPECT_FALSE(req.hasHeader("X-Gone")) << req.path;
  }
}

TEST_F(TaskTest, NestedVariantsAreFollowedAtMostEightLevels) {
  serveStream(2, false);
  // /m0.m3u8 names /m1.m3u8, ... and /mN.m3u8 names the media playlist: N + 1 variant levels.
  const struct {
    int levels;
    // Eight is the last depth that works and nine the first that fails, so the cases pin the limit
    // from both sides.
    bool completes;
  } cases[] = {{1, true}, {8, true}, {9, false}};
  for (const auto& c : cases) {
    // All cases use the same address, so the marker would match and files of an earlier case would
    // be reused. Removing the folder makes each case download for itself.
    fs::remove_all(dir_ / "N-plus");
    for (int i = 0; i < c.levels; ++i) {
      // With 1 level, /m0 names the media playlist directly; with 8, /m0 to /m7 form the chain and
      // /m7 names it. Each pass overwrites the shorter chain of the one before.
      const std::string next =
          i + 1 < c.levels ? "/m" + std::to_string(i + 1) + ".m3u8" : "/v/index.m3u8";
      origin_.addBody("/m" + std::to_string(i) + ".m3u8",
                      "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n" + next + "\n");
    }
    Reports r;
    queue_.addOperation(make(r, config("/m0.m3u8")));
    ASSERT_TRUE(r.waitForResult()) << c.levels;
    if (c.completes) {
      EXPECT_FALSE(r.error) << c.levels;
      EXPECT_DOUBLE_EQ(r.progress.back().first, 1.0) << c.levels;
    } else {
      ASSERT_TRUE(r.error) << c.levels;
      EXPECT_TRUE(r.error->is(platform::UrlErrorCode::badServerResponse));
      // Requests are not cleared between the cases, so this is the sum over all three: one each
      // for 1 and 8 levels, none for 9.
      EXPECT_EQ(origin_.requestCount("/v/index.m3u8"), 2u);  // only by the two that completed
    }
  }
}

TEST_F(TaskTest, FaultsLeaveNoFileAndARetryCompletes) {
  serveStream(5, false);
  detail::setRequestTimeoutSeconds(1);
  // Started only to obtain an address with a real port. Once it is stopped nothing listens there,
  // and a connection to it is refused.
  TestOrigin closed;
  const std::string refusedUrl = closed.url("/v/s4.ts");
  closed.stop();
  // Segment 4 names an origin that refuses connections.
  origin_.addBody("/v/index.m3u8",
                  "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\ns0.ts\n#EXTINF:2,\ns1.ts\n"
                  "#EXTINF:2,\ns2.ts\n#EXTINF:2,\ns3.ts\n#EXTINF:2,\n" +
                      refusedUrl + "\n");
  // Every segment gets a different fault: a cut transfer, 404, 500, a timeout and, for the last,
  // the refused connection.
  PathRule drop;
  drop.dropAfterBytes = 500;
  origin_.setRule("/v/s0.ts", drop);
  PathRule notFound;
  notFound.status = 404;
  origin_.setRule("/v/s1.ts", notFound);
  PathRule serverError;
  serverError.status = 500;
  origin_.setRule("/v/s2.ts", serverError);
  PathRule stall;
  stall.stall = true;
  stall.stallAfterBytes = 10;
  origin_.setRule("/v/s3.ts", stall);

  Reports r;
  queue_.addOperation(make(r, config()));
  ASSERT_TRUE(r.waitForResult());
  detail::setRequestTimeoutSeconds(60);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.progress.size(), 5u);
  EXPECT_DOUBLE_EQ(r.progress.back().first, 0.0);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(fs::exists(segmentPath(i))) << i;
  // No partial file either: only the folder's marker.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_ / "N-plus")) {
    left.push_back(e.path().filename().string());
  }
  // The comparison is exact, so it also shows that no record of placed files was written, as no
  // file was placed.
  EXPECT_EQ(left, std::vector<std::string>{PlusDownloadOperation::kSourceMarkerName});

  origin_.clearRules();
  origin_.releaseAll();
  TestOrigin back;  // the refused address is served now, from another port
  back.addBody("/v/s4.ts", segments_[4]);
  // The new origin has another port, so the playlist must name segment 4 anew. The task's own
  // address is unchanged, and the folder's marker still matches.
  origin_.addBody("/v/index.m3u8",
                  "#EXTM3U\n#EXTINF:2,\ns0.ts\n#EXTINF:2,\ns1.ts\n"
                  "#EXTINF:2,\ns2.ts\n#EXTINF:2,\ns3.ts\n#EXTINF:2,\n" +
                      back.url("/v/s4.ts") + "\n");
  Reports retry;
  queue_.addOperation(make(retry, config()));
  ASSERT_TRUE(retry.waitForResult());
  EXPECT_FALSE(retry.error);
  EXPECT_DOUBLE_EQ(retry.progress.back().first, 1.0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(readFile(segmentPath(i)), segments_[i]) << i;
}

}  // namespace
}  // namespace hlsget::tasktest

namespace hlsget::tasktest {

// A range answer that is not the range asked fails its file: no wrong byte is stored and the task
// does not complete; an origin that ignores ranges (200 with the whole resource) is cut down.
TEST_F(TaskTest, EveryRangeAnswerIsTheRangeAsked) {
  std::string whole;
  // The pattern repeats only every 251 bytes (7 and 251 share no factor), so the bytes at offsets
  // 0, 100 and 1100 differ and a range taken from the wrong place shows up.
  for (int i = 0; i < 3000; ++i) whole += static_cast<char>(i * 7 % 251);
  origin_.addBody("/r/all.bin", whole);
  // The last segment gives a length without an offset and so continues where the previous range
  // ended: 100 + 1000 = 1100, and 1900 more bytes reach the end at 3000.
  origin_.addBody("/r/index.m3u8",
                  "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:2\n"
                  "#EXT-X-MAP:URI=\"all.bin\",BYTERANGE=\"100@0\"\n"
                  "#EXTINF:2.0,\n#EXT-X-BYTERANGE:1000@100\nall.bin\n"
                  "#EXTINF:2.0,\n#EXT-X-BYTERANGE:1900\nall.bin\n#EXT-X-ENDLIST\n");
  struct Case {
    const char* name;
    PathRule rule;
    bool completes;
  };
  // Builds a rule from the defaults by changing one field, which keeps each case below to a single
  // difference.
  auto rule = [](auto set) {
    PathRule r;
    set(r);
    return r;
  };
  const Case cases[] = {
      {"206 at another offset", rule([](auto& r) { r.rangeAt = 0; }), false},
      {"206 of another length", rule([](auto& r) { r.rangeShift = 10; }), false},
      {"206 with another total", rule([](auto& r) { r.rangeClaimedTotal = 1050; }), false},
      {"416", rule([](auto& r) { r.rangeStatus = 416; }), false},
      {"200 to a range", rule([](auto& r) { r.noRange = true; }), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "N-plus");
    origin_.setRule("/r/all.bin", c.rule);
    Reports r;
    queue_.addOperation(make(r, config("/r/index.m3u8")));
    ASSERT_TRUE(r.waitForResult());
    EXPECT_EQ(!r.error, c.completes);
    EXPECT_EQ(r.path.has_value(), c.completes);
    // Whatever was stored holds the bytes of its range, and nothing else.
    const std::pair<std::string, std::string> files[] = {{"init-0.mp4", whole.substr(0, 100)},
                                                         {"0.ts", whole.substr(100, 1000)},
                                                         {"1.ts", whole.substr(1100, 1900)}};
    // A failing case may still store a file whose own answer was right, so the content is checked
    // for whatever exists, and only the full count of three is tied to success.
    int stored = 0;
    for (const auto& [name, bytes] : files) {
      std::string found;
      for (const auto& e : fs::directory_iterator(dir_ / "N-plus")) {
        const std::string n = e.path().filename().string();
        // Compares only the part before the dot, so the check does not depend on the extension
        // chosen for the stored file. Names starting with a dot are passed over.
        if (n.rfind(name.substr(0, name.find('.')), 0) == 0 && n[0] != '.') found = e.path();
      }
      if (found.empty()) continue;
      ++stored;
      // Compares inside EXPECT_TRUE so that a mismatch prints the file's path and not thousands of
      // binary bytes.
      EXPECT_TRUE(readFile(found) == bytes) << found;
    }
    EXPECT_EQ(stored == 3, c.completes) << stored;
  }
}

}  // namespace hlsget::tasktest

namespace hlsget::tasktest {

// A stored file that changed after it was placed (cut, grown, one byte flipped) is fetched again
// by the next task for the folder, and the copy is whole; the others are reused. A folder with no
// record (a copy made before records were kept) trusts what it finds, as it always did.
TEST_F(TaskTest, AStoredFileThatChangedIsFetchedAgain) {
  serveStream(4);
  Reports first;
  queue_.addOperation(make(first, config()));
  ASSERT_TRUE(first.waitForResult());
  ASSERT_FALSE(first.error);
  ASSERT_TRUE(fs::exists(dir_ / "N-plus" / FileRecord::kName));

  struct Change {
    const char* name;
    std::function<void(const std::string&)> apply;
  };
  // The first two changes alter the size. Overwriting one byte in place leaves the size alone, so
  // there only the fingerprint can reveal it.
  const Change changes[] = {
      {"cut", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
      {"grown", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"a byte flipped",
       [](const std::string& p) {
         // Opening for both reading and writing keeps the existing content; writing alone would
         // truncate the file. In a file longer than 100 bytes the put replaces one byte, while a
         // shorter one would grow.
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);
         f.put('#');
       }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    // The folder is not reset between passes: each change is applied to files that the previous
    // pass has fetched again, which the comparisons at the end of the loop confirm.
    change.apply(segmentPath(2));
    change.apply(keyPath());
    origin_.clearRequests();
    Reports again;
    queue_.addOperation(make(again, config()));
    ASSERT_TRUE(again.waitForResult());
    EXPECT_FALSE(again.error);
    EXPECT_EQ(origin_.requestsFor("/v/s2.ts").size(), 1u);
    EXPECT_EQ(origin_.requestsFor("/v/k.bin").size(), 1u);
    EXPECT_EQ(origin_.requestCount(), 3u);  // the playlist, the key and that one segment
    for (int i = 0; i < 4; ++i) EXPECT_EQ(readFile(segmentPath(i)), segments_[i]) << i;
    EXPECT_EQ(readFile(keyPath()), keyBody_);
  }

  // An earlier copy: no record. A cut file is trusted as before (and entered in the record).
  fs::remove(dir_ / "N-plus" / FileRecord::kName);
  fs::resize_file(segmentPath(1), 10);
  origin_.clearRequests();
  Reports old;
  queue_.addOperation(make(old, config()));
  ASSERT_TRUE(old.waitForResult());
  EXPECT_EQ(origin_.requestCount(), 1u);
  // With no record to compare against, the cut file is kept at its 10 bytes and counts as arrived.
  EXPECT_EQ(fs::file_size(segmentPath(1)), 10u);
  EXPECT_TRUE(fs::exists(dir_ / "N-plus" / FileRecord::kName));
}

// The record is read back as outside input: lines that are not entries are skipped.
TEST(FileRecordText, OnlyWellFormedLinesAreEntries) {
  // An entry is the word xxh3, 16 hex digits, a size, a name inside the folder and a line feed.
  // The bad lines each break one of these: a path leading out, a short or non-hex hash, a negative
  // size, an absolute path, a missing line feed.
  const std::string text =
      "xxh3 00000000000000ff 12 0.ts\n"
      "xxh3 00000000000000ff 12 ../x\n"
      "xxh3 0ff 12 1.ts\n"
      "xxh3 00000000000000ff -1 2.ts\n"
      "xxh3 00000000000000fg 12 3.ts\n"
      "xxh3 00000000000000ff 12 /abs\n"
      "garbage\n"
      "xxh3 0000000000000001 7 media-0/4.ts\n"
      "xxh3 0000000000000002 9 0.ts\n"
      "xxh3 0000000000000003 9 5.ts";  // no line feed: a write that did not finish
  auto entries = FileRecord::parse(text);
  // Checked before the lookups because operator[] would add an empty entry for a name that is
  // missing.
  ASSERT_EQ(entries.size(), 2u);
  // 0.ts stands in the text twice and the later line wins: size 9 with hash 2 replaces size 12
  // with hash ff.
  EXPECT_EQ(entries["0.ts"], (FileRecord::Entry{9, 2}));
  EXPECT_EQ(entries["media-0/4.ts"], (FileRecord::Entry{7, 1}));
}

}  // namespace hlsget::tasktest

namespace hlsget::tasktest {

// Playlists as they are found in the field: closed captions that name a URI, an empty byte
// range, and variables (EXT-X-DEFINE) in each of their forms.
TEST_F(TaskTest, ClosedCaptionsAndAnEmptyRangeAreCopiedWithoutARequest) {
  const std::string seg(1000, 's');
  origin_.addBody("/cc/s.ts", seg);
  origin_.addBody("/cc/media.m3u8",
                  "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-VERSION:4\n"
                  "#EXTINF:2.0,\n#EXT-X-BYTERANGE:500@0\ns.ts\n"
                  "#EXTINF:0.0,\n#EXT-X-BYTERANGE:0@10\ns.ts\n"
                  "#EXTINF:2.0,\n#EXT-X-BYTERANGE:500@500\ns.ts\n#EXT-X-ENDLIST\n");
  origin_.addBody("/cc/en.vtt", "WEBVTT\n");
  origin_.addBody("/cc/subs.m3u8",
                  "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:6.0,\nen.vtt\n#EXT-X-ENDLIST\n");
  // The captions' URI is not served: a request for it would fail the copy.
  origin_.addBody("/cc/index.m3u8",
                  "#EXTM3U\n"
                  "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",NAME=\"English\","
                  "INSTREAM-ID=\"CC1\",URI=\"captions.m3u8\"\n"
                  "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"s\",URI=\"subs.m3u8\"\n"
                  "#EXT-X-STREAM-INF:BANDWIDTH=1000,CLOSED-CAPTIONS=\"cc\",SUBTITLES=\"subs\"\n"
                  "media.m3u8\n");
  Reports r;
  queue_.addOperation(make(r, config("/cc/index.m3u8")));
  ASSERT_TRUE(r.waitForResult());
  ASSERT_FALSE(r.error) << r.error->message;
  EXPECT_TRUE(origin_.requestsFor("/cc/captions.m3u8").empty());
  // A range of length 0 has no form in a Range header, since its last byte would lie before its
  // first (10 to 9). Rounding it up to 10-10 would fetch a byte that does not belong to the entry.
  for (const auto& q : origin_.requestsFor("/cc/s.ts")) EXPECT_NE(q.header("Range"), "bytes=10-10");
  // Three entries name s.ts, but only the two with bytes in them cause a request.
  EXPECT_EQ(origin_.requestsFor("/cc/s.ts").size(), 2u);
  // The empty entry still gets a file of its own, so that the local playlist has something to
  // name.
  EXPECT_EQ(fs::file_size(segmentPath(1)), 0u);
  EXPECT_EQ(readFile(segmentPath(0)), seg.substr(0, 500));
  const std::string master = readFile(dir_ / "N");
  EXPECT_NE(master.find("TYPE=CLOSED-CAPTIONS"), std::string::npos) << master;
  // The captions tag is kept and only its URI is dropped; left in, it would point to a file that
  // the copy does not have.
  EXPECT_EQ(master.find("captions.m3u8"), std::string::npos) << master;
  // Enqueued again, the empty file is reused as any other.
  origin_.clearRequests();
  Reports again;
  queue_.addOperation(make(again, config("/cc/index.m3u8")));
  ASSERT_TRUE(again.waitForResult());
  EXPECT_FALSE(again.error);
  EXPECT_TRUE(origin_.requestsFor("/cc/s.ts").empty());
}

TEST_F(TaskTest, VariablesAreReadAndReplaced) {
  const std::string a(800, 'a'), b(900, 'b'), key = "0123456789abcdef";
  origin_.addBody("/d/x/s0.ts", a);
  origin_.addBody("/d/x/s1.ts", b);
  origin_.addBody("/d/x/k.bin", key);
  // A media playlist of its own: NAME/VALUE and QUERYPARAM.
  origin_.addBody("/d/media.m3u8",
                  "#EXTM3U\n#EXT-X-TARGETDURATION:2\n"
                  "#EXT-X-DEFINE:NAME=\"dir\",VALUE=\"x\"\n"
                  "#EXT-X-DEFINE:QUERYPARAM=\"token\"\n"
                  "#EXT-X-KEY:METHOD=AES-128,URI=\"{$dir}/k.bin?t={$token}\"\n"
                  "#EXTINF:2.0,\n{$dir}/s0.ts?t={$token}\n"
                  "#EXTINF:2.0,\n{$dir}/s1.ts\n#EXT-X-ENDLIST\n");
  // A master whose variant imports the master's variable.
  origin_.addBody("/d/master.m3u8",
                  "#EXTM3U\n#EXT-X-DEFINE:NAME=\"dir\",VALUE=\"x\"\n"
                  "#EXT-X-DEFINE:NAME=\"list\",VALUE=\"variant\"\n"
                  "#EXT-X-STREAM-INF:BANDWIDTH=1000\n{$list}.m3u8\n");
  // The variant defines nothing itself. Its references resolve only if the master's value for dir
  // is handed down while the variant is loaded.
  origin_.addBody("/d/variant.m3u8",
                  "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-DEFINE:IMPORT=\"dir\"\n"
                  "#EXTINF:2.0,\n{$dir}/s0.ts\n#EXTINF:2.0,\n{$dir}/s1.ts\n#EXT-X-ENDLIST\n");
  struct Case {
    const char* name;
    std::string url;
    std::string query;  // what the first segment's request carries
  };
  // In the first case token comes from the playlist's own address, so {$dir}/s0.ts?t={$token}
  // becomes x/s0.ts?t=abc. In the second, {$list}.m3u8 becomes variant.m3u8 and the segment
  // carries no query.
  const Case cases[] = {{"NAME/VALUE and QUERYPARAM", "/d/media.m3u8?token=abc", "?t=abc"},
                        {"IMPORT", "/d/master.m3u8", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    origin_.clearRequests();
    Reports r;
    queue_.addOperation(make(r, config(c.url)));
    ASSERT_TRUE(r.waitForResult());
    ASSERT_FALSE(r.error) << r.error->message;
    auto first = origin_.requestsFor("/d/x/s0.ts");
    ASSERT_EQ(first.size(), 1u);
    // The target includes the query, which the lookup by path above leaves out, so this is where
    // the replaced token is checked.
    EXPECT_EQ(first[0].target, "/d/x/s0.ts" + c.query);
    EXPECT_EQ(readFile(segmentPath(0)), a);
    EXPECT_EQ(readFile(segmentPath(1)), b);
    const std::string local = readFile(dir_ / "N");
    EXPECT_EQ(local.find("EXT-X-DEFINE"), std::string::npos) << local;
    // The local playlist holds the replaced values only: with the definitions gone, a reference
    // left in it could not be resolved by a player.
    EXPECT_EQ(local.find("{$"), std::string::npos) << local;
  }
}

TEST_F(TaskTest, VariablesThatCannotBeReadFailTheTaskBeforeAnyFile) {
  origin_.addBody("/e/s.ts", std::string(100, 's'));
  const std::string head = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
  // Every case ends in a valid segment that the origin serves, so a task that skipped the bad line
  // would succeed and be noticed.
  const std::string tail = "#EXTINF:2.0,\ns.ts\n#EXT-X-ENDLIST\n";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"an undefined reference in a URI", head + "#EXTINF:2.0,\n{$nope}/s.ts\n" + tail},
      {"an undefined reference in an attribute",
       head + "#EXT-X-KEY:METHOD=AES-128,URI=\"{$nope}.key\"\n" + tail},
      {"a reference before its definition",
       head + "#EXTINF:2.0,\n{$late}s.ts\n#EXT-X-DEFINE:NAME=\"late\",VALUE=\"\"\n" + tail},
      {"IMPORT without a master", head + "#EXT-X-DEFINE:IMPORT=\"dir\"\n" + tail},
      {"a missing query parameter", head + "#EXT-X-DEFINE:QUERYPARAM=\"token\"\n" + tail},
      {"a name defined twice",
       head + "#EXT-X-DEFINE:NAME=\"a\",VALUE=\"1\"\n#EXT-X-DEFINE:NAME=\"a\",VALUE=\"2\"\n" +
           tail},
      {"NAME without VALUE", head + "#EXT-X-DEFINE:NAME=\"a\"\n" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    origin_.addBody("/e/index.m3u8", c.text);
    origin_.clearRequests();
    Reports r;
    // The address does have a query, but no token in it, so the QUERYPARAM case fails on the
    // missing name and not on a missing query.
    queue_.addOperation(make(r, config("/e/index.m3u8?other=1")));
    ASSERT_TRUE(r.waitForResult());
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->is(platform::UrlErrorCode::unsupportedURL));
    // Only the playlist was requested: the whole text is judged before the first download, even
    // where a good segment follows the bad line.
    EXPECT_EQ(origin_.requestCount(), 1u);
    // Since the folder was removed beforehand, this shows that not even the downloaded playlist
    // text was saved.
    EXPECT_FALSE(fs::exists(dir_ / "N"));
  }
  // An import the master does not define.
  origin_.addBody("/e/variant.m3u8", head + "#EXT-X-DEFINE:IMPORT=\"dir\"\n" + tail);
  // The master does define a variable, just not the one imported, so the import must fail by name
  // and not only when there are no definitions.
  origin_.addBody("/e/master.m3u8",
                  "#EXTM3U\n#EXT-X-DEFINE:NAME=\"other\",VALUE=\"x\"\n"
                  "#EXT-X-STREAM-INF:BANDWIDTH=1\nvariant.m3u8\n");
  Reports r;
  queue_.addOperation(make(r, config("/e/master.m3u8")));
  ASSERT_TRUE(r.waitForResult());
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->is(platform::UrlErrorCode::unsupportedURL));
  EXPECT_TRUE(origin_.requestsFor("/e/s.ts").empty());
}

}  // namespace hlsget::tasktest
