// Background sessions: task identifiers, states, byte counts, listing, the per-host limit, and
// resume data round trips against the loopback origin.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <fstream>
#include <set>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/net/url/url_session.h"
#include "platform/net/url/url_test_support.h"
#include "tests/support/origin/test_origin.h"

namespace {

using namespace urltest;
using platform::ResumeData;
using platform::UrlRequest;
using platform::UrlSession;
using platform::UrlSessionConfiguration;
using platform::UrlSessionTaskState;
using testsupport::PathRule;
using testsupport::TestOrigin;

// Gives each test its own folder, origin, delegate and session. The session is declared last and
// so released first, while the folder outlives everything that may still write to it.
class Background : public ::testing::Test {
 protected:
  Background() {
    config = UrlSessionConfiguration::background("com.example.test.background");
    // Partial files go to a subfolder of the test's own folder, so tests can plant files in it, or
    // beside it, and see which ones the session touches.
    config.downloadDirectory = dir.path() / "partial";
    session = UrlSession::create(config, delegate);
  }
  ~Background() override {
    session->invalidateAndCancel();
    // Waits until the session reports its end, so that the overlap count is read after the last
    // callback and no callback meets a fixture that is being torn down.
    EXPECT_TRUE(delegate->waitFor("invalid"));
    EXPECT_EQ(delegate->overlaps(), 0) << "two delegate callbacks ran at once";
  }

  // Turns the callback listing into a blocking call. The callback refers to the local promise,
  // which stays alive because the function returns after the value has arrived.
  std::vector<std::shared_ptr<platform::UrlSessionTask>> allTasks() {
    std::promise<UrlSession::TaskList> p;
    session->getAllTasks([&](UrlSession::TaskList list) { p.set_value(std::move(list)); });
    auto f = p.get_future();
    EXPECT_EQ(f.wait_for(kDeadline), std::future_status::ready);
    return f.get();
  }

  // Cancels `task` producing resume data and waits for both ends.
  std::string cancelForResumeData(const std::shared_ptr<platform::UrlSessionDownloadTask>& task) {
    // The resume data and the delegate's completion arrive separately, so both are awaited before
    // the state and error are checked. If no data was produced, the result is an empty string.
    std::promise<std::optional<std::string>> p;
    task->cancelByProducingResumeData([&](std::optional<std::string> d) { p.set_value(d); });
    auto f = p.get_future();
    EXPECT_EQ(f.wait_for(kDeadline), std::future_status::ready);
    auto data = f.get();
    EXPECT_TRUE(delegate->waitForCompletion(task->taskIdentifier()));
    EXPECT_EQ(task->state(), UrlSessionTaskState::completed);
    EXPECT_EQ(task->error()->name(), "cancelled");
    return data.value_or("");
  }

  testsupport::TempFolder dir;
  TestOrigin origin;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  UrlSessionConfiguration config;
  std::shared_ptr<UrlSession> session;
};

TEST_F(Background, ConfigurationNamesTheSessionAndLimitsConnections) {
  EXPECT_EQ(session->configuration().identifier, "com.example.test.background");
  EXPECT_EQ(session->configuration().httpMaximumConnectionsPerHost, 3);
}

// Uses three downloads: one with a known length, one without, and one that stalls after 1000 of
// its 5000 bytes. The stalled one gives a steady running state to inspect while the other two
// finish.
TEST_F(Background, IdentifiersStatesCountsAndListing) {
  std::string sized = patternBody(150000), unsized = patternBody(90000, 3);
  origin.addBody("/sized", sized);
  origin.addBody("/unsized", unsized);
  PathRule noLength;
  // With no Content-Length the expected count has to stay at -1, even after the whole body has
  // arrived.
  noLength.noContentLength = true;
  origin.setRule("/unsized", noLength);
  PathRule stall;
  stall.stall = true;
  stall.stallAfterBytes = 1000;
  origin.addBody("/held", patternBody(5000));
  origin.setRule("/held", stall);

  auto a = session->downloadTask(UrlRequest(origin.url("/sized")));
  auto b = session->downloadTask(UrlRequest(origin.url("/unsized")));
  auto held = session->downloadTask(UrlRequest(origin.url("/held")));
  std::set<std::uint64_t> ids{a->taskIdentifier(), b->taskIdentifier(), held->taskIdentifier()};
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_LT(a->taskIdentifier(), b->taskIdentifier());
  for (auto& t : {a, b, held}) {
    EXPECT_EQ(t->state(), UrlSessionTaskState::suspended);
    EXPECT_EQ(t->countOfBytesReceived(), 0);
    EXPECT_EQ(t->countOfBytesExpectedToReceive(), -1);
  }
  // The listing follows the order of creation, and it includes tasks that have not been resumed
  // yet.
  auto listed = allTasks();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], a);
  EXPECT_EQ(listed[2], held);

  for (auto& t : {a, b, held}) t->resume();
  // Running now, or already done: its small body may arrive before this line.
  EXPECT_NE(a->state(), UrlSessionTaskState::suspended);
  // Two is the most that can complete here, since the origin holds back the rest of the third
  // body.
  ASSERT_TRUE(eventually([&] { return delegate->completedCount() == 2; }));
  ASSERT_TRUE(eventually([&] { return held->countOfBytesReceived() == 1000; }));
  EXPECT_EQ(held->state(), UrlSessionTaskState::running);
  EXPECT_EQ(held->countOfBytesExpectedToReceive(), 5000);

  // `body` is a reference to one of the strings above, which outlive the array. The expected count
  // is 150000 for the sized download and -1 for the other.
  struct Expect {
    std::shared_ptr<platform::UrlSessionDownloadTask> task;
    const std::string& body;
    std::int64_t expected;
  } done[] = {{a, sized, static_cast<std::int64_t>(sized.size())}, {b, unsized, -1}};
  for (auto& e : done) {
    SCOPED_TRACE(e.task->originalRequest().url);
    auto id = e.task->taskIdentifier();
    EXPECT_EQ(e.task->state(), UrlSessionTaskState::completed);
    EXPECT_FALSE(e.task->error());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of up to 150000
    // bytes.
    EXPECT_TRUE(delegate->file(id) == e.body);
    EXPECT_EQ(e.task->countOfBytesReceived(), static_cast<std::int64_t>(e.body.size()));
    EXPECT_EQ(e.task->countOfBytesExpectedToReceive(), e.expected);
    // The progress steps add up, and the last report carries the final counts.
    EXPECT_EQ(delegate->progressSum(id), static_cast<std::int64_t>(e.body.size()));
    EXPECT_EQ(delegate->lastTotal(id), static_cast<std::int64_t>(e.body.size()));
    EXPECT_EQ(delegate->lastExpected(id), e.expected);
    EXPECT_FALSE(std::filesystem::exists(delegate->location(id)));
  }
  // Completed tasks drop out of the listing, which leaves the stalled one.
  listed = allTasks();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], held);

  held->cancel();
  // The cancellation may or may not have finished by now, so all that is certain is that the task
  // is no longer running. The final state is checked after the third completion.
  EXPECT_NE(held->state(), UrlSessionTaskState::running);
  ASSERT_TRUE(eventually([&] { return delegate->completedCount() == 3; }));
  EXPECT_EQ(held->state(), UrlSessionTaskState::completed);
  EXPECT_TRUE(allTasks().empty());
  // Per task, progress comes before the finished file, and the completion last.
  auto ev = delegate->events();
  EXPECT_EQ(ev.back(), "complete cancelled");
}

// Starts eight downloads of one file at once. The 150 ms delay before the first byte keeps
// requests open long enough to overlap, so the origin can see how many are in flight together.
TEST_F(Background, AtMostThreeConnectionsPerHost) {
  origin.addBody("/file", patternBody(20000));
  PathRule slow;
  slow.delayFirstByteMs = 150;
  origin.setRule("/file", slow);
  std::vector<std::shared_ptr<platform::UrlSessionDownloadTask>> tasks;
  for (int i = 0; i < 8; ++i)
    tasks.push_back(session->downloadTask(UrlRequest(origin.url("/file"))));
  for (auto& t : tasks) t->resume();
  // The streamed text is built only if the wait fails. It ends with a state:bytes pair for each
  // task, which shows where the stuck ones stopped.
  ASSERT_TRUE(eventually([&] { return delegate->completedCount() == tasks.size(); }))
      << "requests " << origin.requestCount() << " inflight " << origin.inFlight() << " finished "
      << origin.finishedCount() << " completed " << delegate->completedCount() << [&] {
           std::string s;
           for (auto& t : tasks)
             s += " " + std::to_string(static_cast<int>(t->state())) + ":" +
                  std::to_string(t->countOfBytesReceived());
           return s;
         }();
  // An exact match, so the test also fails if the session uses fewer connections than its limit
  // allows.
  EXPECT_EQ(origin.maxInFlight(), 3);
  EXPECT_EQ(origin.requestCount("/file"), 8u);
  for (auto& t : tasks) EXPECT_FALSE(t->error());
}

// Stops a download of 1048576 bytes at 300000, then continues it from the resume data. The second
// request must ask for the rest alone, on condition that the validator still matches, and the
// joined file must equal the body.
TEST_F(Background, CancelledTaskResumesWithRangeAndIfRange) {
  std::string body = patternBody(1 << 20);
  origin.addBody("/file", body);
  PathRule stall;
  stall.stall = true;
  stall.stallAfterBytes = 300000;
  origin.setRule("/file", stall);
  UrlRequest request(origin.url("/file"));
  // A header of the caller's own, to check that it is stored in the resume data and sent again by
  // the resumed task.
  request.setValue("X-Token", "secret");
  auto first = session->downloadTask(request);
  first->resume();
  // Waiting for the exact stall point fixes the offset that the resume data and the later Range
  // header must carry.
  ASSERT_TRUE(eventually([&] { return first->countOfBytesReceived() == 300000; }));
  std::string data = cancelForResumeData(first);
  auto decoded = ResumeData::decode(data);
  ASSERT_TRUE(decoded) << data;
  EXPECT_EQ(decoded->url, origin.url("/file"));
  EXPECT_EQ(decoded->bytesReceived, 300000);
  EXPECT_EQ(decoded->bytesExpected, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(decoded->headers.value("X-Token"), "secret");
  std::string etag = first->response()->value("ETag").value();
  EXPECT_EQ(decoded->etag, etag);
  EXPECT_TRUE(std::filesystem::exists(decoded->partialFile)) << "the partial bytes are kept";
  EXPECT_FALSE(delegate->has("finished"));

  // The stall rule has to go first, or it would still apply to the path when the second task asks
  // for it.
  origin.clearRules();
  auto second = session->downloadTaskWithResumeData(data);
  ASSERT_TRUE(second);
  EXPECT_NE(second->taskIdentifier(), first->taskIdentifier());
  EXPECT_EQ(second->countOfBytesReceived(), 0);
  second->resume();
  ASSERT_TRUE(delegate->waitForCompletion(second->taskIdentifier()));
  EXPECT_FALSE(second->error());
  auto requests = origin.requestsFor("/file");
  // Index 0 is the stalled request and index 1 the resumed one.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Range"), "bytes=300000-");
  EXPECT_EQ(requests[1].header("If-Range"), etag);
  EXPECT_EQ(requests[1].header("X-Token"), "secret");
  EXPECT_TRUE(delegate->has("resume 300000 " + std::to_string(body.size())));
  EXPECT_TRUE(delegate->file(second->taskIdentifier()) == body) << "not byte-identical";
  EXPECT_EQ(second->countOfBytesReceived(), static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(delegate->lastTotal(second->taskIdentifier()), static_cast<std::int64_t>(body.size()));
  // The steps add up to 748576 here, whereas the running total above includes the 300000 bytes
  // kept from the first task and ends at 1048576.
  EXPECT_EQ(delegate->progressSum(second->taskIdentifier()),
            static_cast<std::int64_t>(body.size()) - 300000)
      << "progress steps count only the bytes written after the resume";
  EXPECT_FALSE(std::filesystem::exists(decoded->partialFile));
}

// When the origin cannot continue where the transfer stopped, the download starts again from the
// beginning and still ends with one whole body.
TEST_F(Background, ResumeThatCannotContinueStartsAgainAndEndsWhole) {
  // `change` runs between the cancellation and the resume. It takes the body by reference, so a
  // case that alters what the origin serves also alters what the test expects to receive.
  struct Case {
    std::string name;
    std::function<void(TestOrigin&, std::string& body, const std::string& etag)> change;
    bool partialGone;
    bool noValidator;   // the resume data carries neither ETag nor Last-Modified
    std::string range;  // the Range header of the first request after resuming, "" none
    int requestsAfter;  // requests the resumed task makes
  } cases[] = {
      {"origin ignores Range",
       [](TestOrigin& o, std::string&, const std::string&) {
         // The origin answers with the whole body at once, so the same response can be used and
         // one request is enough.
         PathRule r;
         r.noRange = true;
         o.setRule("/file", r);
       },
       false, false, "bytes=200000-", 1},
      {"body changed (validator differs)",
       [](TestOrigin& o, std::string& body, const std::string&) {
         // The new body has another validator, so If-Range does not match and the origin sends the
         // whole new body in its first answer.
         body = patternBody(400000, 9);
         o.addBody("/file", body);
       },
       false, false, "bytes=200000-", 1},
      {"body shrank under the same validator (416)",
       [](TestOrigin& o, std::string& body, const std::string& etag) {
         // The body now ends at 150000, before the requested offset of 200000, while the unchanged
         // ETag hides the change. The range cannot be met, and a second request without Range is
         // needed.
         body = patternBody(150000, 5);
         o.addBody("/file", body);
         PathRule r;
         r.etag = etag;
         o.setRule("/file", r);
       },
       false, false, "bytes=200000-", 2},
      {"a 206 at another offset",
       [](TestOrigin& o, std::string&, const std::string&) {
         PathRule r;
         // Appending a part that starts somewhere other than 200000 would corrupt the file, so the
         // answer has to be dropped and the download asked for again.
         r.rangeShift = 1000;
         o.setRule("/file", r);
       },
       false, false, "bytes=200000-", 2},
      {"412 to the range request",
       [](TestOrigin& o, std::string&, const std::string&) {
         PathRule r;
         r.rangeStatus = 412;
         o.setRule("/file", r);
       },
       false, false, "bytes=200000-", 2},
      {"origin ignores If-Range and the body changed (206 under another validator)",
       [](TestOrigin& o, std::string& body, const std::string&) {
         body = patternBody(500000, 3);
         o.addBody("/file", body);
         PathRule r;
         // The part comes from a different body than the 200000 bytes on disk. The changed
         // validator in the 206 is what reveals that, and joining the two would give a file that
         // matches neither body.
         r.ignoreIfRange = true;
         o.setRule("/file", r);
       },
       false, false, "bytes=200000-", 2},
      {"partial file gone", [](TestOrigin&, std::string&, const std::string&) {}, true, false, "",
       1},
      {"no validator", [](TestOrigin&, std::string&, const std::string&) {}, false, true, "", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = patternBody(500000);
    origin.addBody("/file", body);
    PathRule stall;
    stall.stall = true;
    stall.stallAfterBytes = 200000;
    origin.setRule("/file", stall);
    // The cases share one origin, so its request log is emptied to let the indexes and counts
    // below start at this case's first download.
    origin.clearRequests();
    auto first = session->downloadTask(UrlRequest(origin.url("/file")));
    first->resume();
    ASSERT_TRUE(eventually([&] { return first->countOfBytesReceived() == 200000; }));
    std::string data = cancelForResumeData(first);
    auto decoded = ResumeData::decode(data);
    ASSERT_TRUE(decoded);
    // Comes before `change`, which may set a rule of its own for the same path.
    origin.clearRules();
    c.change(origin, body, decoded->etag);
    if (c.partialGone) std::filesystem::remove(decoded->partialFile);
    // The resumed task reads the encoded text, so the edited copy has to be encoded again to take
    // effect.
    if (c.noValidator) {
      decoded->etag.clear();
      decoded->lastModified.clear();
      data = decoded->encode();
    }

    auto second = session->downloadTaskWithResumeData(data);
    ASSERT_TRUE(second);
    second->resume();
    ASSERT_TRUE(delegate->waitForCompletion(second->taskIdentifier()));
    EXPECT_FALSE(second->error());
    auto requests = origin.requestsFor("/file");
    // The extra one is the stalled download, so a case with two requests after resuming expects
    // three in the log.
    ASSERT_EQ(requests.size(), 1u + c.requestsAfter);
    EXPECT_EQ(requests[1].header("Range").value_or(""), c.range);
    // The repeated request must leave out Range, or it would run into the same obstacle again.
    if (c.requestsAfter > 1) {
      EXPECT_FALSE(requests.back().hasHeader("Range"));
    }
    EXPECT_TRUE(delegate->has("resume 0 " + std::to_string(body.size())));
    EXPECT_TRUE(delegate->file(second->taskIdentifier()) == body) << "not the whole body";
    EXPECT_EQ(second->countOfBytesReceived(), static_cast<std::int64_t>(body.size()));
    // None of the 200000 earlier bytes are reused, so the steps cover the whole body, unlike after
    // a successful resume.
    EXPECT_EQ(delegate->progressSum(second->taskIdentifier()),
              static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(second->response()->statusCode, 200);
  }
}

// Partial files that no live transfer holds (their process was killed) are removed when a session
// first uses the folder; those of live transfers, of resume data this process keeps, and other
// files stay.
TEST_F(Background, AbandonedPartialFilesAreRemovedWhenASessionStarts) {
  std::string body = patternBody(300000);
  origin.addBody("/file", body);
  PathRule stall;
  stall.stall = true;
  stall.stallAfterBytes = 100000;
  origin.setRule("/file", stall);
  auto paused = session->downloadTask(UrlRequest(origin.url("/file")));
  paused->resume();
  ASSERT_TRUE(eventually([&] { return paused->countOfBytesReceived() == 100000; }));
  const std::string data = cancelForResumeData(paused);
  const auto kept = ResumeData::decode(data)->partialFile;
  origin.clearRules();

  const auto folder = config.downloadDirectory;
  // The temporary stream closes at the end of its statement, so the contents are on disk before
  // the file is locked or a session looks at it.
  auto make = [&](const std::string& name) {
    std::ofstream(folder / name) << "partial bytes";
    return folder / name;
  };
  const auto abandoned = make("dl-00000000000000a1.part");
  const auto abandoned2 = make("dl-00000000000000a2.part");
  const auto live = make("dl-00000000000000b1.part");
  // Shares the .part ending but not the dl- prefix and hexadecimal digits of the others, so the
  // ending alone must not be enough for removal.
  const auto other = make("notes.part");
  // Another live transfer holds its file.
  int held = ::open(live.c_str(), O_RDWR | O_CLOEXEC);
  // A lock from flock belongs to the open file description, so it also conflicts with a lock tried
  // through another open in this same process. That lets the test play the part of another
  // transfer.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  auto secondDelegate = std::make_shared<RecordingDelegate>();
  auto second = UrlSession::create(config, secondDelegate);
  // Checked without waiting, so the removal must be finished by the time create returns.
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  EXPECT_FALSE(std::filesystem::exists(abandoned2));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::exists(kept)) << "resume data of this process still needs it";
  ::close(held);

  // The kept partial still resumes where it stopped.
  origin.clearRequests();
  // The data came from the first session and is used in the second, so resuming must not depend on
  // the session that produced it.
  auto resumed = second->downloadTaskWithResumeData(data);
  ASSERT_TRUE(resumed);
  resumed->resume();
  ASSERT_TRUE(secondDelegate->waitForCompletion(resumed->taskIdentifier()));
  EXPECT_TRUE(secondDelegate->file(resumed->taskIdentifier()) == body);
  EXPECT_EQ(origin.requestsFor("/file").at(0).header("Range"), "bytes=100000-");
  // The fixture ends its own session only, so this one is shut down here and its last callback
  // awaited.
  second->invalidateAndCancel();
  EXPECT_TRUE(secondDelegate->waitFor("invalid"));
}

TEST_F(Background, ResumeDataIsRefusedOrConfined) {
  // Text that cannot be parsed and an object without the needed fields both give a null task
  // instead of one that fails later.
  EXPECT_FALSE(session->downloadTaskWithResumeData("not json"));
  EXPECT_FALSE(session->downloadTaskWithResumeData("{}"));

  // A partial file outside the session's download folder is never written to or removed.
  std::string body = patternBody(50000);
  origin.addBody("/file", body);
  // The name has the form of a real partial file, and the file lies one level above the download
  // folder, so its place is what rules it out.
  std::filesystem::path outside = dir.path() / "dl-0123456789abcdef.part";
  std::ofstream(outside) << "precious";
  ResumeData r;
  r.url = origin.url("/file");
  // Equals the length of "precious", and an ETag is set as well, so neither a wrong size nor a
  // missing validator can explain why no range is requested.
  r.bytesReceived = 8;
  r.bytesExpected = 50000;
  r.partialFile = outside.string();
  r.etag = "\"e\"";
  auto task = session->downloadTaskWithResumeData(r.encode());
  // The data is still accepted; the task ignores the outside file and downloads the whole body
  // afresh.
  ASSERT_TRUE(task);
  task->resume();
  ASSERT_TRUE(delegate->waitForCompletion(task->taskIdentifier()));
  EXPECT_FALSE(task->error());
  EXPECT_TRUE(delegate->file(task->taskIdentifier()) == body);
  EXPECT_EQ(readFile(outside), "precious");
  EXPECT_FALSE(origin.requestsFor("/file").at(0).hasHeader("Range"));
}

TEST_F(Background, ResumeDataOfACompletedOrUnstartedTask) {
  origin.addBody("/file", "small");
  auto done = session->downloadTask(UrlRequest(origin.url("/file")));
  done->resume();
  ASSERT_TRUE(delegate->waitForCompletion(done->taskIdentifier()));
  std::promise<std::optional<std::string>> p;
  // The callback must still run for a finished task, with no data, or the wait below would time
  // out.
  done->cancelByProducingResumeData([&](auto d) { p.set_value(d); });
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(f.get()) << "a completed task has nothing to resume";
  // A cancellation that comes after completion must not turn the success into an error.
  EXPECT_FALSE(done->error());

  // A task that never started resumes as a fresh download.
  auto idle = session->downloadTask(UrlRequest(origin.url("/file")));
  // This task was not resumed, yet the helper expects it to complete as cancelled and to hand over
  // data that a new task can start from.
  std::string data = cancelForResumeData(idle);
  auto again = session->downloadTaskWithResumeData(data);
  ASSERT_TRUE(again);
  again->resume();
  ASSERT_TRUE(delegate->waitForCompletion(again->taskIdentifier()));
  EXPECT_EQ(delegate->file(again->taskIdentifier()), "small");
}

}  // namespace
