// The task operation against the loopback test origin: pause, resume, cancel and the number of
// transfers at once.
#include "hlsget/engine/task_test_fixture.h"

namespace hlsget::tasktest {
namespace {

// A transfer that the origin breaks off during a pause is no failure: handleDownload sees
// pausedDuringTransfer_ or suspended_ and makes the transfer again from its start, up to
// kMaxRestarts times, so the task still ends without an error.
TEST_F(TaskTest, APauseLongerThanTheOriginsSendTimeOutCompletesWhole) {
  serveStream(6, false);
  for (int i = 0; i < 6; ++i) {
    // With a small body the whole answer could sit in socket buffers, and the origin would never
    // have to wait for the paused reader.
    segments_[i] = std::string(3'000'000, static_cast<char>('a' + i));
    origin_.addBody("/v/s" + std::to_string(i) + ".ts", segments_[i]);
  }
  // The origin gives up on a reader that takes nothing for 200 ms.
  PathRule impatient;
  impatient.sendTimeoutMs = 200;
  impatient.stall = true;
  impatient.stallAfterBytes = 1000;
  origin_.setRule("/v/s*", impatient);
  Reports r;
  auto op = make(r, config());
  queue_.addOperation(op);
  // Four of the six segments are held after 1000 bytes here, so the pause hits running transfers
  // while two segments still wait their turn.
  ASSERT_TRUE(origin_.waitFor([&] { return origin_.inFlight() == 4; }));
  op->suspend();
  origin_.releaseAll();
  // The four answers in flight end at the origin while the task is paused.
  ASSERT_TRUE(origin_.waitFor([&] { return origin_.finishedCount() >= 5; }));
  PathRule patient;
  patient.sendTimeoutMs = 200;
  // This has to come before resume(): the restarted requests would otherwise meet the stalling
  // rule again.
  origin_.setRule("/v/s*", patient);
  op->resume();
  ASSERT_TRUE(r.waitForResult());
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.path, (dir_ / "N").string());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(readFile(segmentPath(i)), segments_[i]) << i;
}

// The task is cancelled while the playlist's answer is held back, and the answer is released only
// afterwards, so a late arrival would show up as a written file.
TEST_F(TaskTest, NothingIsWrittenAfterCancel) {
  serveStream(2, false);
  PathRule stall;
  stall.stall = true;
  origin_.setRule("/v/index.m3u8", stall);
  Reports r;
  auto op = make(r, config());
  queue_.addOperation(op);
  ASSERT_TRUE(origin_.waitForRequests("/v/index.m3u8", 1));
  op->cancel();
  origin_.releaseAll();
  ASSERT_TRUE(origin_.waitFor([&] { return origin_.finishedCount() >= 1; }));
  queue_.waitUntilAllOperationsAreFinished();
  // The file store has nothing queued for the playlist path.
  FileStore::shared().ioQueue().sync([] {});
  EXPECT_FALSE(fs::exists(dir_ / "N"));
  EXPECT_EQ(r.results, 0);
}

TEST_F(TaskTest, AtMostFourTransfersAtOnce) {
  serveStream(12, false);
  PathRule slow;
  // The delay keeps transfers open long enough to overlap; instant answers might never bring four
  // together.
  slow.delayFirstByteMs = 40;
  origin_.setRule("/v/s*", slow);
  Reports r;
  queue_.addOperation(make(r, config()));
  ASSERT_TRUE(r.waitForResult());
  EXPECT_FALSE(r.error);
  // Equality checks both sides: no fifth transfer ran beside the others, and four really did run
  // together.
  EXPECT_EQ(origin_.maxInFlight(), 4);
}

TEST_F(TaskTest, CancelStopsTransfersAndReportsNothing) {
  serveStream(8, false);
  PathRule stall;
  stall.stall = true;
  stall.stallAfterBytes = 100;
  origin_.setRule("/v/s*", stall);
  Reports r;
  auto op = make(r, config());
  queue_.addOperation(op);
  ASSERT_TRUE(origin_.waitFor([&] { return origin_.inFlight() == 4; }));
  op->cancel();
  // cancel() has to finish the operation itself, while the origin still holds the four answers.
  EXPECT_TRUE(op->isFinished());
  queue_.waitUntilAllOperationsAreFinished();
  origin_.releaseAll();
  // The stopped transfers end at the origin; nothing reaches the task any more.
  EXPECT_TRUE(origin_.waitFor([&] { return origin_.finishedCount() >= 5; }));
  // The playlist and four segments; the four that were still waiting are never asked for.
  EXPECT_EQ(origin_.requestCount(), 5u);
  EXPECT_EQ(r.results, 0);
  EXPECT_EQ(r.progressCount(), 0u);
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(fs::exists(segmentPath(i)));
}

TEST_F(TaskTest, SuspendPausesTransfersAndResumeContinuesThem) {
  serveStream(8, false);
  PathRule stall;
  stall.stall = true;
  stall.stallAfterBytes = 100;
  // The first four segments fill the four transfer slots; with the playlist they make the five
  // requests awaited below.
  for (int i = 0; i < 4; ++i) origin_.setRule("/v/s" + std::to_string(i) + ".ts", stall);
  Reports r;
  auto op = make(r, config());
  queue_.addOperation(op);
  ASSERT_TRUE(origin_.waitForRequests(5));
  EXPECT_TRUE(op->isExecuting());
  op->suspend();
  EXPECT_FALSE(op->isExecuting());
  origin_.clearRules();
  origin_.releaseAll();  // the origin sends the rest; the paused client does not take it
  EXPECT_FALSE(origin_.waitForRequests(6, 300ms));
  // A transfer that ends during the pause is kept in heldResult_, and resumeTask() reports it.
  EXPECT_EQ(r.progressCount(), 0u);

  op->resume();
  EXPECT_TRUE(op->isExecuting());
  ASSERT_TRUE(r.waitForResult());
  EXPECT_FALSE(r.error);
  EXPECT_DOUBLE_EQ(r.progress.back().first, 1.0);
  for (int i = 0; i < 8; ++i) {
    // One request per segment shows that the paused transfers went on and were not started again.
    EXPECT_EQ(origin_.requestCount("/v/s" + std::to_string(i) + ".ts"), 1u) << i;
    EXPECT_EQ(readFile(segmentPath(i)), segments_[i]) << i;
  }
}

TEST_F(TaskTest, SuspendBeforeStartAndWhileThePlaylistLoads) {
  serveStream(3, false);
  {
    Reports r;
    auto op = make(r, config());
    op->suspend();
    queue_.addOperation(op);
    EXPECT_FALSE(origin_.waitForRequests(1, 200ms));
    EXPECT_FALSE(op->isFinished());
    op->resume();
    ASSERT_TRUE(r.waitForResult());
    EXPECT_FALSE(r.error);
  }
  // Files of the first run would be found on disk and not requested, so the count of four below
  // needs an empty start.
  fs::remove_all(dir_ / "N-plus");
  origin_.clearRequests();
  PathRule stall;
  stall.stall = true;
  origin_.setRule("/v/index.m3u8", stall);
  Reports r;
  auto op = make(r, config());
  queue_.addOperation(op);
  ASSERT_TRUE(origin_.waitForRequests(1));
  op->suspend();
  origin_.clearRules();
  origin_.releaseAll();
  EXPECT_FALSE(origin_.waitForRequests(2, 300ms));  // the playlist arrives; nothing starts
  EXPECT_EQ(op->currentProgress(), 0.0f);
  op->resume();
  ASSERT_TRUE(r.waitForResult());
  EXPECT_FALSE(r.error);
  EXPECT_EQ(origin_.requestCount(), 4u);
  EXPECT_DOUBLE_EQ(r.progress.back().first, 1.0);
}

}  // namespace
}  // namespace hlsget::tasktest
