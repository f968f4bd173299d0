// The test origin seen by a real HTTP client (libcurl's easy interface).
#include "tests/support/origin/test_origin.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/support/temp_folder.h"

namespace {

using testsupport::PathRule;
using testsupport::TestOrigin;

// The outcome of one transfer. The fields are judged separately: an answer cut short can have
// status 200 and part of a body while code names the error. status stays 0 when no response
// arrived at all.
struct Reply {
  long status = 0;
  std::string head;
  std::string body;
  CURLcode code = CURLE_OK;
};

// Makes one blocking request with a handle of its own, so no option carries over to the next call.
// Redirects are not followed, libcurl's default, so tests see the 3xx itself. No time limit is
// set: a stalled answer holds the calling thread until the origin releases it or stops.
Reply fetch(const std::string& url, std::vector<std::string> headers = {}, bool head = false) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  if (head) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning any count other than s * n would make libcurl abort the
  // transfer.
  auto write = +[](char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
  };
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, write);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.head);
  r.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

class TestOriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "sub");
    // The bytes run 0 to 250, then 0 to 248, so a slice taken from a slightly wrong offset differs
    // from the expected one. They include NUL, CR and LF, which also checks that bodies pass
    // through as binary.
    for (int i = 0; i < 500; ++i) data.push_back(static_cast<char>(i % 251));
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // origin starts.
    std::ofstream(dir / "sub" / "file.ts", std::ios::binary) << data;
    origin = std::make_unique<TestOrigin>(dir);
  }
  void TearDown() override { origin.reset(); }
  testsupport::TempFolder temp{"origin-test"};
  // Initialised from temp, so it must stay declared after it.
  const std::filesystem::path dir = temp.path();
  std::string data;
  std::unique_ptr<TestOrigin> origin;
};

TEST_F(TestOriginTest, ServesFilesRangesAndHead) {
  auto r = fetch(origin->url("/sub/file.ts"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, data);
  EXPECT_NE(r.head.find("Content-Type: video/mp2t"), std::string::npos);

  // The file's last byte is at 499. So "-5" means 495 to 499, "400-9999" is cut to the 100 bytes
  // from 400, "500-" starts past the end and gets 416, and the unknown unit "items" is ignored,
  // giving the whole file.
  struct Case {
    std::string range;
    long status;
    std::string body;
  } cases[] = {
      {"bytes=0-9", 206, data.substr(0, 10)},
      {"bytes=490-", 206, data.substr(490)},
      {"bytes=-5", 206, data.substr(495)},
      {"bytes=400-9999", 206, data.substr(400)},
      {"bytes=500-", 416, ""},
      {"items=1-2", 200, data},
  };
  for (const auto& c : cases) {
    auto rr = fetch(origin->url("/sub/file.ts"), {"Range: " + c.range});
    EXPECT_EQ(rr.status, c.status) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(rr.body, c.body) << c.range;
    }
  }

  auto h = fetch(origin->url("/sub/file.ts"), {}, true);
  EXPECT_EQ(h.status, 200);
  EXPECT_NE(h.head.find("Content-Length: 500"), std::string::npos);
  EXPECT_EQ(fetch(origin->url("/missing")).status, 404);
  EXPECT_EQ(fetch(origin->url("/../etc/passwd")).status, 404);
  EXPECT_EQ(fetch(origin->url("/%2e%2e/x")).status, 404);

  auto reqs = origin->requestsFor("/sub/file.ts");
  // Guards the index below. Entry 0 is the plain GET at the top of the test and entry 1 is the
  // first range case.
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].header("range"), "bytes=0-9");
}

TEST_F(TestOriginTest, IfRangeMismatchServesWhole) {
  auto first = fetch(origin->url("/sub/file.ts"));
  auto at = first.head.find("ETag: ");
  ASSERT_NE(at, std::string::npos);
  // "ETag: " is 6 characters, so the value starts at at + 6 and runs to the line's end. Its quotes
  // are kept, as If-Range must repeat the validator exactly.
  std::string etag = first.head.substr(at + 6, first.head.find("\r\n", at) - at - 6);
  auto match = fetch(origin->url("/sub/file.ts"), {"Range: bytes=100-", "If-Range: " + etag});
  EXPECT_EQ(match.status, 206);
  EXPECT_EQ(match.body, data.substr(100));
  auto stale = fetch(origin->url("/sub/file.ts"), {"Range: bytes=100-", "If-Range: \"other\""});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, data);
}

TEST_F(TestOriginTest, Rules) {
  origin->addBody("/mem", "hello memory", "text/plain");
  PathRule require;
  require.requireHeaderName = "X-Token";
  require.requireHeaderValue = "abc";
  origin->setRule("/mem", require);
  EXPECT_EQ(fetch(origin->url("/mem")).status, 403);
  EXPECT_EQ(fetch(origin->url("/mem"), {"x-token: abc"}).body, "hello memory");
  // A field line that could not be sent on as it is: refused, and not recorded.
  origin->clearRequests();
  EXPECT_EQ(fetch(origin->url("/mem"), {"x-token: abc", "Bad Name: v"}).status, 400);
  EXPECT_TRUE(origin->requests().empty());

  PathRule redirect;
  redirect.redirectTo = "/mem";
  redirect.redirectStatus = 301;
  origin->setRule("/old", redirect);
  EXPECT_EQ(fetch(origin->url("/old")).status, 301);

  PathRule status;
  status.status = 500;
  origin->setRule("/sub/*", status);
  EXPECT_EQ(fetch(origin->url("/sub/file.ts")).status, 500);
  origin->clearRule("/sub/*");

  PathRule drop;
  drop.dropAfterBytes = 100;
  origin->setRule("/sub/file.ts", drop);
  auto dropped = fetch(origin->url("/sub/file.ts"));
  // libcurl reports this code when the connection closes before the announced length has arrived.
  EXPECT_EQ(dropped.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(dropped.body, data.substr(0, 100));

  PathRule noRange;
  noRange.noRange = true;
  noRange.noContentLength = true;
  // Takes the place of the drop rule under the same key, so the body is whole again.
  origin->setRule("/sub/file.ts", noRange);
  auto whole = fetch(origin->url("/sub/file.ts"), {"Range: bytes=10-"});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data);
  EXPECT_EQ(whole.head.find("Content-Length"), std::string::npos);
}

TEST_F(TestOriginTest, StallUntilReleasedCountsConcurrency) {
  PathRule stall;
  stall.stall = true;
  stall.stallAfterBytes = 50;
  origin->setRule("/sub/file.ts", stall);
  std::vector<std::thread> clients;
  // Sized before the threads start, so each one writes its own element with no reallocation and no
  // lock. The elements are read only after the joins.
  std::vector<Reply> replies(3);
  for (int i = 0; i < 3; ++i)
    clients.emplace_back([&, i] { replies[i] = fetch(origin->url("/sub/file.ts")); });
  // All three must be in flight before the release, which reaches only requests already received.
  // A later one would stall again and its join would never return.
  ASSERT_TRUE(origin->waitFor([&] { return origin->inFlight() == 3; }));
  EXPECT_EQ(origin->finishedCount(), 0u);
  origin->release("/sub/file.ts");
  for (auto& t : clients) t.join();
  for (auto& r : replies) EXPECT_EQ(r.body, data);
  EXPECT_EQ(origin->maxInFlight(), 3);
  // A client has its whole body a moment before the origin counts the answer as finished.
  EXPECT_TRUE(origin->waitFor([&] { return origin->inFlight() == 0; }));
}

TEST_F(TestOriginTest, StopEndsStalledAnswers) {
  PathRule stall;
  stall.stall = true;
  origin->setRule("*", stall);
  Reply r;
  std::thread client([&] { r = fetch(origin->url("/sub/file.ts")); });
  // Stopping before the request is recorded could test a refused connection instead of a stalled
  // answer. The rule has no time limit and sends nothing, so only stop() ends this stall.
  ASSERT_TRUE(origin->waitForRequests(1));
  origin->stop();
  client.join();
  EXPECT_NE(r.code, CURLE_OK);
}

}  // namespace
