// Data tasks, the error mapping, delegate sessions and download tasks against the loopback origin.
#include "platform/net/url/url_session.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdlib>
#include <set>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/reaper.h"
#include "platform/net/url/transfer_loop.h"
#include "platform/net/url/url_test_support.h"
#include "tests/support/origin/test_origin.h"

namespace {

using namespace urltest;
using platform::UrlErrorCode;
using platform::UrlRequest;
using platform::UrlSession;
using platform::UrlSessionConfiguration;
using platform::UrlSessionTaskState;
using testsupport::PathRule;
using testsupport::TestOrigin;

// Follows two hops, the first to a path alone and the second to a full URL, and checks that
// status, URL, length and type all describe the last answer rather than a redirect.
TEST(DataTask, WholeBodyStatusHeadersAndFinalUrlAfterRedirects) {
  TestOrigin origin;
  origin.addBody("/final", "hello world", "text/plain; charset=UTF-8");
  PathRule first, second;
  first.redirectTo = "/second";
  first.redirectStatus = 301;
  second.redirectTo = origin.url("/final");  // absolute
  origin.setRule("/first", first);
  origin.setRule("/second", second);

  UrlRequest request(origin.url("/first"));
  request.setValue("X-Token", "abc");
  auto r = fetch(UrlSession::shared(), request);
  EXPECT_EQ(errorName(r.error), "none");
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.body, "hello world");
  EXPECT_EQ(r.response->statusCode, 200);
  EXPECT_EQ(r.response->url, origin.url("/final"));
  // "hello world" is 11 bytes, so the expected length comes from the final answer.
  EXPECT_EQ(r.response->expectedContentLength, 11);
  EXPECT_EQ(r.response->mimeType, "text/plain");
  // The charset is handed out in lower case (UTF-8 becomes utf-8), while the raw field read just
  // below keeps the spelling the origin sent.
  EXPECT_EQ(r.response->textEncodingName, "utf-8");
  EXPECT_EQ(r.response->value("content-type"), "text/plain; charset=UTF-8");
  // The test gives no ETag of its own, so this one has to come from the origin's handling of a
  // plain body.
  EXPECT_TRUE(r.response->value("ETag"));
  // The request's own fields go with every hop.
  auto finals = origin.requestsFor("/final");
  // Fatal, because finals[0] on the next line would read past the end of an empty list.
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].header("X-Token"), "abc");
}

// A field that cannot stay on its own line is refused, never sent: a CR or LF in a value would
// add fields (or, after an empty line, a whole second request) to the request.
TEST(DataTask, HeaderFieldsThatCannotBeSentAreRefusedAndNeverSent) {
  TestOrigin origin;
  origin.addBody("/k", "key");
  // The explicit length keeps what follows the NUL: 1 byte for "a", 1 for the NUL and 9 for
  // "X-Evil: 1" make 11. Built from the literal alone, the string would end at the NUL and be the
  // harmless value "a".
  const std::string nul("a\0X-Evil: 1", 11);
  struct Case {
    const char* name;
    std::string field;
    std::string value;
  } cases[] = {
      {"CR LF in a value", "X-Bad", "a\r\nX-Evil: 1"},
      {"a second request", "X-Bad", "a\r\n\r\nGET /smuggled HTTP/1.1\r\nX-Evil: 1\r\n"},
      {"bare LF", "X-Bad", "a\nX-Evil: 1"},
      {"bare CR", "X-Bad", "a\rX-Evil: 1"},
      {"NUL", "X-Bad", nul},
      {"colon in the name", "X-Evil: 1\r\nX-Bad", "v"},
      {"space in the name", "X Bad", "v"},
      {"empty name", "", "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty log, so that the single request expected below can only be
    // its own.
    origin.clearRequests();
    UrlRequest request(origin.url("/k"));
    // A refused field leaves the request usable: both calls return false, and the X-Token set
    // after them must still reach the origin.
    EXPECT_FALSE(request.setValue(c.field, c.value));
    EXPECT_FALSE(request.addValue(c.field, c.value));
    EXPECT_TRUE(request.setValue("X-Token", "fine"));
    // Nor put in directly, as a caller filling the fields itself would.
    EXPECT_FALSE(request.headers.add(c.field, c.value));
    // The completion ignores its arguments because the outcome is read from the task and from what
    // the origin saw.
    auto task = UrlSession::shared()->dataTask(request, [](auto, auto, auto) {});
    EXPECT_FALSE(task->originalRequest().headers.contains(c.field));
    task->resume();
    ASSERT_TRUE(origin.waitFor([&] { return origin.finishedCount() >= 1; }));
    // The origin having finished its answer does not mean the task has completed on this side, so
    // the state is polled before error() is read; an error is known only once the task has
    // completed.
    ASSERT_TRUE(eventually([&] { return task->state() == UrlSessionTaskState::completed; }));
    EXPECT_FALSE(task->error());
    auto seen = origin.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/k");
    EXPECT_EQ(seen[0].header("X-Token"), "fine");
    // X-Evil would turn up as a field of its own if a line break had got through, and X-Bad if a
    // bad value had been cut or cleaned and then sent.
    for (const auto& [name, value] : seen[0].headers) {
      EXPECT_NE(name, "X-Bad");
      EXPECT_NE(name, "X-Evil");
      EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << name;
    }
  }
}

// The limit is inclusive: a body of 1000 bytes passes at 1000 and fails at 999. /b announces its
// length, while /u does not, so there the limit has to be applied by counting the bytes as they
// arrive.
TEST(DataTask, BodyLongerThanTheLimitEndsTheTask) {
  TestOrigin origin;
  origin.addBody("/b", patternBody(1000));
  PathRule unannounced;
  unannounced.noContentLength = true;
  origin.setRule("/u", unannounced);
  origin.addBody("/u", patternBody(1000));
  struct Case {
    const char* path;
    // 0 means no limit, as the first row shows: its 1000 bytes arrive without an error.
    std::int64_t limit;
    std::string error;
  } cases[] = {
      {"/b", 0, "none"},
      {"/b", 1000, "none"},
      {"/b", 999, "dataLengthExceedsMaximum"},
      {"/u", 1000, "none"},
      {"/u", 999, "dataLengthExceedsMaximum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.limit));
    UrlRequest request(origin.url(c.path));
    request.maximumBodyLength = c.limit;
    auto r = fetch(UrlSession::shared(), request);
    EXPECT_EQ(errorName(r.error), c.error);
    // A task stopped by the limit hands out nothing at all, not the first 999 bytes.
    EXPECT_EQ(r.body.size(), c.error == "none" ? 1000u : 0u);
  }
}

// A 404 ends without an error and keeps its body, so callers have to look at the status or
// isSuccess() themselves.
TEST(DataTask, StatusOutsideSuccessIsAnAnswerNotAnError) {
  TestOrigin origin;
  PathRule missing;
  missing.status = 404;
  missing.body = "no such thing";
  origin.setRule("/missing", missing);
  auto r = fetch(UrlSession::shared(), UrlRequest(origin.url("/missing")));
  EXPECT_EQ(errorName(r.error), "none");
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->statusCode, 404);
  EXPECT_FALSE(r.response->isSuccess());
  EXPECT_EQ(r.body, "no such thing");
}

// Each row makes one kind of failure and names the error it has to become; the rows differ in URL
// and in which of the time-outs applies.
TEST(DataTask, ErrorsMapToUrlErrorNames) {
  TestOrigin origin;
  origin.addBody("/body", patternBody(100000));
  PathRule stall;
  stall.stall = true;  // nothing at all, until the origin stops
  origin.setRule("/stall", stall);
  // Copied from the rule above, so it stalls as well, but after 5000 of its 100000 bytes instead
  // of before the first.
  PathRule stallMidBody = stall;
  stallMidBody.stallAfterBytes = 5000;
  origin.addBody("/stall-mid", patternBody(100000));
  origin.setRule("/stall-mid", stallMidBody);
  // The origin breaks off after 1000 of 100000 bytes, which has to count as a bad answer and not
  // as a short but complete body.
  PathRule drop;
  drop.dropAfterBytes = 1000;
  origin.setRule("/body", drop);
  // Redirects to itself, so the transfer goes on until the session's maximumRedirects, 16 by
  // default, ends it.
  PathRule loop;
  loop.redirectTo = "/loop";
  origin.setRule("/loop", loop);
  PathRule slow;  // bytes keep moving, the whole takes far longer than a second
  // 400000 bytes at 20000 a second take 20 s. Bytes move all the time, so the time-out for silence
  // does not fire, and the 1 s resource time-out has to end the task.
  slow.bytesPerSecond = 20000;
  origin.addBody("/slow", patternBody(400000));
  origin.setRule("/slow", slow);

  struct Case {
    std::string name;
    std::string url;
    // For example, -0.5 gives the session a request time-out of 0.5 s and leaves the request's own
    // at max(0, -0.5) = 0, so the session's value applies; 0.5 sets it on the request instead.
    double requestTimeout;   // UrlRequest::timeoutInterval (0: the session's); below 0: the
                             // session's own request time-out, set to minus this
    double resourceTimeout;  // the session's, 0: default
    std::string expected;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(closedPort()) + "/", 0, 0,
       "cannotConnectToHost"},
      {"not a url", "not a url", 0, 0, "badURL"},
      {"other scheme", "ftp://127.0.0.1/x", 0, 0, "badURL"},
      {"no host", "http://", 0, 0, "badURL"},
      {"space in host", "http://exa mple/", 0, 0, "badURL"},
      {"no answer", origin.url("/stall"), 0.5, 0, "timedOut"},
      {"stops midway", origin.url("/stall-mid"), -0.5, 0, "timedOut"},
      {"dropped midway", origin.url("/body"), 0, 0, "badServerResponse"},
      {"redirect loop", origin.url("/loop"), 0, 0, "badServerResponse"},
      {"resource time-out", origin.url("/slow"), 0, 1.0, "timedOut"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A session for each row, since the time-outs are part of the configuration it is created
    // with.
    auto config = UrlSessionConfiguration::defaultConfiguration();
    if (c.resourceTimeout > 0) config.timeoutIntervalForResource = c.resourceTimeout;
    if (c.requestTimeout < 0) config.timeoutIntervalForRequest = -c.requestTimeout;
    auto session = UrlSession::create(config);
    UrlRequest request(c.url);
    request.timeoutInterval = std::max(0.0, c.requestTimeout);
    auto r = fetch(session, request);
    EXPECT_EQ(errorName(r.error), c.expected);
    // The check above does not stop the test, so a row that wrongly succeeded would otherwise
    // dereference an empty optional here.
    if (r.error) {
      EXPECT_EQ(r.error->domain, platform::kUrlErrorDomain);
      EXPECT_FALSE(r.error->message.empty());
    }
    EXPECT_TRUE(r.body.empty()) << "a failed task hands out no body";
  }
  // The mid-body stall really sent bytes first: the time-out counts from the last byte.
  EXPECT_EQ(origin.requestCount("/stall-mid"), 1u);
}

// The transfer takes longer than its time-out, 60000 / 40000 = 1.5 s against 1.0 s, yet has to
// succeed: each small piece (about 800 bytes every 20 ms) starts the count again.
TEST(DataTask, RequestTimeOutCountsOnlyTimeWithoutBytes) {
  TestOrigin origin;
  std::string body = patternBody(60000);
  origin.addBody("/slow", body);
  PathRule slow;  // about 1.5 s in all, a few bytes every 20 ms
  slow.bytesPerSecond = 40000;
  origin.setRule("/slow", slow);
  UrlRequest request(origin.url("/slow"));
  request.timeoutInterval = 1.0;
  auto r = fetch(UrlSession::shared(), request);
  EXPECT_EQ(errorName(r.error), "none");
  EXPECT_EQ(r.body, body);
}

// Cancelling has to run the completion whether or not the task was ever resumed, and a completed
// task stays completed.
TEST(DataTask, CancelBeforeAndDuringTheTransfer) {
  TestOrigin origin;
  PathRule stall;
  stall.stall = true;
  // The transfer stops for good after 10 bytes, so the count waited for below stays at 10 and the
  // cancel surely lands in mid-transfer.
  stall.stallAfterBytes = 10;
  origin.addBody("/stall", patternBody(1000));
  origin.setRule("/stall", stall);
  auto session = UrlSession::create(UrlSessionConfiguration::defaultConfiguration());

  for (bool started : {false, true}) {
    SCOPED_TRACE(started ? "running" : "never resumed");
    std::promise<std::optional<platform::UrlError>> done;
    auto task = session->dataTask(UrlRequest(origin.url("/stall")),
                                  [&](std::string, auto, auto error) { done.set_value(error); });
    if (started) {
      task->resume();
      ASSERT_TRUE(eventually([&] { return task->countOfBytesReceived() == 10; }));
    }
    task->cancel();
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(errorName(f.get()), "cancelled");
    // Read without polling: the future was made ready inside the completion, so the state has to
    // be completed before the handler runs.
    EXPECT_EQ(task->state(), UrlSessionTaskState::completed);
    task->resume();  // no effect on a completed task
    EXPECT_EQ(task->state(), UrlSessionTaskState::completed);
  }
}

// Makes the same two requests on a session of each kind; the cookie set by the first may come back
// with the second only where the session keeps cookies.
TEST(DataTask, CookiesAreKeptOnlyByNonEphemeralSessions) {
  TestOrigin origin;
  PathRule setCookie;
  setCookie.extraHeaders = {{"Set-Cookie", "flavour=plain; Path=/"}};
  origin.addBody("/set", "set");
  origin.setRule("/set", setCookie);
  origin.addBody("/check", "check");
  for (bool ephemeral : {false, true}) {
    SCOPED_TRACE(ephemeral ? "ephemeral" : "default");
    origin.clearRequests();
    auto session = UrlSession::create(ephemeral ? UrlSessionConfiguration::ephemeral()
                                                : UrlSessionConfiguration::defaultConfiguration());
    // fetch hands back the finished result, so the answer with the cookie has been handled before
    // the second request is made.
    fetch(session, UrlRequest(origin.url("/set")));
    fetch(session, UrlRequest(origin.url("/check")));
    auto checks = origin.requestsFor("/check");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].header("Cookie").has_value(), !ephemeral);
    // An ephemeral session asks caches to be passed over by sending no-cache; the default session
    // must not send that value.
    EXPECT_EQ(checks[0].header("Cache-Control") == std::optional<std::string>("no-cache"),
              ephemeral);
  }
}

// A session whose last holder lets go of it on the session's own delivery queue, or on the one it
// was given (and held last): each such queue's thread is stopped and joined once it has run its
// last work, and nothing waits on itself.
TEST(SessionLifetime, LastReferenceDroppedOnTheDeliveryQueueLetsItsThreadGo) {
  TestOrigin origin;
  origin.addBody("/b", "body");
  enum class Queue { own, given, givenShared };
  for (Queue kind : {Queue::own, Queue::given, Queue::givenShared}) {
    SCOPED_TRACE(kind == Queue::own     ? "its own queue"
                 : kind == Queue::given ? "a queue it was given"
                                        : "a shared queue it was given (its last holder may go "
                                          "on its own thread)");
    // Declared outside the block below, as the completion refers to it after the block has dropped
    // the test's own session and queue.
    std::promise<std::pair<std::string, pid_t>> done;  // the body, and the thread it came on
    {
      std::shared_ptr<platform::DispatchQueue> given;
      if (kind == Queue::given) given = std::make_shared<platform::DispatchQueue>("url-test-given");
      // Reaper::makeQueue is used where the last holder may let go on the queue's own thread; the
      // plain queue above shows the case of a queue made directly.
      if (kind == Queue::givenShared) given = platform::Reaper::makeQueue("url-test-shared");
      auto session =
          UrlSession::create(UrlSessionConfiguration::defaultConfiguration(), nullptr, given);
      // The completion holds the session; it is the last to, and goes on the delivery queue.
      session
          ->dataTask(UrlRequest(origin.url("/b")),
                     [&done, session](std::string body, auto, auto) {
                       // The kernel's thread id is taken, not a pthread_t, because the entries of
                       // /proc/self/task are named by it.
                       done.set_value({body, static_cast<pid_t>(::syscall(SYS_gettid))});
                     })
          ->resume();
    }
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
    auto [body, thread] = f.get();
    EXPECT_EQ(body, "body");
    const auto task = std::filesystem::path("/proc/self/task") / std::to_string(thread);
    // Polled, because the thread still has to return from the completion, release the session and
    // end after the promise was set.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(task); }))
        << "the delivery thread is still there";
  }
}

// A process that ends with transfers in flight (a stalled download, a streamed body its delegate
// holds back, a session let go of mid-transfer) stops the transfer threads and joins them, and
// ends at once with its own status. The child is this executable again, running the test below.
TEST(SessionLifetime, AProcessEndingMidTransferStopsAndJoinsItsThreads) {
  std::vector<std::string> env;
  // All strings are in place before the next loop takes pointers to them: a growing vector moves
  // its strings, and a short string keeps its characters inside itself, so earlier pointers would
  // dangle.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.emplace_back("VN_URL_EXIT_CHILD=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  // posix_spawn takes no count; the null entry marks the end of the environment.
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SessionLifetime.ExitChild";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  // WNOHANG returns at once while the child runs, so the deadline of eventually applies; a
  // blocking wait would hang this test together with a child that does not end.
  ASSERT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }))
      << "the child did not end";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  // 7 is what ExitChild passes to std::exit. A gtest run ends with 0 or 1, so 7 proves that the
  // child reached its last line and that nothing during the teardown changed the status.
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

// Does its work only with the variable set by the test above; in an ordinary run it has to skip,
// since its std::exit would end the whole test program.
TEST(SessionLifetime, ExitChild) {
  if (!std::getenv("VN_URL_EXIT_CHILD")) GTEST_SKIP() << "runs in the child of another test";
  static auto* origin = new TestOrigin();  // left to the process's end, as the transfers are
  PathRule stall;
  stall.stall = true;
  stall.stallAfterBytes = 1000;
  origin->addBody("/stall", patternBody(100000));
  origin->setRule("/stall", stall);
  auto queue = std::make_shared<platform::DispatchQueue>("url-exit-child");
  auto delegate = std::make_shared<RecordingDelegate>(queue.get());
  auto streaming = UrlSession::create(UrlSessionConfiguration::ephemeral(), delegate, queue);
  streaming->dataTask(UrlRequest(origin->url("/stall")))->resume();
  auto downloads = UrlSession::create(UrlSessionConfiguration::defaultConfiguration());
  auto download = downloads->downloadTask(UrlRequest(origin->url("/stall")), [](auto...) {});
  download->resume();
  // The session is a temporary, so its last reference goes at the end of this statement, while the
  // transfer it has just started is still to run.
  UrlSession::create(UrlSessionConfiguration::defaultConfiguration())
      ->dataTask(UrlRequest(origin->url("/stall")), [](auto...) {})
      ->resume();
  // The origin stops after 1000 bytes, so once they have arrived the download is certain to be
  // unfinished when the process ends.
  ASSERT_TRUE(eventually([&] { return download->countOfBytesReceived() == 1000; }));
  // std::exit runs the destructors of static objects but does not unwind this function: the
  // sessions, tasks and delegate above are never destroyed, so the teardown meets them still
  // alive.
  std::exit(7);
}

// ---- the transfer threads ----

// Notes the transfer thread that offers it bytes, and the size of that thread's stack.
class ThreadNotingDelegate : public platform::UrlSessionDelegate {
 public:
  // Needed for the offers below: takeDataNow is called only for a response that was taken here.
  bool takeResponseNow(const platform::HttpResponse&) override { return true; }
  std::size_t takeDataNow(const char*, std::size_t) override {
    pthread_attr_t attr;
    std::size_t stack = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      // pthread_getattr_np fills the attributes with resources of their own, which have to be
      // released after a successful call.
      pthread_attr_destroy(&attr);
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Keeps the first offer alone, so thread and stack size belong together and do not change once
    // the test has seen them.
    if (!thread) {
      thread = pthread_self();
      stackBytes = stack;
    }
    // Takes nothing, so the bytes go on by the ordinary delivery; the offer serves just to learn
    // which thread makes it.
    return 0;
  }
  // Empty until the first offer. It is called by the test's thread while the transfer thread may
  // be writing, hence the lock.
  std::optional<pthread_t> offeredOn() {
    std::lock_guard<std::mutex> lock(mutex);
    return thread;
  }
  std::mutex mutex;
  std::optional<pthread_t> thread;
  std::size_t stackBytes = 0;
};

// Sessions running at once spread over more transfer threads, one more each while every thread
// has work, up to the core count; the threads have small stacks.
TEST(TransferThreads, StartAsSessionsRunTogetherUpToTheCoreCount) {
  TestOrigin origin;
  PathRule held;
  held.stall = true;
  // Each transfer stops short of its 4000 bytes and stays open, so the threads already started
  // still have work when the next session comes.
  held.stallAfterBytes = 1000;
  origin.addBody("/held", patternBody(4000));
  origin.setRule("/held", held);
  const std::size_t most = platform::TransferPool::maximumLoops();
  EXPECT_GE(most, 2u);
  EXPECT_LE(most, platform::TransferPool::kMaximumLoops);
  auto queue = std::make_shared<platform::DispatchQueue>("url-test-threads");
  std::vector<std::shared_ptr<ThreadNotingDelegate>> delegates;
  std::vector<std::shared_ptr<UrlSession>> sessions;
  // Two sessions more than there may be threads: with a maximum of 4, six sessions run and the
  // last two have to share.
  for (std::size_t i = 0; i < most + 2; ++i) {
    delegates.push_back(std::make_shared<ThreadNotingDelegate>());
    sessions.push_back(
        UrlSession::create(UrlSessionConfiguration::ephemeral(), delegates.back(), queue));
    sessions.back()->dataTask(UrlRequest(origin.url("/held")))->resume();
    // Each has its transfer before the next session comes.
    ASSERT_TRUE(eventually([&] { return delegates.back()->offeredOn().has_value(); }));
  }
  std::vector<pthread_t> threads;
  for (auto& d : delegates) {
    const pthread_t t = *d->offeredOn();
    // A pthread_t is opaque and has no portable order or equality operator, so distinct threads
    // are gathered by a linear search with pthread_equal.
    if (std::none_of(threads.begin(), threads.end(),
                     [&](pthread_t o) { return pthread_equal(o, t); }))
      threads.push_back(t);
    // The reported size may exceed the requested one by up to 64 KiB.
    EXPECT_LE(d->stackBytes, platform::TransferPool::kStackBytes + (64 << 10));
  }
  // Equality checks both sides: fewer would mean that sessions shared a thread too early, more
  // that the limit was passed.
  EXPECT_EQ(threads.size(), most);
  EXPECT_EQ(platform::TransferPool::loopCount(), most);
  // The transfers are still held by the origin and would not end by themselves here.
  for (auto& s : sessions) s->invalidateAndCancel();
}

// ---- delegate sessions ----

class DelegateSession : public ::testing::Test {
 protected:
  void SetUp() override {
    queue = std::make_shared<platform::DispatchQueue>("url-test-delegate");
    // The delegate gets the queue to check that its callbacks run there and not at the same time;
    // the fixture holds the queue as well, so the raw pointer stays good.
    delegate = std::make_shared<RecordingDelegate>(queue.get());
    config = UrlSessionConfiguration::ephemeral();
    config.receiveBufferLimit = 16 * 1024;  // a slow delegate holds back the transfer early
  }
  std::shared_ptr<UrlSession> makeSession() { return UrlSession::create(config, delegate, queue); }
  // Runs after each test of this fixture, so every one of them also checks that callbacks were
  // serial, came on the given queue and carried no empty chunk.
  void TearDown() override {
    EXPECT_EQ(delegate->overlaps(), 0) << "two delegate callbacks ran at once";
    EXPECT_EQ(delegate->offQueue(), 0) << "a delegate callback ran off the delegate queue";
    EXPECT_EQ(delegate->emptyChunks(), 0);
  }

  TestOrigin origin;
  std::shared_ptr<platform::DispatchQueue> queue;
  std::shared_ptr<RecordingDelegate> delegate;
  UrlSessionConfiguration config;
};

TEST_F(DelegateSession, ChunksArriveInOrderAfterTheResponse) {
  // 3 MiB is 192 times the 16 KiB buffer limit, so the body cannot be held whole and has to pass
  // in many chunks, with the transfer held back whenever the delegate falls behind.
  std::string body = patternBody(3 << 20);
  origin.addBody("/big", body);
  auto session = makeSession();
  auto task = session->dataTask(UrlRequest(origin.url("/big")));
  task->resume();
  ASSERT_TRUE(delegate->waitFor("complete none"));
  // The recorder notes a run of chunks as a single "data" event; the list therefore checks the
  // order of the kinds, and body() the bytes.
  EXPECT_EQ(delegate->events(),
            (std::vector<std::string>{"response 200", "data", "complete none"}));
  EXPECT_TRUE(delegate->body() == body) << "the chunks do not make the body";
  EXPECT_EQ(task->countOfBytesReceived(), static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(task->countOfBytesExpectedToReceive(), static_cast<std::int64_t>(body.size()));
  session->finishTasksAndInvalidate();
  ASSERT_TRUE(delegate->waitFor("invalid"));
  EXPECT_EQ(delegate->events().back(), "invalid");
}

// Takes the response, and a part of every other offer, on the transfer thread; what it takes and
// what is delivered go into one stream, in the order they came.
class TakingDelegate : public RecordingDelegate {
 public:
  using RecordingDelegate::RecordingDelegate;
  bool takeResponseNow(const platform::HttpResponse& response) override {
    // The stream is written on the transfer thread here and in takeDataNow, and on the delivery
    // queue in didReceiveData.
    std::lock_guard<std::mutex> lock(mutex);
    stream += "[" + std::to_string(response.statusCode) + "]";
    return true;
  }
  std::size_t takeDataNow(const char* data, std::size_t length) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Counts first, so odd offers are taken in part and even ones refused: a body that comes in a
    // single offer still meets the partial case.
    if (++offers % 2 == 0) return 0;
    // At least one byte and never more than was offered: 1 of 1, 2 of 2, 5001 of 10000.
    const std::size_t part = length / 2 + 1;
    stream.append(data, part);
    taken += part;
    return part;
  }
  void didReceiveData(const std::shared_ptr<platform::UrlSessionDataTask>& task,
                      std::string data) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Has to come before the call below, which moves the chunk away.
      stream += data;
    }
    RecordingDelegate::didReceiveData(task, std::move(data));
  }
  std::mutex mutex;
  std::string stream;
  std::size_t offers = 0, taken = 0;
};

TEST(DelegateTakingBytes, TheResponseAndWhatItTakesAndWhatIsDeliveredKeepTheBodysOrder) {
  TestOrigin origin;
  // A body of many reads, and one that comes in a single piece (offered as libcurl hands it).
  for (std::size_t size : {std::size_t{6} << 20, std::size_t{10000}}) {
    SCOPED_TRACE(size);
    std::string body = patternBody(size);
    const std::string path = "/body" + std::to_string(size);
    origin.addBody(path, body);
    auto queue = std::make_shared<platform::DispatchQueue>("url-test-taking");
    auto delegate = std::make_shared<TakingDelegate>(queue.get());
    auto config = UrlSessionConfiguration::ephemeral();
    config.receiveBufferLimit = 16 * 1024;
    auto session = UrlSession::create(config, delegate, queue);
    session->dataTask(UrlRequest(origin.url(path)))->resume();
    ASSERT_TRUE(delegate->waitFor("complete none"));
    // Taken on the transfer thread, the response is not delivered again, and the body follows.
    EXPECT_EQ(delegate->events(), (std::vector<std::string>{"data", "complete none"}));
    std::lock_guard<std::mutex> lock(delegate->mutex);
    // One comparison shows that the head came first and that no byte was lost, doubled or moved
    // where the two routes meet.
    EXPECT_TRUE(delegate->stream == "[200]" + body) << delegate->stream.size();
    // With the next line this proves that both routes were used: 10000 bytes in one offer would
    // give 5001 taken and 4999 delivered.
    EXPECT_GT(delegate->taken, 0u);
    EXPECT_LT(delegate->taken, body.size());
    EXPECT_EQ(delegate->overlaps(), 0);
    session->finishTasksAndInvalidate();
  }
}

// Takes the response and every byte on the transfer thread, noting the size of each offer.
class TakingAllDelegate : public RecordingDelegate {
 public:
  using RecordingDelegate::RecordingDelegate;
  bool takeResponseNow(const platform::HttpResponse&) override { return true; }
  std::size_t takeDataNow(const char* data, std::size_t length) override {
    std::lock_guard<std::mutex> lock(mutex);
    stream.append(data, length);
    largest = std::max(largest, length);
    ++offers;
    // Claims the whole offer, so nothing remains for didReceiveData and the stream is made of
    // offers alone.
    return length;
  }
  std::mutex mutex;
  std::string stream;
  std::size_t largest = 0, offers = 0;
};

// libcurl hands a read over in pieces of at most 16 KiB: a body that is there at once is offered
// in larger runs, so that a relay writes it with few system calls.
TEST(DelegateTakingBytes, WhatArrivesTogetherIsOfferedTogether) {
  TestOrigin origin;
  const std::string body = patternBody(600000);
  origin.addBody("/held", body);
  PathRule held;  // the head first, then the whole body in one write
  held.stall = true;
  // Zero makes the origin pause right after the head; the 100 ms set below then let the body
  // follow as one burst.
  held.stallAfterBytes = 0;
  held.stallMs = 100;
  origin.setRule("/held", held);
  auto queue = std::make_shared<platform::DispatchQueue>("url-test-gather");
  auto delegate = std::make_shared<TakingAllDelegate>(queue.get());
  auto session = UrlSession::create(UrlSessionConfiguration::ephemeral(), delegate, queue);
  session->dataTask(UrlRequest(origin.url("/held")))->resume();
  ASSERT_TRUE(delegate->waitFor("complete none"));
  std::lock_guard<std::mutex> lock(delegate->mutex);
  EXPECT_TRUE(delegate->stream == body) << delegate->stream.size();
  EXPECT_GT(delegate->largest, std::size_t{16 << 10});
  // 256 KiB is the most that one offer may carry, so this body of 600000 bytes needs at least
  // three.
  EXPECT_LE(delegate->largest, std::size_t{256 << 10});
  // 600000 / 16384 is 36 in whole numbers, while passing on pieces of 16 KiB one by one would take
  // 37 offers; the check fails unless pieces are joined.
  EXPECT_LT(delegate->offers, body.size() / (16 << 10));
  session->finishTasksAndInvalidate();
}

TEST_F(DelegateSession, NoBodyBeforeTheResponseIsAllowedFromAnotherThread) {
  std::string body = patternBody(200000);
  origin.addBody("/body", body);
  // The recorder keeps the decide function instead of calling it, so the task waits with its
  // response delivered and no decision made.
  delegate->onResponse = RecordingDelegate::OnResponse::hold;
  auto session = makeSession();
  auto task = session->dataTask(UrlRequest(origin.url("/body")));
  task->resume();
  ASSERT_TRUE(delegate->waitFor("response 200"));
  // The origin has sent everything; none of it may reach the delegate yet.
  ASSERT_TRUE(origin.waitFor([&] { return origin.finishedCount() == 1; }));
  EXPECT_EQ(delegate->body(), "");
  auto decide = delegate->takeHeld();
  // Calling an empty std::function throws, so the held decision is checked first.
  ASSERT_TRUE(decide);
  // Called on the test's thread, not on the delivery queue, as the delegate's contract allows.
  decide(platform::ResponseDisposition::allow);
  decide(platform::ResponseDisposition::cancel);  // only the first decision counts
  ASSERT_TRUE(delegate->waitFor("complete none"));
  EXPECT_TRUE(delegate->body() == body);
}

TEST_F(DelegateSession, ResponseCancelStopsTheTransfer) {
  origin.addBody("/body", patternBody(200000));
  PathRule stall;  // the head and a little, then nothing until the test ends
  stall.stall = true;
  // The body can never become whole, so the completion below can come from the cancel alone.
  stall.stallAfterBytes = 100;
  origin.setRule("/body", stall);
  delegate->onResponse = RecordingDelegate::OnResponse::cancel;
  auto session = makeSession();
  auto task = session->dataTask(UrlRequest(origin.url("/body")));
  task->resume();
  ASSERT_TRUE(delegate->waitFor("complete cancelled"));
  // There is no "data" event, although the origin sent 100 bytes: what arrives before an allow is
  // not delivered.
  EXPECT_EQ(delegate->events(), (std::vector<std::string>{"response 200", "complete cancelled"}));
  EXPECT_EQ(task->state(), UrlSessionTaskState::completed);
  ASSERT_TRUE(task->error());
  EXPECT_TRUE(task->error()->isCancelled());
}

// Unlike a whole fetch, which hands out no body on failure, a streaming task delivers the bytes
// that came before the break and then completes with the error.
TEST_F(DelegateSession, CompletionCarriesTheErrorAfterThePartialBody) {
  origin.addBody("/body", patternBody(50000));
  PathRule drop;
  drop.dropAfterBytes = 3000;
  origin.setRule("/body", drop);
  auto session = makeSession();
  auto task = session->dataTask(UrlRequest(origin.url("/body")));
  task->resume();
  ASSERT_TRUE(delegate->waitFor("complete badServerResponse"));
  EXPECT_EQ(delegate->events(),
            (std::vector<std::string>{"response 200", "data", "complete badServerResponse"}));
  // The origin broke off after 3000 bytes, and all of them have to be delivered before the
  // completion.
  EXPECT_EQ(delegate->body(), patternBody(50000).substr(0, 3000));
  EXPECT_EQ(task->error()->code, static_cast<int>(UrlErrorCode::badServerResponse));
}

TEST_F(DelegateSession, FinishTasksAndInvalidateLetsRunningTasksEnd) {
  std::string body = patternBody(20000);
  origin.addBody("/slow", body);
  PathRule stall;
  stall.stall = true;
  stall.stallAfterBytes = 1000;
  origin.setRule("/slow", stall);
  auto session = makeSession();
  auto task = session->dataTask(UrlRequest(origin.url("/slow")));
  task->resume();
  // The running task is now held in mid-transfer, so it surely outlives the invalidation that
  // follows.
  ASSERT_TRUE(eventually([&] { return task->countOfBytesReceived() == 1000; }));
  session->finishTasksAndInvalidate();
  // True at once, while a task still runs: it says that no new tasks are taken, not that the
  // session has ended.
  EXPECT_TRUE(session->isInvalidated());
  // A task made now completes at once as cancelled; the running one goes on.
  auto late = session->dataTask(UrlRequest(origin.url("/slow")));
  late->resume();
  ASSERT_TRUE(delegate->waitFor("complete cancelled"));
  // The first task is still held by the origin, so the session may not report its end yet, even
  // though the late one has completed.
  EXPECT_FALSE(delegate->has("invalid"));
  origin.releaseAll();
  ASSERT_TRUE(delegate->waitFor("invalid"));
  auto ev = delegate->events();
  EXPECT_EQ(ev.back(), "invalid");
  EXPECT_TRUE(delegate->has("complete none"));
  // Both tasks report to one recorder, so an exact match also shows that the late task delivered
  // no bytes.
  EXPECT_TRUE(delegate->body() == body);
  EXPECT_EQ(origin.requestCount("/slow"), 1u) << "the late task must not reach the origin";
  EXPECT_EQ(session->delegate(), nullptr) << "an invalid session lets its delegate go";

  // Once the session's thread has ended, new tasks still complete, as cancelled.
  session->finishTasksAndInvalidate();
  session->invalidateAndCancel();
  std::promise<std::optional<platform::UrlError>> done;
  // Made with a completion handler because the session has let its delegate go, so the outcome
  // could not be heard any other way.
  auto after = session->dataTask(UrlRequest(origin.url("/slow")),
                                 [&](std::string, auto, auto error) { done.set_value(error); });
  after->resume();
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(errorName(f.get()), "cancelled");
}

TEST_F(DelegateSession, InvalidateAndCancelEndsEveryTask) {
  origin.addBody("/stall", patternBody(20000));
  PathRule stall;
  stall.stall = true;
  stall.stallAfterBytes = 100;
  origin.setRule("/stall", stall);
  auto session = makeSession();
  auto running = session->dataTask(UrlRequest(origin.url("/stall")));
  // Never resumed: tasks that were not started have to complete as cancelled too, or the session
  // would wait for them for ever.
  auto idle = session->dataTask(UrlRequest(origin.url("/stall")));
  running->resume();
  // The first task's request has reached the origin, so one task is cancelled in flight and the
  // other before its start.
  ASSERT_TRUE(origin.waitForRequests(1));
  session->invalidateAndCancel();
  ASSERT_TRUE(delegate->waitFor("invalid"));
  EXPECT_EQ(delegate->completedCount(), 2u);
  EXPECT_EQ(running->error()->name(), "cancelled");
  EXPECT_EQ(idle->error()->name(), "cancelled");
  EXPECT_EQ(delegate->events().back(), "invalid");
}

TEST_F(DelegateSession, DroppingTheSessionInvalidatesItAfterItsTasks) {
  std::string body = patternBody(70000);
  origin.addBody("/body", body);
  // The session is a temporary and goes at the end of this statement, while the task is still
  // suspended; the task refers to it only weakly. The resume() that follows still has to run the
  // transfer to its end.
  auto task = makeSession()->dataTask(UrlRequest(origin.url("/body")));
  task->resume();
  ASSERT_TRUE(delegate->waitFor("invalid"));
  EXPECT_EQ(delegate->events(),
            (std::vector<std::string>{"response 200", "data", "complete none", "invalid"}));
  EXPECT_TRUE(delegate->body() == body);
}

TEST_F(DelegateSession, SuspendedDataTaskHoldsItsBytesUntilResumed) {
  std::string body = patternBody(400000);
  origin.addBody("/body", body);
  PathRule slow;
  // The 400000 bytes need about a second, which leaves plenty to come when the task is suspended
  // after the first of them.
  slow.bytesPerSecond = 400000;
  origin.setRule("/body", slow);
  auto session = makeSession();
  auto task = session->dataTask(UrlRequest(origin.url("/body")));
  task->resume();
  ASSERT_TRUE(eventually([&] { return task->countOfBytesReceived() > 0; }));
  task->suspend();
  EXPECT_EQ(task->state(), UrlSessionTaskState::suspended);
  auto at = task->countOfBytesReceived();
  // Not a wait for a condition: while suspended, nothing may arrive for a while.
  std::this_thread::sleep_for(500ms);
  // Some bytes may already be on their way when suspend() is called, so 64 KiB are allowed;
  // unpaused, half a second at this rate would bring about 200000.
  EXPECT_LT(task->countOfBytesReceived() - at, 64 * 1024);
  EXPECT_FALSE(delegate->has("complete none"));
  task->resume();
  ASSERT_TRUE(delegate->waitFor("complete none"));
  EXPECT_TRUE(delegate->body() == body);
  // One request shows that resume() went on with the same transfer instead of starting again.
  EXPECT_EQ(origin.requestCount("/body"), 1u);
}

// ---- download tasks ----

struct DownloadResult {
  std::optional<std::filesystem::path> location;
  std::string bytes;  // the file's bytes while the completion ran
  bool existedAfter = false;
  std::optional<platform::HttpResponse> response;
  std::optional<platform::UrlError> error;
};

class Download : public ::testing::Test {
 protected:
  // Returns the task still suspended, so a test can hold it before its first byte; the result
  // lands in results when the completion runs.
  std::shared_ptr<platform::UrlSessionDownloadTask> start(const std::string& url,
                                                          bool fingerprint = false) {
    UrlRequest request(url);
    request.fingerprintBody = fingerprint;
    return session->downloadTask(request, [this](auto location, auto response, auto error) {
      DownloadResult r{location, {}, false, response, error};
      // Read inside the completion, since the file is deleted once it returns.
      if (location) r.bytes = readFile(*location);
      std::lock_guard<std::mutex> lock(mutex);
      results.push_back(std::move(r));
    });
  }
  // Gives the oldest result, or nothing when the deadline passes. It does not remove the result,
  // so a test with several rounds has to clear the list before each.
  std::optional<DownloadResult> wait() {
    if (!eventually([&] {
          std::lock_guard<std::mutex> lock(mutex);
          return !results.empty();
        }))
      return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex);
    return results.front();
  }

  testsupport::TempFolder dir;
  TestOrigin origin;
  // The initializer runs as the fixture is built and uses dir, so dir has to stay declared before
  // this member.
  std::shared_ptr<UrlSession> session = [this] {
    auto c = UrlSessionConfiguration::defaultConfiguration();
    c.downloadDirectory = dir.path() / "downloads";
    return UrlSession::create(c);
  }();
  std::mutex mutex;
  std::vector<DownloadResult> results;
};

TEST_F(Download, BodyGoesToATemporaryFileThatIsRemovedAfterTheCompletion) {
  for (int status : {200, 404}) {
    SCOPED_TRACE(status);
    results.clear();
    // A 404 is checked as well because its body is saved to a file like that of a success; the
    // status is for the caller to judge.
    std::string body = status == 200 ? patternBody(300000) : "not here";
    origin.addBody("/file", body);
    if (status != 200) {
      PathRule missing;
      missing.status = status;
      missing.body = body;
      origin.setRule("/file", missing);
    }
    start(origin.url("/file"))->resume();
    auto r = wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(errorName(r->error), "none");
    ASSERT_TRUE(r->location);
    EXPECT_EQ(r->location->parent_path(), dir.path() / "downloads");
    EXPECT_TRUE(r->bytes == body);
    EXPECT_EQ(r->response->statusCode, status);
    // Polled, because the file is removed after the completion returns, while the result is
    // already visible before that.
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(*r->location); }));
  }
}

// The fingerprint taken as the body is written is the XXH3 of the file's bytes: for a body in
// many pieces, an empty one and one whose transfer was suspended between pieces; none unasked.
TEST_F(Download, AFingerprintAskedForIsThatOfTheFilesBytes) {
  origin.addBody("/big", patternBody(300000));
  origin.addBody("/empty", "");
  for (const char* path : {"/big", "/empty"}) {
    for (bool asked : {true, false}) {
      SCOPED_TRACE(std::string(path) + (asked ? " asked" : " not asked"));
      results.clear();
      start(origin.url(path), asked)->resume();
      auto r = wait();
      ASSERT_TRUE(r && r->response);
      EXPECT_EQ(errorName(r->error), "none");
      if (asked) {
        // Also asked of the empty body: hashing zero bytes gives a value, so an empty body must
        // not leave the fingerprint unset.
        ASSERT_TRUE(r->response->bodyFingerprint);
        EXPECT_EQ(*r->response->bodyFingerprint, XXH3_64bits(r->bytes.data(), r->bytes.size()));
      } else {
        EXPECT_FALSE(r->response->bodyFingerprint);
      }
    }
  }
  results.clear();
  PathRule slow;
  // 300000 bytes at this rate take 0.75 s, so the suspend below falls between two pieces and the
  // running hash has to survive the pause.
  slow.bytesPerSecond = 400000;
  origin.setRule("/big", slow);
  auto task = start(origin.url("/big"), true);
  task->resume();
  ASSERT_TRUE(eventually([&] { return task->countOfBytesReceived() > 0; }));
  task->suspend();
  task->resume();
  auto r = wait();
  ASSERT_TRUE(r && r->response && r->response->bodyFingerprint);
  EXPECT_EQ(r->bytes, patternBody(300000));
  EXPECT_EQ(*r->response->bodyFingerprint, XXH3_64bits(r->bytes.data(), r->bytes.size()));
}

// Transfers of one admission group run at most its limit at once (the rest wait in the session
// and start there as others end); every completion comes once, with its own file.
TEST_F(Download, AnAdmissionGroupBoundsItsTransfersAndEveryCompletionArrives) {
  PathRule slow;
  // The delay keeps a transfer open long enough for a second one to overlap it.
  slow.delayFirstByteMs = 30;
  for (int i = 0; i < 9; ++i) {
    // Sizes run from 1000 to 1008, so the size alone tells which file a completion was given.
    origin.addBody("/f" + std::to_string(i), patternBody(1000 + i));
    origin.setRule("/f" + std::to_string(i), slow);
  }
  for (int i = 0; i < 9; ++i) {
    UrlRequest request(origin.url("/f" + std::to_string(i)));
    request.admissionGroup = "g";
    request.admissionGroupLimit = 2;
    session
        ->downloadTask(request,
                       [this](auto location, auto response, auto error) {
                         DownloadResult r{location, {}, false, response, error};
                         if (location) r.bytes = readFile(*location);
                         std::lock_guard<std::mutex> lock(mutex);
                         results.push_back(std::move(r));
                       })
        ->resume();
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return results.size() == 9;
  }));
  // Exactly 2: more would break the group's limit, which is tighter than the 6 per host of the
  // default configuration, and fewer would mean that the transfers ran one after another.
  EXPECT_EQ(origin.maxInFlight(), 2);
  std::set<std::size_t> sizes;
  for (const auto& r : results) {
    EXPECT_EQ(errorName(r.error), "none");
    sizes.insert(r.bytes.size());
  }
  // Nine different sizes among nine results: no file was handed out twice and none is missing.
  EXPECT_EQ(sizes.size(), 9u);
}

TEST_F(Download, SuspendThenResumeGivesTheWholeBodyFromOneRequest) {
  std::string body = patternBody(600000);
  origin.addBody("/file", body);
  PathRule slow;
  // 600000 bytes at this rate take 1.5 s, so the half second of suspension below falls well inside
  // the transfer.
  slow.bytesPerSecond = 400000;
  origin.setRule("/file", slow);
  auto task = start(origin.url("/file"));
  task->resume();
  ASSERT_TRUE(eventually([&] { return task->countOfBytesReceived() > 0; }));
  task->suspend();
  EXPECT_EQ(task->state(), UrlSessionTaskState::suspended);
  auto at = task->countOfBytesReceived();
  // Not a wait for a condition: while suspended, nothing may arrive for a while.
  std::this_thread::sleep_for(500ms);
  // Running on, the transfer would gain about 200000 bytes in that time; the 64 KiB leave room for
  // what was already under way.
  EXPECT_LT(task->countOfBytesReceived() - at, 64 * 1024);
  task->resume();
  EXPECT_EQ(task->state(), UrlSessionTaskState::running);
  auto r = wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(errorName(r->error), "none");
  EXPECT_TRUE(r->bytes == body);
  EXPECT_EQ(origin.requestCount("/file"), 1u);
}

TEST_F(Download, SuspendedLongerThanTheRequestTimeOutDoesNotTimeOut) {
  std::string body = patternBody(100000);
  origin.addBody("/file", body);
  PathRule stall;
  stall.stall = true;
  stall.stallAfterBytes = 1000;
  origin.setRule("/file", stall);
  // Shared with the completion, so the promise outlives this function if a failed check returns
  // early.
  auto done = std::make_shared<std::promise<std::optional<platform::UrlError>>>();
  UrlRequest request(origin.url("/file"));
  request.timeoutInterval = 0.3;
  auto task = session->downloadTask(request, [done](auto, auto, auto e) { done->set_value(e); });
  task->resume();
  ASSERT_TRUE(eventually([&] { return task->countOfBytesReceived() == 1000; }));
  task->suspend();
  auto f = done->get_future();
  // The second spent suspended is more than three times the 0.3 s time-out, so a clock that kept
  // running would have ended the task by now.
  EXPECT_EQ(f.wait_for(1s), std::future_status::timeout) << "a suspended task timed out";
  // Released before the resume, so that bytes are ready when the time-out starts to count again.
  origin.releaseAll();
  task->resume();
  ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(errorName(f.get()), "none");
}

TEST_F(Download, CancelGivesCancelledAndLeavesNoFile) {
  origin.addBody("/file", patternBody(100000));
  PathRule stall;
  stall.stall = true;
  stall.stallAfterBytes = 5000;
  origin.setRule("/file", stall);
  auto task = start(origin.url("/file"));
  task->resume();
  ASSERT_TRUE(eventually([&] { return task->countOfBytesReceived() == 5000; }));
  auto partial = std::distance(std::filesystem::directory_iterator(dir.path() / "downloads"),
                               std::filesystem::directory_iterator());
  // While the transfer runs, the partial body is the one file in the folder; this gives the later
  // check for an empty folder its meaning.
  EXPECT_EQ(partial, 1);
  task->cancel();
  auto r = wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(errorName(r->error), "cancelled");
  EXPECT_FALSE(r->location);
  ASSERT_TRUE(eventually([&] { return std::filesystem::is_empty(dir.path() / "downloads"); }));
}

TEST_F(Download, TasksCancelledAsTheyStartLeaveNoFile) {
  // A cancel that comes before the transfer thread takes the task, or while its file is being
  // opened, must leave no file behind.
  origin.addBody("/file", patternBody(2000));
  std::vector<std::shared_ptr<platform::UrlSessionDownloadTask>> tasks;
  for (int i = 0; i < 40; ++i) tasks.push_back(start(origin.url("/file")));
  // Cancels the even tasks while this thread resumes them all, so that a cancel may come before,
  // during or after a start. The list itself is not changed meanwhile; the odd tasks are cancelled
  // once both loops are through.
  std::thread canceller([&] {
    for (int i = 0; i < 40; i += 2) tasks[i]->cancel();
  });
  for (auto& task : tasks) task->resume();
  canceller.join();
  for (int i = 1; i < 40; i += 2) tasks[i]->cancel();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    // A cancelled task completes too, and one that finished before its cancel completes as usual,
    // so 40 results come whatever the timing.
    return results.size() == tasks.size();
  }));
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    // If no task got as far as making the folder, is_empty fails and sets ec; a missing folder
    // counts as no file left.
    return std::filesystem::is_empty(dir.path() / "downloads", ec) || ec;
  }));
}

TEST_F(Download, AFolderRemovedBetweenDownloadsIsMadeAgain) {
  origin.addBody("/file", "body");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    results.clear();
    // Does nothing in the first round if the folder is not there yet; in the second it removes the
    // one the same session made, so the session must not rely on having made it once.
    std::filesystem::remove_all(dir.path() / "downloads");
    start(origin.url("/file"))->resume();
    auto r = wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(errorName(r->error), "none");
    EXPECT_EQ(r->bytes, "body");
  }
}

TEST_F(Download, AFolderThatCannotBeMadeGivesCannotCreateFile) {
  // The temporary stream closes at the end of the statement, so the file exists before the session
  // needs the path.
  std::ofstream(dir.path() / "plain") << "a file, not a folder";
  auto c = UrlSessionConfiguration::defaultConfiguration();
  // A folder cannot be made below a regular file, so creating it has to fail.
  c.downloadDirectory = dir.path() / "plain" / "downloads";
  session = UrlSession::create(c);
  origin.addBody("/file", "body");
  start(origin.url("/file"))->resume();
  auto r = wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(errorName(r->error), "cannotCreateFile");
  EXPECT_FALSE(r->location);
  // No request went out: the file is opened before the transfer starts, so a download with nowhere
  // to go does not trouble the server.
  EXPECT_EQ(origin.requestCount(), 0u);
}

}  // namespace
