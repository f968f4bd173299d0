// The shared test support: waiting with a deadline and temporary folders.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::TempFolder;

TEST(Eventually, HoldsWhenAnotherThreadMakesItTrue) {
  std::atomic<bool> set{false};
  std::thread setter([&] { set = true; });
  // A failed EXPECT lets the test go on to the join, without which destroying the joinable thread
  // would terminate the process.
  EXPECT_TRUE(eventually([&] { return set.load(); }));
  setter.join();
}

TEST(Eventually, FailsAtTheDeadlineNamingWhatWasAwaited) {
  int checks = 0;
  const auto start = std::chrono::steady_clock::now();
  // The condition counts its calls and is false at each one (1 < 0, 2 < 0), so only the deadline
  // can end the wait.
  auto named = eventually([&] { return ++checks < 0; }, 50ms, testsupport::rest, "the answer");
  EXPECT_FALSE(named);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_GT(checks, 1);
  EXPECT_STREQ(named.message(), "the answer did not hold within 50 ms");

  const auto unnamed = eventually([] { return false; }, 1ms);
  EXPECT_NE(std::string(unnamed.message()).find("support_test.cc:"), std::string::npos)
      << unnamed.message();
}

TEST(Eventually, ChecksOnceMoreAtTheDeadline) {
  // Made true by the last rest before the deadline: still a success.
  bool rested = false;
  EXPECT_TRUE(eventually([&] { return rested; }, 1ms,
                         [&](std::chrono::milliseconds most) {
                           std::this_thread::sleep_for(most);
                           rested = true;
                         }));
}

TEST(TempFolder, IsFreshUnderTmpdirAndGoesWithItsContents) {
  TempFolder outer("support-test");
  // Only tested for null after setenv, which may invalidate the pointer; the text itself is copied
  // into `before` first.
  const auto saved = std::getenv("TMPDIR");
  const std::string before = saved ? saved : "";
  ::setenv("TMPDIR", outer.str().c_str(), 1);
  std::filesystem::path made;
  {
    // The default parent is evaluated at each construction, so both folders follow the TMPDIR just
    // set.
    TempFolder a, b;
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().parent_path(), outer.path());
    EXPECT_TRUE(std::filesystem::is_empty(a.path()));
    // The explicit length keeps the NUL and the "y"; built from the literal alone, the string
    // would end after "x".
    const auto file = a.write("deep/er/file.bin", std::string("x\0y", 3));
    EXPECT_EQ(std::filesystem::file_size(file), 3u);
    EXPECT_EQ(a.dir(), a.str() + "/");
    made = a.path();
  }
  // An unset TMPDIR is unset again rather than left as an empty value.
  if (saved)
    ::setenv("TMPDIR", before.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_FALSE(std::filesystem::exists(made));
  EXPECT_TRUE(std::filesystem::is_empty(outer.path()));
}

TEST(TempFolder, InAFolderGivenAndKeptWhenAsked) {
  TempFolder outer("support-test");
  std::filesystem::path kept, gone;
  {
    TempFolder a("a", outer.path()), b("b", outer.path());
    EXPECT_EQ(a.path().parent_path(), outer.path());
    EXPECT_EQ(a.path().filename().string().rfind("a-", 0), 0u);
    a.write("file", "x");
    // Sets the flag of `a` only, so `b` is still removed at the end of the block. The kept folder
    // lasts until the destructor of `outer` removes it with everything else inside.
    a.keep();
    kept = a.path();
    gone = b.path();
  }
  EXPECT_TRUE(std::filesystem::exists(kept / "file"));
  EXPECT_FALSE(std::filesystem::exists(gone));
}

}  // namespace
