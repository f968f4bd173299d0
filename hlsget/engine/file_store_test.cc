#include "hlsget/engine/file_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "tests/support/temp_folder.h"
#include "tests/support/threads.h"

namespace hlsget {
namespace {

namespace fs = std::filesystem;

class FileStoreTest : public ::testing::Test {
 protected:
  // Queues a write and waits for its completion.
  std::optional<platform::UrlError> write(const std::string& data, const fs::path& path) {
    std::promise<std::optional<platform::UrlError>> done;
    FileStore::shared().write(data, path.string(), [&](const std::optional<platform::UrlError>& e) {
      done.set_value(e);
    });
    return done.get_future().get();
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::size_t entries() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
      (void)e;
      ++n;
    }
    return n;
  }

  testsupport::TempFolder folder_{"file-store-test"};
  const fs::path dir_ = folder_.path();
};

TEST_F(FileStoreTest, WritesReplaceWholeInQueueOrderAndFailWithoutAFolder) {
  const fs::path p = dir_ / "N";
  // Queued back to back without waiting: the later one is the file that stays.
  FileStore::shared().write(std::string(100000, 'a'), p.string());
  EXPECT_FALSE(write("#EXTM3U\nlocal\n", p));
  EXPECT_EQ(read(p), "#EXTM3U\nlocal\n");
  EXPECT_EQ(entries(), 1u);  // no temporary file is left beside it

  auto error = write("x", dir_ / "missing" / "N");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, ENOENT);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// Closing the queue (the downloader's teardown) lands every write queued before it and joins the
// queue's thread; a later write makes a new queue.
TEST_F(FileStoreTest, ClosingTheQueueLandsQueuedWritesAndJoinsItsThread) {
  std::atomic<int> completed{0};
  for (int i = 0; i < 50; ++i)
    FileStore::shared().write(std::string(20000, 'a' + i % 26), (dir_ / std::to_string(i)).string(),
                              [&](const std::optional<platform::UrlError>&) { ++completed; });
  FileStore::shared().closeQueue();
  EXPECT_EQ(completed.load(), 50);
  EXPECT_EQ(entries(), 50u);
  EXPECT_EQ(read(dir_ / "49"), std::string(20000, 'a' + 49 % 26));
  EXPECT_TRUE(testsupport::noThreadNamedWithin("hlsget.files", std::chrono::seconds(5)));

  EXPECT_FALSE(write("again", dir_ / "later"));
  EXPECT_EQ(read(dir_ / "later"), "again");
  FileStore::shared().closeQueue();
  FileStore::shared().closeQueue();  // nothing left to close
}

TEST_F(FileStoreTest, ExistenceAndFolders) {
  std::ofstream(dir_ / "file").put('x');
  EXPECT_TRUE(FileStore::fileExists((dir_ / "file").string()));
  EXPECT_TRUE(FileStore::fileExists(dir_.string()));
  EXPECT_FALSE(FileStore::fileExists((dir_ / "none").string()));
  EXPECT_FALSE(FileStore::fileExists(""));

  EXPECT_TRUE(ensureDirectory((dir_ / "file").string()));  // exists: nothing is made
  EXPECT_TRUE(fs::is_regular_file(dir_ / "file"));
  EXPECT_TRUE(ensureDirectory((dir_ / "a" / "b" / "c").string()));
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
  EXPECT_FALSE(ensureDirectory((dir_ / "file" / "below").string()));
}

}  // namespace
}  // namespace hlsget
