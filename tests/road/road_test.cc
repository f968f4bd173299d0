// The road of one HLS video through the whole system, as `vidhost demo` plays it: the downloader
// fetches an AES-128 HLS sample from a loopback origin that wants a header, the player plays the
// local copy to its end in a view (snapshot mid-playback), and the relay plays the remote stream
// with the header. One run of vidhost with the road's script; the checks read its output, the
// origin's request log, the files on disk and the snapshot.
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "host/road.h"
#include "tests/support/origin/test_origin.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr char kHeaderName[] = "X-Road-Pass";
constexpr char kHeaderValue[] = "let me through";

std::string buildDir() {
  const char* b = std::getenv("VN_BUILD_DIR");
  return b ? b : ".";
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  int status = -1;
  std::vector<json> lines;
  std::string stderrText;
};

// This process's environment with `changes` ("NAME=value") in place of the same names. Made
// before the fork: the child only calls what is safe between fork and exec.
std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& c : changes) replaced = replaced || c.compare(0, name.size(), name) == 0;
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), changes.begin(), changes.end());
  return env;
}

// Runs `argv` with its standard output read as JSON lines, killed at the deadline; `env` names
// variables set for it.
Outcome runLines(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 std::chrono::seconds deadline) {
  Outcome run;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return run;
  // GLib and GStreamer are built without frame pointers: the leak checker's fast unwinder stops
  // inside them, short of the frames the suppressions name, so vidhost gets the slow one.
  const char* given = std::getenv("ASAN_OPTIONS");
  std::string asan = given ? given : "";
  asan += std::string(asan.empty() ? "" : ":") + "fast_unwind_on_malloc=0";
  std::vector<std::string> changes = env;
  changes.push_back("ASAN_OPTIONS=" + asan);
  std::vector<std::string> environment = environmentWith(changes);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  std::string text, errText;
  auto end = std::chrono::steady_clock::now() + deadline;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? text : errText).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = killed ? -2 : (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) run.lines.push_back(json::parse(l, nullptr, false));
  run.stderrText = errText;
  return run;
}

// The duration of a playlist as ffprobe reads it, in milliseconds.
double probeDurationMs(const fs::path& playlist) {
  std::string cmd =
      "ffprobe -v error -allowed_extensions ALL -show_entries format=duration -of csv=p=0 '" +
      playlist.string() + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[64] = {};
  bool read = std::fgets(buf, sizeof buf, p) != nullptr;
  pclose(p);
  return read ? std::atof(buf) * 1000.0 : -1;
}

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  const unsigned char* at(int x, int y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

bool readPng(const fs::path& path, Picture* pic) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  pic->width = static_cast<int>(image.width);
  pic->height = static_cast<int>(image.height);
  pic->rgb.resize(PNG_IMAGE_SIZE(image));
  bool ok = png_image_finish_read(&image, nullptr, pic->rgb.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

// The local playlist's files in order: the key first (when there is one), then the segments.
std::vector<fs::path> filesNamedBy(const std::string& playlist, const fs::path& base) {
  std::vector<fs::path> files;
  std::istringstream in(playlist);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.rfind("#EXT-X-KEY:", 0) == 0) {
      auto uri = l.find("URI=\"");
      if (uri == std::string::npos) continue;
      auto end = l.find('"', uri + 5);
      fs::path p = l.substr(uri + 5, end - uri - 5);
      files.push_back(p.is_absolute() ? p : base / p);
    } else if (!l.empty() && l[0] != '#') {
      fs::path p = l;
      files.push_back(p.is_absolute() ? p : base / p);
    }
  }
  return files;
}

class Road : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    auto made = vidhost::road::makeSample(fs::path(buildDir()) / "tests" / "road-media", &error);
    ASSERT_TRUE(made) << error;
    sample_ = *made;
  }

  void SetUp() override {
    ASSERT_TRUE(sample_.dir.has_filename() || !sample_.dir.empty());
    std::string error;
    ASSERT_TRUE(vidhost::road::makeOriginRoot(sample_, tmp_ / "origin", &error)) << error;
    fs::create_directories(tmp_ / "downloads");
    origin_ = std::make_unique<testsupport::TestOrigin>(tmp_ / "origin");
    testsupport::PathRule rule;
    rule.requireHeaderName = kHeaderName;
    rule.requireHeaderValue = kHeaderValue;
    origin_->setRule("*", rule);

    settings_ = vidhost::road::settingsFor(origin_->url(""), tmp_, kHeaderName, kHeaderValue);
  }

  void TearDown() override {
    origin_.reset();
    if (HasFailure()) folder_.keep();  // what the failed run left, to look at
  }

  // Player events of one player, in order, as {event, value}.
  std::vector<std::pair<std::string, json>> playerEvents(const Outcome& run, std::int64_t player) {
    std::vector<std::pair<std::string, json>> out;
    for (const auto& l : run.lines)
      if (l.is_object() && l.value("event", "") == vidhost::road::kPlayerEvents &&
          l.contains("value") && l["value"].is_object() &&
          l["value"].value("playerId", std::int64_t{-1}) == player)
        out.emplace_back(l["value"].value("event", ""), l["value"].value("value", json()));
    return out;
  }

  static inline vidhost::road::Sample sample_;
  testsupport::TempFolder folder_{"road-test"};
  const fs::path tmp_ = folder_.path();
  std::unique_ptr<testsupport::TestOrigin> origin_;
  vidhost::road::Settings settings_;
};

TEST_F(Road, DownloadsPlaysAndRelaysOneVideo) {
  fs::path script = tmp_ / "road.jsonl";
  std::ofstream(script) << vidhost::road::script(settings_);
  Outcome run = runLines({buildDir() + "/bin/vidhost", "run", script.string()},
                         {"VN_MEDIA_AUDIO=silent"}, 90s);
  ASSERT_EQ(run.status, 0) << run.stderrText << "\n"
                           << (run.lines.empty() ? std::string() : run.lines.back().dump());

  // The download completed, and the local playlist names byte-identical copies of the key and
  // every segment, in the origin playlist's order.
  std::string taskId;
  json complete;
  for (const auto& l : run.lines) {
    if (l.value("reply", json()) == "enqueue") taskId = l.value("result", "");
    if (l.value("method", "") == "downloadEvent" && l.contains("args") && l["args"].size() == 5 &&
        l["args"][1] == 3)
      complete = l["args"];
  }
  ASSERT_FALSE(taskId.empty());
  ASSERT_TRUE(complete.is_array());
  EXPECT_EQ(complete[0], taskId);
  fs::path localPlaylist = settings_.saveDir + settings_.fileName;
  // The local master names the variant's local playlist (its last line) and the renditions'.
  const std::vector<fs::path> named =
      filesNamedBy(readFile(localPlaylist), localPlaylist.parent_path());
  ASSERT_FALSE(named.empty());
  const std::string master = readFile(localPlaylist);
  ASSERT_NE(master.find("LANGUAGE=\"fr\""), std::string::npos) << master;  // "audio": "all"
  ASSERT_NE(master.find("TYPE=SUBTITLES"), std::string::npos) << master;
  std::vector<fs::path> copies = filesNamedBy(readFile(named.back()), named.back().parent_path());
  std::vector<fs::path> originals =
      filesNamedBy(readFile(sample_.variant), sample_.variant.parent_path());
  ASSERT_EQ(originals.size(), 7u);  // the key and six segments
  ASSERT_EQ(copies.size(), originals.size());
  long long total = 0;
  // The renditions' files count in the bytes too.
  size_t at = 0;
  for (std::string_view uri = "URI=\""; (at = master.find(uri, at)) != std::string::npos;) {
    at += uri.size();
    const fs::path rendition = master.substr(at, master.find('"', at) - at);
    for (const fs::path& f : filesNamedBy(readFile(rendition), rendition.parent_path()))
      total += static_cast<long long>(readFile(f).size());
  }
  for (size_t i = 0; i < copies.size(); ++i) {
    EXPECT_TRUE(copies[i].is_absolute()) << copies[i];
    EXPECT_EQ(copies[i].string().rfind(localPlaylist.string() + "-plus", 0), 0u) << copies[i];
    std::string copy = readFile(copies[i]);
    EXPECT_FALSE(copy.empty()) << copies[i];
    EXPECT_TRUE(copy == readFile(originals[i])) << copies[i] << " differs from " << originals[i];
    total += static_cast<long long>(copy.size());
  }
  EXPECT_EQ(complete[3], total);

  // The local copy played to its end with the duration ffprobe sees in the original.
  double probed = probeDurationMs(sample_.variant);
  ASSERT_GT(probed, 0);
  auto local = playerEvents(run, vidhost::road::kLocalPlayer);
  long long duration = -1, lastPosition = -1;
  bool completed = false;
  for (const auto& [event, value] : local) {
    EXPECT_NE(event, "error") << value;
    if (event == "duration" && value.get<long long>() > 0) duration = value.get<long long>();
    if (event == "completed" && value == true) completed = true;
    if (event == "position" && completed && lastPosition < 0) lastPosition = value.get<long long>();
  }
  EXPECT_TRUE(completed);
  EXPECT_NEAR(static_cast<double>(duration), probed, 100.0);
  EXPECT_NEAR(static_cast<double>(lastPosition), probed, 100.0) << "position sent at the end";

  // Both switches were answered, and the last "tracks" shows French and the subtitles chosen.
  for (const char* tag : {"select audio", "select subtitles"}) {
    bool answered = false;
    for (const auto& l : run.lines)
      if (l.value("reply", json()) == tag) {
        EXPECT_FALSE(l.contains("error")) << l.dump();
        answered = true;
      }
    EXPECT_TRUE(answered) << tag;
  }
  json tracks;
  for (const auto& [event, value] : local)
    if (event == "tracks") tracks = value;
  ASSERT_TRUE(tracks.is_object());
  ASSERT_EQ(tracks["audio"].size(), 2u);
  EXPECT_EQ(tracks["audio"][1]["language"], "fr");
  EXPECT_EQ(tracks["audio"][1]["selected"], true);
  ASSERT_EQ(tracks["subtitles"].size(), 1u);
  EXPECT_EQ(tracks["subtitles"][0]["selected"], true);

  // The relay played a few seconds, and every request it made carried the header.
  auto remote = playerEvents(run, vidhost::road::kRemotePlayer);
  long long furthest = 0;
  for (const auto& [event, value] : remote) {
    EXPECT_NE(event, "error") << value;
    if (event == "position") furthest = std::max(furthest, value.get<long long>());
  }
  EXPECT_GE(furthest, settings_.streamPlayMs);
  std::vector<std::string> relayed;
  for (const auto& r : origin_->requests()) {
    EXPECT_EQ(r.header(kHeaderName), std::optional<std::string>(kHeaderValue)) << r.target;
    if (r.path.rfind("/stream/", 0) == 0) relayed.push_back(r.path);
  }
  for (const char* path :
       {"/stream/master.m3u8", "/stream/v0/index.m3u8", "/stream/v0/enc.key", "/stream/v0/seg0.ts"})
    EXPECT_NE(std::find(relayed.begin(), relayed.end(), path), relayed.end())
        << path << " was not asked for through the relay";

  // The snapshot shows the colour bars: seven bars across the top, each near its colour (the
  // subtitles are drawn at the bottom).
  Picture pic;
  ASSERT_TRUE(readPng(settings_.snapshotPath, &pic));
  ASSERT_EQ(pic.width, vidhost::road::kWidth);
  ASSERT_EQ(pic.height, vidhost::road::kHeight);
  const int bars[7][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                          {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};
  for (int i = 0; i < 7; ++i) {
    int x = (2 * i + 1) * pic.width / 14;
    const unsigned char* p = pic.at(x, pic.height / 3);
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(p[c], bars[i][c], 48) << "bar " << i << " channel " << c;
  }
}

}  // namespace
