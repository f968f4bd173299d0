// One HLS video from an origin that demands a header, through the task operation, to a local copy
// that the loopback directory server serves and ffprobe plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "hlsget/engine/file_record.h"
#include "hlsget/engine/plus_download_operation.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/net/url/url_session.h"
#include "tests/support/origin/test_origin.h"
#include "tests/support/temp_folder.h"
#include "vidplay/server/local_hls_server.h"

namespace hlsget {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `command` through the shell and returns what it wrote to standard output. `status` receives
// the exit code and stays as it was when popen() fails, which is why callers preset it to -1.
std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  // A command ended by a signal has no exit code; -1 stands for it, so a check for 0 fails.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a media script of the project (tests/support/media/SCRIPT) into the build folder's OUT
// and returns the JSON line it prints.
nlohmann::json runMediaScript(const std::string& script, const std::string& out) {
  const char* src = std::getenv("VN_SOURCE_DIR");
  const char* build = std::getenv("VN_BUILD_DIR");
  int status = -1;
  // The output path starts with VN_BUILD_DIR, or /tmp without it, and is quoted for the shell, so
  // a folder with spaces stays one argument.
  std::string text = run(std::string(src ? src : ".") + "/tests/support/media/" + script + " '" +
                             std::string(build ? build : "/tmp") + "/" + out + "'",
                         &status);
  EXPECT_EQ(status, 0) << script;
  // parse() throws on text that is not JSON, so a script that printed nothing ends the test here
  // and not at a later missing key.
  return nlohmann::json::parse(text);
}

// The clips made once per build folder by the project's script.
const nlohmann::json& media() {
  static const nlohmann::json paths = runMediaScript("make_media.sh", "test-media");
  return paths;
}

// What ffprobe finds behind `input`: the duration in seconds and the packets it read (and so
// decrypted) from every stream.
struct Probe {
  double duration = 0;
  std::string packets;
};
Probe probe(const std::string& input) {
  // ffprobe's HLS reader refuses file extensions outside its own list; ALL lifts that limit.
  const std::string head = "ffprobe -v error -allowed_extensions ALL ";
  int status = -1;
  Probe p;
  p.duration = std::atof(
      run(head + "-show_entries format=duration -of csv=p=0 '" + input + "'", &status).c_str());
  EXPECT_EQ(status, 0) << input;
  // Counting packets makes ffprobe read the input to its end. The counts stay text, so comparing
  // two probes also compares how many streams were listed.
  p.packets =
      run(head + "-count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" + input + "'",
          &status);
  EXPECT_EQ(status, 0) << input;
  return p;
}

struct Outcome {
  std::mutex mutex;
  std::condition_variable cv;
  int progressReports = 0;
  double lastProgress = -1;
  bool done = false;
  std::optional<platform::UrlError> error;
  std::optional<std::string> path;
  std::uint64_t bytes = 0;
};

// What a task reported: its result, its last progress and how many progress reports it made.
struct Download {
  std::optional<platform::UrlError> error;
  std::optional<std::string> path;
  std::uint64_t bytes = 0;
  int progressReports = 0;
  double lastProgress = -1;
  bool done = false;
};

Download download(const DownloadConfig& config) {
  auto session =
      platform::UrlSession::create(platform::UrlSessionConfiguration::defaultConfiguration());
  Outcome o;
  auto op = std::make_shared<PlusDownloadOperation>(
      config, session,
      [&](double progress, std::uint64_t) {
        std::lock_guard<std::mutex> lock(o.mutex);
        ++o.progressReports;
        o.lastProgress = progress;
      },
      [&](const std::optional<platform::UrlError>& e, const std::optional<std::string>& p,
          std::uint64_t b) {
        std::lock_guard<std::mutex> lock(o.mutex);
        o.done = true;
        o.error = e;
        o.path = p;
        o.bytes = b;
        o.cv.notify_all();
      });
  platform::OperationQueue queue("tasks");
  queue.addOperation(op);
  Download d;
  {
    std::unique_lock<std::mutex> lock(o.mutex);
    d.done = o.cv.wait_for(lock, 60s, [&] { return o.done; });
    d.error = o.error;
    d.path = o.path;
    d.lastProgress = o.lastProgress;
    d.progressReports = o.progressReports;
    d.bytes = o.bytes;
  }
  queue.waitUntilAllOperationsAreFinished();
  return d;
}

TEST(HlsDownloadEndToEnd, EncryptedVariantThroughADirectoryServerPlaysTheSame) {
  const fs::path mediaDir = media()["dir"].get<std::string>();
  const fs::path variantDir = mediaDir / "hls_ts_aes";
  ASSERT_TRUE(fs::exists(variantDir / "index.m3u8"));

  testsupport::TestOrigin origin(mediaDir);
  // A master playlist whose first variant is the encrypted stream, named root-relative on an
  // origin with a port.
  origin.addBody("/master.m3u8",
                 "#EXTM3U\n#EXT-X-VERSION:3\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=640x360\n/hls_ts_aes/index.m3u8\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=320x180\n"
                 "/hls_master/v1/index.m3u8\n",
                 "application/vnd.apple.mpegurl");
  testsupport::PathRule demand;
  demand.requireHeaderName = "X-Client";
  demand.requireHeaderValue = "app";
  origin.setRule("*", demand);

  const testsupport::TempFolder folder("e2e");
  const fs::path dir = folder.path();
  const std::string d = folder.dir();  // the application's folder, ending in "/"
  DownloadConfig config;
  config.url = origin.url("/master.m3u8");
  config.taskId = "movie1.plus";
  config.headers = R"({"X-Client":"app"})";
  config.plusFileSavePath = d + "movie";
  config.subFileSavePath = d + "movie-plus";

  Download o = download(config);
  ASSERT_TRUE(o.done);
  ASSERT_FALSE(o.error) << o.error->code;
  EXPECT_EQ(o.path, config.plusFileSavePath);
  EXPECT_DOUBLE_EQ(o.lastProgress, 1.0);
  EXPECT_EQ(origin.requestCount("/hls_master/v1/index.m3u8"), 0u);
  for (const auto& r : origin.requests()) EXPECT_EQ(r.header("X-Client"), "app") << r.path;

  // The layout: the playlist at D + N; the key and segments n.ts in D + N + "-plus", each the
  // origin's bytes.
  std::uint64_t total = 0;
  std::set<std::string> expected = {"key.key"};
  EXPECT_EQ(readFile(d + "movie-plus/key.key"), readFile(variantDir / "enc.key"));
  total += fs::file_size(variantDir / "enc.key");
  int segments = 0;
  for (; fs::exists(variantDir / ("seg" + std::to_string(segments) + ".ts")); ++segments) {
    const fs::path source = variantDir / ("seg" + std::to_string(segments) + ".ts");
    const std::string name = std::to_string(segments) + ".ts";
    expected.insert(name);
    EXPECT_EQ(readFile(d + "movie-plus/" + name), readFile(source)) << name;
    total += fs::file_size(source);
  }
  ASSERT_GE(segments, 4);
  EXPECT_EQ(o.progressReports, segments + 1);
  EXPECT_EQ(o.bytes, total);
  std::set<std::string> found;
  for (const auto& e : fs::directory_iterator(d + "movie-plus")) {
    found.insert(e.path().filename().string());
  }
  found.erase(PlusDownloadOperation::kSourceMarkerName);  // the folder's address marker
  found.erase(FileRecord::kName);                         // and its record of placed files
  EXPECT_EQ(found, expected);
  const std::string local = readFile(config.plusFileSavePath);
  EXPECT_EQ(local.rfind("#EXTM3U\n", 0), 0u);
  EXPECT_NE(local.find("URI=\"" + d + "movie-plus/key.key\""), std::string::npos);
  EXPECT_NE(local.find("\n" + d + "movie-plus/0.ts\n"), std::string::npos);
  EXPECT_EQ(local.find("http://"), std::string::npos);

  // The local copy plays through the loopback directory server as the origin's stream does.
  auto server = vidplay::LocalHLSServer::directory(dir.string());
  auto alias = server->localAliasURL(config.plusFileSavePath);
  ASSERT_TRUE(alias);
  const Probe original = probe((variantDir / "index.m3u8").string());
  const Probe copy = probe(*alias);
  EXPECT_GT(original.duration, 3.0);
  EXPECT_NEAR(copy.duration, original.duration, 0.05);
  EXPECT_GT(std::atoi(original.packets.c_str()), 100);
  EXPECT_EQ(copy.packets, original.packets);
  server->stop();
}

// The streams of many kinds made once per build folder by the project's script.
const fs::path& kindsDir() {
  static const fs::path dir =
      runMediaScript("make_hls_kinds.sh", "test-hls-kinds")["dir"].get<std::string>();
  return dir;
}

// Every packet ffprobe reads from `input`, per stream: index, times, size and flags.
std::string packets(const std::string& input) {
  int status = -1;
  std::string out =
      run("ffprobe -v error -allowed_extensions ALL -show_entries "
          "packet=stream_index,pts,dts,duration,size,flags -of csv=p=0 '" +
              input + "'",
          &status);
  EXPECT_EQ(status, 0) << input;
  return out;
}

// Plays `uri` with GStreamer's playbin to its end, sinks not synchronised to the clock; true
// when the pipeline reached its end without an error. `audio` tells whether audio buffers came.
bool playsToTheEnd(const std::string& uri, bool* audio = nullptr) {
  // `timeout` ends a stuck pipeline after 60 seconds with a non-zero status. `-v` together with
  // silent=false makes the audio sink print a last-message line when a buffer comes, which the
  // search for asink below relies on.
  int status = -1;
  std::string out = run("timeout 60 gst-launch-1.0 -v playbin uri='" + uri +
                            "' video-sink='fakesink sync=false' "
                            "audio-sink='fakesink name=asink sync=false silent=false' 2>&1",
                        &status);
  if (audio) *audio = out.find("asink: last-message = chain") != std::string::npos;
  EXPECT_EQ(status, 0) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  return status == 0 && out.find("EOS") != std::string::npos;
}

class StreamKinds : public ::testing::Test {
 protected:
  // For the name "cdn" the playlist is dir_/cdn and its files go to dir_/cdn-plus. Tests build the
  // same paths by hand when they ask for the alias.
  DownloadConfig config(const std::string& url, const std::string& name) const {
    DownloadConfig c;
    c.url = url;
    c.taskId = name + ".plus";
    c.plusFileSavePath = dir_.string() + "/" + name;
    c.subFileSavePath = dir_.string() + "/" + name + "-plus";
    return c;
  }

  testsupport::TempFolder folder_{"kinds"};
  const fs::path dir_ = folder_.path();
};

// Copies each kind of stream and compares it packet by packet with the origin's, then plays it.
// One origin and one server serve all cases; a failed ASSERT ends the whole test, not just its
// case.
TEST_F(StreamKinds, EachCopyPlaysAsItsOrigin) {
  const fs::path& kinds = kindsDir();
  testsupport::TestOrigin origin(kinds);
  auto server = vidplay::LocalHLSServer::directory(dir_.string());
  struct Case {
    const char* kind;
    // True when segments are ranges of one source file; turns on the size and Range checks.
    bool byteRanges;
  };
  const Case cases[] = {
      {"fmp4", false},          {"fmp4_aes", false},     {"fmp4_aes_init", false},
      {"fmp4_range", true},     {"ts_range", true},      {"ts_rotate_iv", false},
      {"ts_rotate_seq", false}, {"ts_clear_aes", false}, {"ts_discont", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string source = origin.url(std::string("/") + c.kind + "/index.m3u8");
    Download d = download(config(source, c.kind));
    ASSERT_TRUE(d.done);
    ASSERT_FALSE(d.error) << d.error->code << " " << d.error->message;
    EXPECT_DOUBLE_EQ(d.lastProgress, 1.0);
    auto alias = server->localAliasURL(dir_.string() + "/" + c.kind);
    ASSERT_TRUE(alias);
    const std::string original = packets(source);
    // Keeps two empty listings from passing as equal.
    EXPECT_GT(std::count(original.begin(), original.end(), '\n'), 200);
    EXPECT_EQ(packets(*alias), original);
    if (c.byteRanges) {
      // Each range is a file of its own: together they are the source file, not copies of it.
      std::uint64_t stored = 0;
      for (const auto& e : fs::directory_iterator(dir_ / (std::string(c.kind) + "-plus"))) {
        if (e.path().filename().string()[0] != '.') stored += fs::file_size(e.path());
      }
      const fs::path whole =
          kinds / c.kind / (c.kind == std::string("ts_range") ? "all.ts" : "all.mp4");
      // For a source of 1,000,000 bytes the files must add up to more than 900,000 and at most
      // 1,000,000. Storing the whole source once per range would go far beyond that.
      EXPECT_LE(stored, fs::file_size(whole));
      EXPECT_GT(stored, fs::file_size(whole) * 9 / 10);
      // The list also holds ffprobe's own reads of the source and the requests of earlier cases,
      // since nothing clears it in this loop.
      for (const auto& r : origin.requests()) {
        if (r.path.find("/all.") != std::string::npos) {
          EXPECT_TRUE(r.hasHeader("Range"));
        }
      }
    }
    bool audio = false;
    EXPECT_TRUE(playsToTheEnd(*alias, &audio));
    EXPECT_TRUE(audio);
  }
  for (const char* kind : {"fmp4_aes", "fmp4_aes_init"}) {
    // These two are stored decrypted, so a key tag left in the local playlist would make a player
    // decrypt clear data.
    const std::string local = readFile(dir_ / kind);
    EXPECT_EQ(local.find("#EXT-X-KEY"), std::string::npos) << local;
  }
  server->stop();
}

// Copies a master playlist twice, once per variant choice, and each time compares its media
// playlists one to one with the origin's before the whole is played.
TEST_F(StreamKinds, MasterWithRenditions) {
  const fs::path& kinds = kindsDir();
  testsupport::TestOrigin origin(kinds);
  auto server = vidplay::LocalHLSServer::directory(dir_.string());
  // The first variant by default, the other one under a bandwidth limit.
  const std::pair<std::optional<std::int64_t>, const char*> choices[] = {{std::nullopt, "v0"},
                                                                         {200000, "v1"}};
  for (const auto& [limit, variant] : choices) {
    SCOPED_TRACE(variant);
    // A name per variant keeps the two copies in separate files.
    const std::string name = std::string("movie-") + variant;
    DownloadConfig c = config(origin.url("/master/master.m3u8"), name);
    c.maxBandwidth = limit;
    Download d = download(c);
    ASSERT_TRUE(d.done);
    ASSERT_FALSE(d.error) << d.error->code << " " << d.error->message;
    const std::string local = readFile(c.plusFileSavePath);
    EXPECT_EQ(local.rfind("#EXTM3U\n", 0), 0u);
    EXPECT_NE(local.find("URI=\"" + c.subFileSavePath + "/media-0.m3u8\""), std::string::npos);
    EXPECT_NE(local.find("\n" + c.subFileSavePath + "/main.m3u8\n"), std::string::npos);
    EXPECT_EQ(origin.requestCount(std::string("/master/") +
                                  (variant == std::string("v0") ? "v1" : "v0") + "/index.m3u8"),
              0u);
    // Each media playlist of the copy reads as its origin's.
    const std::pair<std::string, std::string> pairs[] = {
        {std::string("/master/") + variant + "/index.m3u8", "main.m3u8"},
        {"/master/audio/index.m3u8", "media-0.m3u8"},
        {"/master/subs_en/index.m3u8", "media-1.m3u8"},
        {"/master/subs_fr/index.m3u8", "media-2.m3u8"},
    };
    const std::string served = server->localAliasURL(c.plusFileSavePath).value_or("");
    ASSERT_FALSE(served.empty());
    // Cuts the playlist's own name off its address, so that "/movie-v0-plus/main.m3u8" can be
    // appended to reach a media playlist beside it.
    const std::string root = served.substr(0, served.rfind('/'));
    for (const auto& [from, copy] : pairs) {
      EXPECT_EQ(packets(root + "/" + name + "-plus/" + copy), packets(origin.url(from))) << copy;
    }
    bool audio = false;
    EXPECT_TRUE(playsToTheEnd(served, &audio));
    EXPECT_TRUE(audio);
    // The first round asked for v0's playlist; without this the second round, which expects no
    // request for v0, would fail.
    origin.clearRequests();
  }
  server->stop();
}

TEST_F(StreamKinds, ACopyKeepsTheTracksAsked) {
  // A master with audio in three languages (en DEFAULT, fr, de) and subtitles in two (en
  // DEFAULT, de): the renditions fetched and listed by the local master are those asked, each
  // with its attributes as written, the DEFAULT audio first.
  const fs::path& kinds = kindsDir();
  const fs::path source = kinds / "tracks";
  testsupport::TestOrigin origin(kinds);
  auto server = vidplay::LocalHLSServer::directory(dir_.string());
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    List audio;
    List subtitles;
    std::vector<std::string> kept;  // rendition folders, in the order of the local master
  };
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt, {"audio_en", "subs_en", "subs_de"}},
      {"fr", List{{"fr"}}, List{{"*"}}, {"audio_fr", "subs_en", "subs_de"}},
      {"en-de", List{{"de", "en"}}, List{std::vector<std::string>{}}, {"audio_en", "audio_de"}},
      {"all", List{{"*"}}, List{{"de"}}, {"audio_en", "audio_fr", "audio_de", "subs_de"}},
  };
  // The source master's EXT-X-MEDIA line of each rendition folder.
  std::map<std::string, std::string> mediaLines;
  {
    std::istringstream in(readFile(source / "master.m3u8"));
    for (std::string line; std::getline(in, line);) {
      const auto uri = line.find(",URI=\"");
      if (line.rfind("#EXT-X-MEDIA:", 0) == 0 && uri != std::string::npos) {
        mediaLines[line.substr(uri + 6, line.find('/', uri) - uri - 6)] = line.substr(0, uri);
      }
    }
  }
  ASSERT_EQ(mediaLines.size(), 5u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    origin.clearRequests();
    const std::string name = std::string("tracks-") + c.name;
    DownloadConfig config = this->config(origin.url("/tracks/master.m3u8"), name);
    config.tracks = TrackChoice{c.audio, c.subtitles};
    Download d = download(config);
    ASSERT_TRUE(d.done);
    ASSERT_FALSE(d.error) << d.error->code << " " << d.error->message;
    EXPECT_DOUBLE_EQ(d.lastProgress, 1.0);

    // Fetched: the master, the variant and every file of each kept rendition, once; nothing of
    // the others.
    std::uint64_t bytes = 0;
    std::set<std::string> fetched;
    for (const auto& r : origin.requests()) {
      EXPECT_TRUE(fetched.insert(r.path).second) << r.path;
      if (!r.path.ends_with(".m3u8")) bytes += fs::file_size(kinds / r.path.substr(1));
    }
    std::set<std::string> expected = {"/tracks/master.m3u8"};
    for (const std::string folder :
         {"v", "audio_en", "audio_fr", "audio_de", "subs_en", "subs_de"}) {
      if (folder != "v" && std::find(c.kept.begin(), c.kept.end(), folder) == c.kept.end()) {
        continue;
      }
      for (const auto& e : fs::directory_iterator(source / folder)) {
        expected.insert("/tracks/" + folder + "/" + e.path().filename().string());
      }
    }
    EXPECT_EQ(fetched, expected);
    EXPECT_EQ(d.bytes, bytes);

    // The local master: the kept renditions with their attributes, then the variant (without
    // SUBTITLES when none is kept).
    std::string master;
    for (std::size_t k = 0; k < c.kept.size(); ++k) {
      master += mediaLines[c.kept[k]] + ",URI=\"" + config.subFileSavePath + "/media-" +
                std::to_string(k) + ".m3u8\"\n";
    }
    const bool subtitles = std::any_of(c.kept.begin(), c.kept.end(),
                                       [](const std::string& f) { return f.starts_with("subs_"); });
    master += std::string(
                  "#EXT-X-STREAM-INF:BANDWIDTH=150000,RESOLUTION=160x90,CODECS=\"avc1.4d400b,"
                  "mp4a.40.2\",AUDIO=\"aud\"") +
              (subtitles ? ",SUBTITLES=\"subs\"" : "") + "\n" + config.subFileSavePath +
              "/main.m3u8\n";
    EXPECT_EQ(readFile(config.plusFileSavePath), "#EXTM3U\n#EXT-X-VERSION:3\n" + master);

    // Each kept rendition's copy reads as its origin's (the tone of its language).
    const std::string served = server->localAliasURL(config.plusFileSavePath).value_or("");
    ASSERT_FALSE(served.empty());
    const std::string root = served.substr(0, served.rfind('/'));
    for (std::size_t k = 0; k < c.kept.size(); ++k) {
      EXPECT_EQ(packets(root + "/" + name + "-plus/media-" + std::to_string(k) + ".m3u8"),
                packets(origin.url("/tracks/" + c.kept[k] + "/index.m3u8")))
          << c.kept[k];
    }
  }
  server->stop();
}

TEST_F(StreamKinds, ARetryReusesTheFilesOnDisk) {
  // Decrypted segments and byte-range files of a first run are whole files: a second task for
  // the same paths asks only for the playlist, and its copy still reads as the origin.
  const fs::path& kinds = kindsDir();
  testsupport::TestOrigin origin(kinds);
  auto server = vidplay::LocalHLSServer::directory(dir_.string());
  for (const char* kind : {"fmp4_aes", "fmp4_range"}) {
    SCOPED_TRACE(kind);
    const std::string source = origin.url(std::string("/") + kind + "/index.m3u8");
    ASSERT_FALSE(download(config(source, kind)).error);
    // Drops the first run's requests, so the single one expected below is the second run's
    // playlist.
    origin.clearRequests();
    Download again = download(config(source, kind));
    ASSERT_TRUE(again.done);
    ASSERT_FALSE(again.error);
    EXPECT_EQ(origin.requests().size(), 1u);
    auto alias = server->localAliasURL(dir_.string() + "/" + kind);
    ASSERT_TRUE(alias);
    // Reads the source through the origin, so it has to come after the request count.
    EXPECT_EQ(packets(*alias), packets(source));
  }
  server->stop();
}

TEST_F(StreamKinds, CdnHabits) {
  // Query tokens on every URI, each segment redirected to another port, "../../" paths,
  // root-relative URIs on a port and "//host:port/" references.
  const fs::path& kinds = kindsDir();
  testsupport::TestOrigin origin(kinds);
  testsupport::TestOrigin other(kinds);
  const std::string host = "127.0.0.1:" + std::to_string(origin.port());
  // The playlist lies in /cdn/a/b/, so "../../../fmp4/seg0.m4s" climbs three folders to
  // /fmp4/seg0.m4s. The other entries reach the same folder by host, by root path and with an
  // upper-case scheme.
  origin.addBody("/cdn/a/b/index.m3u8",
                 "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n"
                 "#EXT-X-MAP:URI=\"//" +
                     host +
                     "/fmp4/init.mp4?tok=1\"\n"
                     "#EXTINF:1,\n../../../fmp4/seg0.m4s?tok=1\n"
                     "#EXTINF:1,\n/fmp4/seg1.m4s?tok=1\n"
                     "#EXTINF:1,\n./../../../fmp4/seg2.m4s?tok=1\n"
                     "#EXTINF:1,\nHTTP://" +
                     host + "/fmp4/seg3.m4s?tok=1\n#EXT-X-ENDLIST\n",
                 "application/vnd.apple.mpegurl");
  for (int i = 0; i < 4; ++i) {
    const std::string path = "/fmp4/seg" + std::to_string(i) + ".m4s";
    testsupport::PathRule rule;
    rule.redirectTo = other.url(path + "?tok=2");
    origin.setRule(path, rule);
  }
  Download d = download(config(origin.url("/cdn/a/b/index.m3u8?tok=0"), "cdn"));
  ASSERT_TRUE(d.done);
  ASSERT_FALSE(d.error) << d.error->code << " " << d.error->message;
  // Each request must have kept a query token, and the dots must be resolved before sending rather
  // than left to the origin.
  for (const auto* o : {&origin, &other}) {
    for (const auto& r : o->requests()) {
      EXPECT_NE(r.target.find("tok="), std::string::npos) << r.target;
      EXPECT_EQ(r.path.find(".."), std::string::npos) << r.target;
    }
  }
  // The four segments arrive here by redirect; the init file has no rule and stays with the first
  // origin.
  EXPECT_EQ(other.requests().size(), 4u);
  auto server = vidplay::LocalHLSServer::directory(dir_.string());
  auto alias = server->localAliasURL(dir_.string() + "/cdn");
  ASSERT_TRUE(alias);
  EXPECT_EQ(packets(*alias), packets((kinds / "fmp4" / "index.m3u8").string()));
  server->stop();
}

TEST_F(StreamKinds, EncryptionACopyCannotCarryFails) {
  testsupport::TestOrigin origin;
  origin.addBody(
      "/skd.m3u8",
      "#EXTM3U\n#EXT-X-TARGETDURATION:1\n"
      "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://id\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
      "#EXTINF:1,\ns.ts\n#EXT-X-ENDLIST\n");
  Download d = download(config(origin.url("/skd.m3u8"), "skd"));
  ASSERT_TRUE(d.done);
  ASSERT_TRUE(d.error);
  EXPECT_TRUE(d.error->is(platform::UrlErrorCode::unsupportedURL));
  EXPECT_FALSE(d.path);
  EXPECT_EQ(origin.requestCount("/s.ts"), 0u);
}

}  // namespace
}  // namespace hlsget
