/*
 * Runs one scenario twice, on the process-wide session and on a separately owned one, against a
 * test origin. A stalled request is cancelled by ending the session, then a second request must
 * succeed on a fresh session. Results come back through a promise that the completion handler
 * fulfils.
 */
#include "platform/net/url/shared_session.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/net/url/url_session.h"
#include "platform/net/url/url_test_support.h"
#include "tests/support/origin/test_origin.h"
#include "tests/support/threads.h"

namespace {

using namespace urltest;
using platform::UrlRequest;
using testsupport::noThreadNamedWithin;
using testsupport::PathRule;
using testsupport::TestOrigin;

struct Fetch {
  std::promise<std::optional<platform::UrlError>> done;
  std::string body;
};

// Starts a data task and returns at once. The completion handler shares ownership of the result,
// so it stays valid even if the test returns early on a failed assertion.
std::shared_ptr<Fetch> fetch(platform::UrlSession& session, const std::string& url) {
  auto f = std::make_shared<Fetch>();
  session
      .dataTask(UrlRequest(url),
                [f](std::string body, std::optional<platform::HttpResponse>,
                    std::optional<platform::UrlError> error) {
                  // Stored before the promise is fulfilled, so whoever sees the future ready can
                  // read the body without a lock.
                  f->body = std::move(body);
                  f->done.set_value(error);
                })
      ->resume();
  return f;
}

// Ending the session cancels what it still runs and returns once its delivery thread is joined;
// the next use makes a new session that works. Both the process-wide session and one of a
// library's own.
TEST(SharedSession, EndCancelsItsTasksJoinsItsDeliveryThreadAndTheNextUseStartsAgain) {
  TestOrigin origin;
  origin.addBody("/held", "never sent");
  origin.addBody("/file", "body");
  PathRule stall;
  stall.stall = true;
  origin.setRule("/held", stall);
  platform::SharedSession own(platform::UrlSessionConfiguration::defaultConfiguration());
  struct Case {
    const char* name;
    std::function<std::shared_ptr<platform::UrlSession>()> get;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"shared", [] { return platform::UrlSession::shared(); },
       [] { platform::UrlSession::endShared(); }},
      {"own", [&] { return own.get(); }, [&] { own.end(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = c.get();
    EXPECT_EQ(first, c.get());
    auto held = fetch(*first, origin.url("/held"));
    // Waits until the request has reached the origin, so that ending the session cancels a
    // transfer under way, not a task still queued.
    ASSERT_TRUE(eventually([&] { return origin.requestCount("/held") >= 1; }));
    first.reset();
    c.end();
    auto future = held->done.get_future();
    // Zero wait on purpose: the cancelled task's completion must have run before the end call
    // returned.
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready) << "the task outlived the session";
    auto error = future.get();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isCancelled());
    EXPECT_TRUE(noThreadNamedWithin("url-delivery", 5000ms)) << "the delivery thread still runs";

    // The temporary session pointer goes when this statement ends; for the owned case, the
    // holder's stored reference remains.
    auto again = fetch(*c.get(), origin.url("/file"));
    auto later = again->done.get_future();
    ASSERT_EQ(later.wait_for(kDeadline), std::future_status::ready);
    EXPECT_FALSE(later.get());
    EXPECT_EQ(again->body, "body");
    // Ends the second session too, so the next case does not start with it still running.
    c.end();
  }
  origin.releaseAll();
}

}  // namespace
