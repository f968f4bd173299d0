// One sub-file against the loopback test origin: what ends up at the disk path, and the report.
#include "hlsget/engine/sub_file_download_operation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "platform/dispatch/operation_queue.h"
#include "platform/net/url/url_session.h"
#include "tests/support/origin/test_origin.h"
#include "tests/support/temp_folder.h"

namespace hlsget {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An unreadable file gives an empty string just as an empty file does, so callers that care about
// the difference also look at the entry's length or at existence.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Finishing and reporting are kept apart because an operation cancelled before its start finishes
// but must not report.
struct Outcome {
  bool reported = false;
  std::optional<platform::UrlError> error;
  bool everExecuting = false;
  bool finished = false;
};

class SubFileTest : public ::testing::Test {
 protected:
  void SetUp() override { origin_.addBody("/seg.ts", body_); }

  // Runs one operation for `address` into `diskPath` on a queue and waits for it to finish.
  Outcome download(const std::string& address, const std::string& diskPath,
                   const std::function<void(SubFileDownloadOperation&)>& before = {}) {
    auto entry = std::make_shared<SubFileInfo>();
    entry->setOriUrlString(address);
    entry->setDiskPath(diskPath);
    entry->setByteRange(range_);
    entry_ = entry;
    Outcome run;
    // The report can come on another thread than the one waiting below, hence this mutex and the
    // atomic flag further down.
    std::mutex mutex;
    auto op = std::make_shared<SubFileDownloadOperation>(
        entry, R"({"X-Client":"app"})", session_,
        [&](const std::optional<platform::UrlError>& e, std::shared_ptr<FileInfoProtocol> info) {
          std::lock_guard<std::mutex> lock(mutex);
          EXPECT_EQ(info.get(), entry.get());
          // A second call of the block is caught here; the final state alone could not show it.
          EXPECT_FALSE(run.reported) << "reported twice";
          run.reported = true;
          run.error = e;
        });
    std::atomic<bool> executing{false};
    // Executing is a passing state, already over when the wait returns, so it is sampled at each
    // notification and latched.
    op->addObserver([&](platform::Operation& o, std::string_view, bool) {
      if (o.isExecuting()) executing = true;
    });
    // Has to come before addOperation: the queue may start the operation at once, and a cancel
    // made here must be one made before start.
    if (before) before(*op);
    platform::OperationQueue queue("files");
    queue.addOperation(op);
    queue.waitUntilAllOperationsAreFinished();
    run.everExecuting = executing;
    run.finished = op->isFinished();
    return run;
  }

  // Declared ahead of dir_, which is initialised from it; members are initialised in order of
  // declaration.
  testsupport::TempFolder folder_{"subfile-test"};
  const fs::path dir_ = folder_.path();
  testsupport::TestOrigin origin_;
  std::shared_ptr<platform::UrlSession> session_ =
      platform::UrlSession::create(platform::UrlSessionConfiguration::defaultConfiguration());
  // 70003 bytes; the differing tail makes a body that lost its end or was filled up with more of
  // the same unequal.
  const std::string body_ = std::string(70000, 's') + "end";
  std::shared_ptr<SubFileInfo> entry_;
  // None fetches the whole resource. download() copies it into the entry, so a test has to set it
  // beforehand.
  std::optional<ByteRange> range_;
};

TEST_F(SubFileTest, Outcomes) {
  struct Case {
    const char* name;
    std::function<std::string()> address;
    std::string diskPath;
    std::function<void()> setup;
    std::optional<platform::UrlErrorCode> code;  // none: success
    bool stored;                                 // the origin's bytes are at diskPath afterwards
    // Zero also means that the operation must never be seen executing, as the loop checks.
    std::size_t requests;
  };
  testsupport::PathRule notFound;
  notFound.status = 404;
  // The error answer has a body of its own, so that storing it by mistake would leave a file to be
  // found.
  notFound.body = "<html>not here</html>";
  const std::string d = dir_.string();
  const Case cases[] = {
      {"stored", [&] { return origin_.url("/seg.ts"); }, d + "/a.ts", {}, std::nullopt, true, 1},
      {"white space and line breaks around the address",
       [&] { return " \r\n\t" + origin_.url("/seg.ts") + " \n"; },
       d + "/b.ts",
       {},
       std::nullopt,
       true,
       1},
      {"missing folders are made",
       [&] { return origin_.url("/seg.ts"); },
       d + "/x/y/z/c.ts",
       {},
       std::nullopt,
       true,
       1},
      {"an error page is no file", [&] { return origin_.url("/seg.ts"); }, d + "/e.ts",
       [&] { origin_.setRule("/seg.ts", notFound); }, platform::UrlErrorCode::badServerResponse,
       false, 1},
      {"not an address",
       [] { return std::string("not an address"); },
       d + "/f.ts",
       {},
       platform::UrlErrorCode::badURL,
       false,
       0},
  };
  for (const auto& c : cases) {
    // Rules go before the row's setup runs, so that a rule set by one row does not reach the next;
    // clearing the requests makes each count that of one row.
    origin_.clearRules();
    origin_.clearRequests();
    if (c.setup) c.setup();
    Outcome run = download(c.address(), c.diskPath);
    EXPECT_TRUE(run.reported) << c.name;
    EXPECT_TRUE(run.finished) << c.name;
    if (c.code) {
      ASSERT_TRUE(run.error) << c.name;
      EXPECT_TRUE(run.error->is(*c.code)) << c.name << ": " << run.error->code;
      // A failed download must leave the entry at length 0, since the length stands for what is on
      // disk.
      EXPECT_EQ(entry_->dataLength(), 0u) << c.name;
    } else {
      EXPECT_FALSE(run.error) << c.name;
    }
    EXPECT_EQ(run.everExecuting, c.requests > 0) << c.name;
    if (c.stored) {
      EXPECT_EQ(readFile(c.diskPath), body_) << c.name;
      EXPECT_EQ(entry_->dataLength(), body_.size()) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(c.diskPath)) << c.name;
    }
    EXPECT_EQ(origin_.requestCount(), c.requests) << c.name;
    // Shows that the JSON header text given to the operation reaches the origin as a request
    // field.
    for (const auto& r : origin_.requests()) EXPECT_EQ(r.header("X-Client"), "app") << c.name;
  }
}

TEST_F(SubFileTest, AByteRangeIsStoredAsAFileOfItsOwn) {
  std::string whole;
  // The letters repeat every 26 bytes, so a slice from a wrong offset shows: byte 100 is 'w' (100
  // % 26 = 22), while byte 0 is 'a' and byte 150 is 'u'.
  for (int i = 0; i < 1000; ++i) whole += static_cast<char>('a' + i % 26);
  origin_.addBody("/all.bin", whole);
  struct Case {
    const char* name;
    testsupport::PathRule rule;
    ByteRange range;
    bool ok;
  };
  // Starts from a default rule and changes only what the row names; the lambda is generic to take
  // each row's setter.
  auto rule = [](auto set) {
    testsupport::PathRule r;
    set(r);
    return r;
  };
  // The resource has 1000 bytes. Offset 100 with length 200 asks for bytes 100 to 299, which a
  // total of 250 cannot contain; offset 900 with length 200 would need 1100 bytes, so even the
  // whole resource is too short to cut from.
  const Case cases[] = {
      {"a 206 answer", {}, {100, 200}, true},
      {"a 200 answer with the whole resource, cut down",
       rule([](auto& r) { r.noRange = true; }),
       {100, 200},
       true},
      {"a range past the end", {}, {2000, 10}, false},
      {"a whole resource shorter than the range",
       rule([](auto& r) { r.noRange = true; }),
       {900, 200},
       false},
      // A 206 that is honest about being another part of the resource is not this file.
      {"a 206 at another offset, of the length asked",
       rule([](auto& r) { r.rangeAt = 0; }),
       {100, 200},
       false},
      {"a 206 that starts later and is shorter",
       rule([](auto& r) { r.rangeShift = 50; }),
       {100, 200},
       false},
      {"a 206 naming an impossible total",
       rule([](auto& r) { r.rangeClaimedTotal = 250; }),
       {100, 200},
       false},
      {"a 416", rule([](auto& r) { r.rangeStatus = 416; }), {100, 200}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    origin_.setRule("/all.bin", c.rule);
    origin_.clearRequests();
    range_ = c.range;
    // A path for each row: a file left by an earlier one would count as already downloaded and no
    // request would be made.
    const std::string path = (dir_ / ("r" + std::to_string(n++) + ".ts")).string();
    Outcome o = download(origin_.url("/all.bin"), path);
    ASSERT_TRUE(o.reported);
    auto requests = origin_.requestsFor("/all.bin");
    // Exactly one request also means that a refused answer is not asked for again.
    ASSERT_EQ(requests.size(), 1u);
    // The last byte of a Range header is inclusive, hence the minus one: offset 100 and length 200
    // give "bytes=100-299".
    EXPECT_EQ(requests[0].header("Range"), "bytes=" + std::to_string(c.range.offset) + "-" +
                                               std::to_string(c.range.offset + c.range.length - 1));
    if (c.ok) {
      EXPECT_FALSE(o.error);
      EXPECT_EQ(readFile(path), whole.substr(c.range.offset, c.range.length));
      EXPECT_EQ(entry_->dataLength(), c.range.length);
    } else {
      EXPECT_TRUE(o.error);
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

TEST_F(SubFileTest, AFileOnDiskCountsWithoutARequestEvenWhenEmpty) {
  const std::string path = (dir_ / "0.ts").string();
  // No file record is set on the operation, so whatever is found at the path counts. The request
  // count is the telling check, because a length of 0 is also what an untouched entry has.
  std::ofstream(path).close();
  Outcome run = download(origin_.url("/seg.ts"), path);
  EXPECT_TRUE(run.reported);
  EXPECT_FALSE(run.error);
  EXPECT_FALSE(run.everExecuting);
  EXPECT_EQ(entry_->dataLength(), 0u);
  EXPECT_EQ(origin_.requestCount(), 0u);
}

TEST_F(SubFileTest, CancelledBeforeStartFinishesWithoutAReport) {
  // The queue still has to start and finish a cancelled operation, or the wait in download() would
  // not return.
  Outcome run = download(origin_.url("/seg.ts"), (dir_ / "0.ts").string(),
                         [](SubFileDownloadOperation& op) { op.cancel(); });
  EXPECT_TRUE(run.finished);
  EXPECT_FALSE(run.reported);
  EXPECT_FALSE(run.everExecuting);
  EXPECT_EQ(origin_.requestCount(), 0u);
}

TEST_F(SubFileTest, ACopyAcrossFileSystemsLandsWholeUnderItsName) {
  // The session's temporary files are in the system's temporary folder; a destination on
  // another file system cannot be renamed into place and is copied.
  struct stat tmp, shm;
  // Equal device numbers mean one file system, where a rename would succeed and the copy would not
  // be exercised; the test is then skipped.
  if (::stat(fs::temp_directory_path().c_str(), &tmp) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      tmp.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  const testsupport::TempFolder elsewhere("subfile-copy", "/dev/shm");
  const fs::path other = elsewhere.path() / "v";  // made by the download
  Outcome run = download(origin_.url("/seg.ts"), (other / "0.ts").string());
  EXPECT_FALSE(run.error);
  EXPECT_EQ(readFile(other / "0.ts"), body_);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(other)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);  // no temporary copy is left beside it
}

}  // namespace
}  // namespace hlsget
