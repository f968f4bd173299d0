#include "hlsget/front/task_manager.h"

#include <string_view>

#include "common/scramble.h"
#include "hlsget/front/normal_downloader.h"
#include "hlsget/front/plus_downloader.h"

namespace hlsget {

namespace {
bool contains(std::string_view text, const std::string& marker) {
  return text.find(marker) != std::string_view::npos;
}
}  // namespace

TaskManager::TaskManager(std::shared_ptr<PlusDownloader> plus,
                         std::shared_ptr<NormalDownloader> normal)
    : plus_(std::move(plus)), normal_(std::move(normal)) {}

TaskManager::~TaskManager() = default;

void TaskManager::cancel(const std::string& taskId) {
  if (contains(taskId, UNSCRAMBLE(".plus"))) {
    plus_->cancel(taskId);
  } else {
    normal_->cancel(taskId);
  }
}

void TaskManager::pause(const std::string& taskId) {
  if (contains(taskId, UNSCRAMBLE(".plus"))) {
    plus_->pause(taskId);
  } else {
    normal_->pause(taskId);
  }
}

std::optional<std::string> TaskManager::resume(const std::string& taskId) {
  if (contains(taskId, UNSCRAMBLE(".plus"))) return plus_->resume(taskId);
  return normal_->resume(taskId);
}

std::string TaskManager::retry(const std::string& taskId, const std::string& url,
                               const std::string& saveDir, const std::string& fileName,
                               const std::string& headers, std::optional<std::int64_t> maxBandwidth,
                               const TrackRequest* tracks) {
  if (contains(taskId, UNSCRAMBLE(".plus"))) {
    return plus_->retry(taskId, url, fileName, saveDir, headers, maxBandwidth,
                        tracks ? *tracks : TrackRequest{});
  }
  normal_->cancel(taskId);
  return normal_->enqueue(url, fileName, saveDir, headers);
}

void TaskManager::remove(const std::string& taskId, const std::string& saveDir,
                         const std::string& fileName) {
  if (contains(taskId, UNSCRAMBLE(".plus"))) {
    plus_->remove(taskId, saveDir, fileName);
  } else {
    normal_->remove(taskId, saveDir, fileName);
  }
}

}  // namespace hlsget
