// The demo's origin as curl sees it: the header it wants, files and byte ranges, paths that
// leave its root, and the request log.
#include "host/demo_origin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// Both fields stay empty when curl cannot be started.
struct Fetched {
  std::string status;  // curl's %{http_code}
  std::string body;
};

// Runs curl with `args` (already quoted); the body and the status come back apart.
Fetched curl(const std::string& args, const fs::path& bodyFile) {
  // --path-as-is keeps curl from folding "/../" away, so the origin gets such paths unchanged. The
  // body goes to a file, leaving only the status on the pipe.
  std::string cmd = "curl -s --path-as-is -o '" + bodyFile.string() + "' -w '%{http_code}' " + args;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  Fetched out;
  std::array<char, 64> buf{};
  while (pipe && fgets(buf.data(), buf.size(), pipe.get())) out.status += buf.data();
  std::ifstream in(bodyFile, std::ios::binary);
  out.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Removed so that a reply without a body cannot show the one before it.
  fs::remove(bodyFile);
  return out;
}

// Sends one request per row and then reads the origin's log, where the index of an entry equals
// the index of its row.
TEST(DemoOrigin, ServesFilesAndRangesOnlyWithItsHeader) {
  testsupport::TempFolder temp("vn-demo-origin");
  const fs::path dir = temp.path();
  fs::create_directories(dir / "root" / "v0");
  // Ten bytes, at offsets 0 to 9: range 2-4 includes both ends and gives "234", 7- and -3 both
  // give "789", and 10- starts past the end, hence 416.
  std::ofstream(dir / "root" / "v0" / "seg0.ts") << "0123456789";
  // Lies one level above the served root, as the target of the rows with ".." in plain and
  // percent-encoded form.
  std::ofstream(dir / "secret.txt") << "outside";
  vidhost::DemoOrigin origin(dir / "root", "X-Pass", "yes");
  ASSERT_TRUE(origin.listening()) << origin.error();
  const std::string pass = "-H 'X-Pass: yes' ";
  struct Row {
    std::string args;
    std::string status;
    std::string body;
  } rows[] = {
      {"'" + origin.url("/v0/seg0.ts") + "'", "403", ""},
      {"-H 'X-Pass: no' '" + origin.url("/v0/seg0.ts") + "'", "403", ""},
      {pass + "'" + origin.url("/v0/seg0.ts") + "'", "200", "0123456789"},
      {pass + "'" + origin.url("/v0/seg0.ts?t=1") + "'", "200", "0123456789"},
      {pass + "-r 2-4 '" + origin.url("/v0/seg0.ts") + "'", "206", "234"},
      {pass + "-r 7- '" + origin.url("/v0/seg0.ts") + "'", "206", "789"},
      {pass + "-r -3 '" + origin.url("/v0/seg0.ts") + "'", "206", "789"},
      {pass + "-r 10- '" + origin.url("/v0/seg0.ts") + "'", "416", ""},
      {pass + "-I '" + origin.url("/v0/seg0.ts") + "'", "200", ""},
      {pass + "'" + origin.url("/v0/missing.ts") + "'", "404", ""},
      {pass + "'" + origin.url("/v0") + "'", "404", ""},
      {pass + "'" + origin.url("/../secret.txt") + "'", "404", ""},
      {pass + "'" + origin.url("/v0/%2e%2e/%2e%2e/secret.txt") + "'", "404", ""},
      {pass + "'" + origin.url("/v0%2fseg0.ts") + "'", "404", ""},
      {pass + "-X POST '" + origin.url("/v0/seg0.ts") + "'", "405", ""},
  };
  for (const auto& row : rows) {
    Fetched got = curl(row.args, dir / "body");
    EXPECT_EQ(got.status, row.status) << row.args;
    // With -I curl writes the response headers to the output file, so there is no body to compare.
    if (row.args.find("-I ") == std::string::npos) {
      EXPECT_EQ(got.body, row.body) << row.args;
    }
  }
  auto log = origin.requests();
  // Refused requests are logged as well, so the count covers all rows.
  ASSERT_EQ(log.size(), std::size(rows));
  EXPECT_EQ(log[0].path, "/v0/seg0.ts");
  EXPECT_FALSE(log[0].header("x-pass"));
  // The header went out as X-Pass; the lookup has to ignore case.
  EXPECT_EQ(log[2].header("x-PASS"), std::optional<std::string>("yes"));
  // `target` keeps the query, `path` drops it.
  EXPECT_EQ(log[3].target, "/v0/seg0.ts?t=1");
  EXPECT_EQ(log[3].path, "/v0/seg0.ts");
  EXPECT_EQ(log[8].method, "HEAD");
  origin.stop();
}

}  // namespace
