// The task operation's test fixture: a loopback test origin serving a stream, a folder of its
// own per test, and what a task reports, with waits that end at a deadline.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "hlsget/engine/file_store.h"
#include "hlsget/engine/plus_download_operation.h"
#include "hlsget/engine/transfer.h"
#include "platform/dispatch/operation_queue.h"
#include "tests/support/origin/test_origin.h"
#include "tests/support/temp_folder.h"

namespace hlsget::tasktest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::PathRule;
using testsupport::TestOrigin;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What one task reported, with waits that end at a deadline.
struct Reports {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<double, std::uint64_t>> progress;
  int results = 0;
  std::optional<platform::UrlError> error;
  std::optional<std::string> path;
  std::uint64_t bytes = 0;

  PlusDownloadOperation::ProgressBlock progressBlock() {
    return [this](double p, std::uint64_t b) {
      std::lock_guard<std::mutex> lock(mutex);
      progress.emplace_back(p, b);
      cv.notify_all();
    };
  }
  PlusDownloadOperation::ResultBlock resultBlock() {
    return [this](const std::optional<platform::UrlError>& e, const std::optional<std::string>& p,
                  std::uint64_t b) {
      std::lock_guard<std::mutex> lock(mutex);
      ++results;
      error = e;
      path = p;
      bytes = b;
      cv.notify_all();
    };
  }
  bool waitForResult(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return results > 0; });
  }
  std::size_t progressCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return progress.size();
  }
};

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override { queue_.setQualityOfService(platform::QualityOfService::utility); }
  // A write queued before a cancel (the downloaded playlist text) may still be under way on the
  // file store's queue, and would race the folder's removal: let it land first.
  void TearDown() override {
    FileStore::shared().ioQueue().sync([] {});
  }

  // A media playlist of `n` segments (and a key) at /v/index.m3u8.
  void serveStream(int n, bool key = true) {
    std::string playlist =
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
        "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MEDIA-SEQUENCE:0\n";
    if (key) {
      playlist += "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\",IV=0x0f\n";
      // 16 characters, the key length AES-128 needs.
      keyBody_ = "0123456789abcdef";
      origin_.addBody("/v/k.bin", keyBody_);
    }
    // A second call replaces the expected contents, and adding the bodies again under the same
    // paths follows it.
    segments_.clear();
    for (int i = 0; i < n; ++i) {
      // Each segment has its own length, so mixed-up files show: segment 0 is 3000 times 'a',
      // segment 1 is 3100 times 'b'. Segment 26 is 'a' again but 5600 bytes long.
      segments_.push_back(std::string(3000 + 100 * i, static_cast<char>('a' + i % 26)));
      origin_.addBody("/v/s" + std::to_string(i) + ".ts", segments_.back());
      // The segment names are relative, so they resolve against /v/, the folder of the playlist,
      // where the bodies were added.
      playlist += "#EXTINF:2.0,\ns" + std::to_string(i) + ".ts\n";
    }
    playlist += "#EXT-X-ENDLIST\n";
    origin_.addBody("/v/index.m3u8", playlist, "application/vnd.apple.mpegurl");
  }

  // Both save paths lie inside dir_, so parallel tests do not meet and TearDown() removes all
  // output. Tests change single fields of the returned value before passing it to make().
  DownloadConfig config(const std::string& path = "/v/index.m3u8") {
    DownloadConfig c;
    c.url = origin_.url(path);
    c.taskId = "N1.plus";
    c.subFileSavePath = (dir_ / "N-plus").string();
    c.plusFileSavePath = (dir_ / "N").string();
    return c;
  }

  // The operation is only built here; the test queues it. `r` is captured by address in both
  // blocks and has to stay alive until the operation is done.
  std::shared_ptr<PlusDownloadOperation> make(Reports& r, DownloadConfig c) {
    return std::make_shared<PlusDownloadOperation>(std::move(c), nullptr, r.progressBlock(),
                                                   r.resultBlock());
  }

  // Mirrors subFileSavePath from config(): segment 3 is expected at N-plus/3.ts below dir_. A test
  // that changes that setting cannot use this helper.
  std::string segmentPath(int i) {
    return (dir_ / "N-plus" / (std::to_string(i) + ".ts")).string();
  }
  std::string keyPath() { return (dir_ / "N-plus" / "key.key").string(); }

  testsupport::TempFolder folder_{"task-test"};
  const fs::path dir_ = folder_.path();
  TestOrigin origin_;
  platform::OperationQueue queue_{"tasks"};
  std::vector<std::string> segments_;
  std::string keyBody_;
};

}  // namespace hlsget::tasktest
