// thread_bench: runs HLS download tasks through the plus download manager (PlusDownloader, as
// the downloader plugin runs them: one manager queue, one URL session, four files of a task at a
// time) and reports the most threads the process ran while they did.
//
//   thread_bench OUTDIR URL...
//
// Task i downloads URL i into OUTDIR/i (its playlist) and OUTDIR/i-plus (its files); all tasks
// are enqueued at once (tasks from origins of their own each have four files in flight; the
// session opens at most 6 connections to one host). A sampler thread counts the
// threads of the process every millisecond from before the first task to after the last result;
// the sampler itself is not counted. Prints one JSON line:
//   {"peakThreads":N,"threadsBefore":B,"seconds":WALL,"tasks":T,"failedTasks":F}
// and exits 1 when any task failed.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hlsget/front/download_event_receiver.h"
#include "hlsget/front/plus_downloader.h"

namespace {

int threadCount() {
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

class Receiver : public hlsget::DownloadEventReceiver {
 public:
  void sendMessage(const hlsget::DownloadEvent& event) override {
    if (event.status != hlsget::DownloadStatus::complete &&
        event.status != hlsget::DownloadStatus::failed)
      return;
    std::lock_guard<std::mutex> lock(mutex_);
    ++ended_;
    if (event.status == hlsget::DownloadStatus::failed) ++failed_;
    cv_.notify_all();
  }
  void waitFor(int tasks) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return ended_ >= tasks; });
  }
  int failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int ended_ = 0;
  int failed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  if (argc - arg < 2) {
    std::fprintf(stderr, "usage: thread_bench OUTDIR URL...\n");
    return 2;
  }
  std::string out = argv[arg++];
  if (out.back() != '/') out += '/';
  std::vector<std::string> urls(argv + arg, argv + argc);
  std::filesystem::create_directories(out);

  const int before = threadCount();
  std::mutex sampleMutex;
  std::condition_variable sampleCv;
  bool stop = false;
  int peak = 0;
  std::thread sampler([&] {
    std::unique_lock<std::mutex> lock(sampleMutex);
    while (!stop) {
      lock.unlock();
      const int now = threadCount() - 1;  // not the sampler
      lock.lock();
      if (now > peak) peak = now;
      sampleCv.wait_for(lock, std::chrono::milliseconds(1));
    }
  });

  auto receiver = std::make_shared<Receiver>();
  const auto start = std::chrono::steady_clock::now();
  {
    auto downloader = hlsget::PlusDownloader::create(receiver);
    for (std::size_t i = 0; i < urls.size(); ++i)
      downloader->enqueue(urls[i], std::to_string(i), out, "{}");
    receiver->waitFor(static_cast<int>(urls.size()));
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  {
    std::lock_guard<std::mutex> lock(sampleMutex);
    stop = true;
  }
  sampleCv.notify_all();
  sampler.join();
  std::printf(
      "{\"peakThreads\":%d,\"threadsBefore\":%d,\"seconds\":%.4f,\"tasks\":%zu,\"failedTasks\":%d}"
      "\n",
      peak, before, wall, urls.size(), receiver->failed());
  return receiver->failed() == 0 ? 0 : 1;
}
