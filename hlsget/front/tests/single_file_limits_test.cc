// A single file's download may not be redirected from the public internet into the user's own
// machine or networks: the task fails and nothing is written. One loopback origin stands in for
// a public host (the URL layer's test setting), a second one is what it is: loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "hlsget/front/normal_downloader.h"
#include "platform/net/url/address_class.h"
#include "tests/support/origin/test_origin.h"
#include "tests/support/temp_folder.h"

namespace hlsget {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::PathRule;
using testsupport::TestOrigin;

class Events : public DownloadEventReceiver {
 public:
  void sendMessage(const DownloadEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  // Waits for an event that ends the task (complete, failed, canceled); the events so far.
  std::vector<DownloadEvent> untilEnded(const std::string& id) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 20s, [&] {
      for (const auto& e : events_)
        if (e.taskId == id && e.status != DownloadStatus::running) return true;
      return false;
    });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DownloadEvent> events_;
};

TEST(SingleFileLimits, ARedirectFromPublicToLoopbackFailsTheTask) {
  TestOrigin publicOrigin, localOrigin;
  platform::treatEndpointAsPublicForTesting("127.0.0.1", publicOrigin.port());
  localOrigin.addBody("/file.bin", std::string(5000, 'L'));
  publicOrigin.addBody("/file.bin", std::string(5000, 'P'));
  PathRule toLocal;
  toLocal.redirectTo = localOrigin.url("/file.bin");
  publicOrigin.setRule("/moved.bin", toLocal);
  testsupport::TempFolder temp("single-file-limits");
  const fs::path dir = temp.path();

  auto events = std::make_shared<Events>();
  auto downloader = NormalDownloader::create(events);
  const std::string refused = downloader->enqueue(publicOrigin.url("/moved.bin"), "refused.bin",
                                                  dir.string(), "{\"X-Token\":\"t1\"}");
  ASSERT_FALSE(refused.empty());
  auto seen = events->untilEnded(refused);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), DownloadEvent::failed(refused, 0));
  EXPECT_FALSE(fs::exists(dir / "refused.bin"));
  EXPECT_EQ(localOrigin.requestCount(), 0u);
  EXPECT_EQ(publicOrigin.requestsFor("/moved.bin").at(0).header("X-Token"), "t1");

  // Public to public, and loopback to loopback, go on as before.
  PathRule toPublic;
  toPublic.redirectTo = publicOrigin.url("/file.bin");
  publicOrigin.setRule("/elsewhere.bin", toPublic);
  PathRule home;
  home.redirectTo = "/file.bin";
  localOrigin.setRule("/home.bin", home);
  for (const auto& [url, name, byte] :
       {std::tuple{publicOrigin.url("/elsewhere.bin"), "public.bin", 'P'},
        std::tuple{localOrigin.url("/home.bin"), "home.bin", 'L'}}) {
    const std::string id = downloader->enqueue(url, name, dir.string(), "");
    seen = events->untilEnded(id);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), DownloadEvent::complete(id, 5000)) << name;
    std::ifstream in(dir / name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(5000, byte));
  }
  downloader.reset();
  platform::clearEndpointsTreatedAsPublicForTesting();
}

}  // namespace
}  // namespace hlsget
