// download_bench: runs HLS download tasks on the engine, as the plus download manager does (one
// URL session for all tasks, four files of a task at a time), and reports how long they took.
//
//   download_bench [--serial] OUTDIR URL...
//
// Task i downloads URL i into OUTDIR/i (its playlist) and OUTDIR/i-plus (its files). All tasks
// run at once, or one after another with --serial. Prints one JSON line:
//   {"seconds":WALL,"cpuSeconds":USER+SYS,"bytes":B,"tasks":N,"failedTasks":F,"incompleteTasks":I}
// where a failed task reported an error and an incomplete one ended with files missing. Exits 1
// when any task failed or is incomplete.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "hlsget/engine/plus_download_operation.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/net/url/url_session.h"

namespace {

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Totals {
  std::mutex mutex;
  std::condition_variable cv;
  int done = 0;
  int failed = 0;
  int incomplete = 0;
  std::uint64_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  bool serial = false;
  if (arg < argc && std::strcmp(argv[arg], "--serial") == 0) {
    serial = true;
    ++arg;
  }
  if (argc - arg < 2) {
    std::fprintf(stderr, "usage: download_bench [--serial] OUTDIR URL...\n");
    return 2;
  }
  const std::string out = argv[arg++];
  std::vector<std::string> urls(argv + arg, argv + argc);
  std::filesystem::create_directories(out);

  auto session =
      platform::UrlSession::create(platform::UrlSessionConfiguration::defaultConfiguration());
  platform::OperationQueue queue("bench.tasks");
  queue.setQualityOfService(platform::QualityOfService::utility);
  queue.setMaxConcurrentOperationCount(serial ? 1 : static_cast<long>(urls.size()));

  Totals totals;
  std::vector<std::shared_ptr<hlsget::PlusDownloadOperation>> operations;
  const double cpuBefore = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < urls.size(); ++i) {
    hlsget::DownloadConfig config;
    config.url = urls[i];
    config.taskId = std::to_string(i) + ".plus";
    config.maxConcurrenceCount = 4;
    config.plusFileSavePath = out + "/" + std::to_string(i);
    config.subFileSavePath = config.plusFileSavePath + "-plus";
    auto progress = std::make_shared<double>(0);
    auto op = std::make_shared<hlsget::PlusDownloadOperation>(
        config, session, [progress](double p, std::uint64_t) { *progress = p; },
        [&totals, progress](const std::optional<platform::UrlError>& error,
                            const std::optional<std::string>&, std::uint64_t bytes) {
          std::lock_guard<std::mutex> lock(totals.mutex);
          ++totals.done;
          if (error) {
            ++totals.failed;
          } else if (*progress < 1.0) {
            ++totals.incomplete;
          }
          totals.bytes += bytes;
          totals.cv.notify_all();
        });
    operations.push_back(op);
    queue.addOperation(op);
  }
  {
    std::unique_lock<std::mutex> lock(totals.mutex);
    totals.cv.wait(lock, [&] { return totals.done == static_cast<int>(urls.size()); });
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpuSeconds() - cpuBefore;
  queue.waitUntilAllOperationsAreFinished();
  std::printf(
      "{\"seconds\":%.4f,\"cpuSeconds\":%.4f,\"bytes\":%llu,\"tasks\":%zu,\"failedTasks\":%d,"
      "\"incompleteTasks\":%d}\n",
      wall, cpu, static_cast<unsigned long long>(totals.bytes), urls.size(), totals.failed,
      totals.incomplete);
  return totals.failed == 0 && totals.incomplete == 0 ? 0 : 1;
}
