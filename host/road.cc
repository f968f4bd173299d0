#include "host/road.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "host/json_value.h"

namespace fs = std::filesystem;

namespace vidhost::road {
namespace {

constexpr char kStamp[] = ".complete-v2";

// Runs `argv` with standard input from /dev/null and its output dropped unless it fails; true
// when it exits with 0.
bool runQuietly(const std::vector<std::string>& argv, const fs::path& log, std::string* error) {
  // The pointer array is built before the fork, so the child need not allocate, as POSIX asks when
  // the parent has several threads. The pointers borrow from argv.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    *error = "cannot start " + argv[0];
    return false;
  }
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in >= 0) dup2(in, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execvp(args[0], args.data());
    // Reached only when execvp failed. _exit skips the exit handlers and buffered output inherited
    // from the parent, which exit would run and write a second time; 127 tells the parent that the
    // program did not start.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  *error =
      argv[0] + (WIFEXITED(status) && WEXITSTATUS(status) == 127 ? std::string(" is not installed")
                                                                 : " failed: " + text.str());
  return false;
}

Sample sampleAt(const fs::path& dir) {
  return Sample{dir, dir / "master.m3u8", dir / "v0" / "index.m3u8"};
}

std::string hex(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// The ffmpeg command that encodes the sample in `tmp`: bars and two tones (English, French), the
// subtitles, AES-128 segments of a second, a master naming them all.
std::vector<std::string> sampleEncoding(const fs::path& tmp) {
  const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  return {"ffmpeg",
          "-hide_banner",
          "-loglevel",
          "error",
          "-nostdin",
          "-y",
          "-f",
          "lavfi",
          "-i",
          "smptebars=size=" + size + ":rate=25:duration=6",
          "-f",
          "lavfi",
          "-i",
          "sine=frequency=440:sample_rate=48000:duration=6",
          "-f",
          "lavfi",
          "-i",
          "sine=frequency=660:sample_rate=48000:duration=6",
          "-i",
          (tmp / "subs.vtt").string(),
          "-map",
          "0:v",
          "-map",
          "1:a",
          "-map",
          "2:a",
          "-map",
          "3:s",
          "-c:v",
          "libx264",
          "-preset",
          "ultrafast",
          "-pix_fmt",
          "yuv420p",
          "-g",
          "25",
          "-keyint_min",
          "25",
          "-sc_threshold",
          "0",
          "-c:a",
          "aac",
          "-b:a",
          "64k",
          "-ac",
          "2",
          "-c:s",
          "webvtt",
          "-f",
          "hls",
          "-hls_time",
          "1",
          "-hls_list_size",
          "0",
          "-hls_playlist_type",
          "vod",
          "-hls_key_info_file",
          (tmp / "keyinfo").string(),
          "-var_stream_map",
          "v:0,agroup:aud,s:0,sgroup:subs,name:0 "
          "a:0,agroup:aud,language:en,default:yes,name:en "
          "a:1,agroup:aud,language:fr,name:fr",
          "-master_pl_name",
          "master.m3u8",
          "-hls_segment_filename",
          (tmp / "v%v" / "seg%d.ts").string(),
          (tmp / "v%v" / "index.m3u8").string()};
}

}  // namespace

std::optional<Sample> makeSample(const fs::path& where, std::string* error) {
  std::error_code ec;
  fs::create_directories(where, ec);
  fs::path dir = fs::absolute(where, ec).lexically_normal();
  if (fs::exists(dir / kStamp)) return sampleAt(dir);

  std::random_device random;
  fs::path tmp = dir.parent_path() / (dir.filename().string() + ".build." +
                                      std::to_string(getpid()) + "." + std::to_string(random()));
  fs::remove_all(tmp, ec);
  fs::create_directories(tmp / "v0", ec);
  if (ec) {
    *error = "cannot make " + tmp.string() + ": " + ec.message();
    return std::nullopt;
  }
  unsigned char key[16], iv[16];
  for (auto& b : key) b = static_cast<unsigned char>(random());
  for (auto& b : iv) b = static_cast<unsigned char>(random());
  {
    std::ofstream k(tmp / "v0" / "enc.key", std::ios::binary);
    k.write(reinterpret_cast<const char*>(key), sizeof key);
    // ffmpeg's key information: the URI written into the playlist, the key file, the IV.
    std::ofstream info(tmp / "keyinfo");
    info << "enc.key\n" << (tmp / "v0" / "enc.key").string() << "\n" << hex(iv, sizeof iv) << "\n";
    // The subtitles: one cue over most of the video.
    std::ofstream(tmp / "subs.vtt")
        << "WEBVTT\n\n00:00:00.500 --> 00:00:05.500\nThe road of one video\n";
  }
  const std::vector<std::string> argv = sampleEncoding(tmp);
  bool made = runQuietly(argv, tmp / "ffmpeg.log", error);
  if (made && !fs::exists(tmp / "master.m3u8")) {
    *error = "ffmpeg made no master playlist";
    made = false;
  }
  if (!made) {
    fs::remove_all(tmp, ec);
    return std::nullopt;
  }
  // Each audio rendition's playlist names the key beside it.
  for (const char* audio : {"ven", "vfr"})
    fs::copy_file(tmp / "v0" / "enc.key", tmp / audio / "enc.key", ec);
  fs::remove(tmp / "subs.vtt", ec);
  fs::remove(tmp / "keyinfo", ec);
  fs::remove(tmp / "ffmpeg.log", ec);
  std::ofstream(tmp / kStamp).put('\n');
  // A parallel maker may have won: then its sample is used and ours dropped.
  fs::rename(tmp, dir, ec);
  if (ec) {
    fs::remove_all(tmp, ec);
    if (!fs::exists(dir / kStamp)) {
      // `dir` exists but is not a finished sample (an old, broken one): replace it.
      fs::remove_all(dir, ec);
      return makeSample(where, error);
    }
  }
  return sampleAt(dir);
}

bool makeOriginRoot(const Sample& sample, const fs::path& root, std::string* error) {
  std::error_code ec;
  fs::create_directories(root, ec);
  // Both names lead to the same files, yet the request paths differ, so download and stream
  // requests can be told apart. An old link is removed first because a link cannot be created over
  // an existing name; its target is untouched.
  for (const char* name : {"download", "stream"}) {
    fs::path link = root / name;
    fs::remove(link, ec);
    fs::create_directory_symlink(sample.dir, link, ec);
    if (ec) {
      *error = "cannot link " + link.string() + ": " + ec.message();
      return false;
    }
  }
  return true;
}

// originBase must come without a trailing slash. saveDir ends in one because script joins it to
// fileName directly: run folder "r" gives "r/downloads/road.m3u8". Fields not set here keep the
// values Settings starts with.
Settings settingsFor(const std::string& originBase, const std::filesystem::path& runDir,
                     const std::string& headerName, const std::string& headerValue) {
  Settings s;
  s.downloadUrl = originBase + "/download/master.m3u8";
  s.streamUrl = originBase + "/stream/master.m3u8";
  s.headerName = headerName;
  s.headerValue = headerValue;
  s.saveDir = (runDir / "downloads").string() + "/";
  s.fileName = "road.m3u8";
  s.snapshotPath = (runDir / "snapshot.png").string();
  return s;
}

std::string headerText(const Settings& s) {
  return Json{{s.headerName, s.headerValue}}.dump();
}

namespace {

// The script's lines, written section by section.
class ScriptWriter {
 public:
  explicit ScriptWriter(const Settings& s) : s_(s) {}

  std::string take() { return std::move(out_); }

  void download() {
    note("The download: the dispatcher's entry point, the background engine, the HLS task.");
    line({{"op", "callback"},
          {"handle", s_.callbackHandle},
          {"name", "downloadDispatcher"},
          {"library", "package:road/dispatcher.dart"}});
    line({{"op", "call"},
          {"channel", kDownloaderChannel},
          {"method", "init"},
          {"args", Json::array({s_.callbackHandle})},
          {"tag", "init"}});
    // The background engine runs while "init" is handled, before its reply.
    line({{"op", "wait"}, {"match", {{"engine", kBackgroundEngine}}}});
    called("init");
    line({{"op", "call"},
          {"engine", kBackgroundEngine},
          {"channel", kDispatcherChannel},
          {"method", "didInitDispatcherChannel"},
          {"tag", "didInitDispatcherChannel"}});
    called("didInitDispatcherChannel");
    line({{"op", "call"},
          {"channel", kDownloaderChannel},
          {"method", "enqueue"},
          {"args",
           {{"url", s_.downloadUrl},
            {"plus", true},
            {"saveDir", s_.saveDir},
            {"fileName", s_.fileName},
            {"headers", headerText(s_)},
            {"audio", "all"}}},
          {"tag", "enqueue"},
          {"save", "taskId"}});
    line({{"op", "wait"},
          {"match", {{"reply", "enqueue"}, {"result", any()}}},
          {"unless", {{"reply", "enqueue"}, {"result", ""}}}});
    line({{"op", "wait"},
          {"match", downloadEvent(3)},
          {"unless", downloadEvent({{"$atLeast", 4}})},
          {"timeoutMs", s_.downloadTimeoutMs}});
  }

  void localCopy() {
    note("The local copy: a player, its view, the playlist by path, played to its end.");
    line({{"op", "listen"}, {"channel", kPlayerEvents}});
    callPlayer("create", {{"playerId", kLocalPlayer}}, "create");
    line({{"op", "createView"},
          {"viewType", kPlayerView},
          {"id", kLocalPlayer},
          {"args", {{"playerId", kLocalPlayer}, {"fit", "contain"}}},
          {"width", kWidth},
          {"height", kHeight}});
    line({{"op", "wait"},
          {"match", {{"view", kLocalPlayer}, {"created", true}}},
          {"unless", {{"view", kLocalPlayer}, {"error", any()}}}});
    callPlayer("open", {{"playerId", kLocalPlayer}, {"path", s_.saveDir + s_.fileName}},
               "open local");
    awaitPlayer(kLocalPlayer, "ready", true);
    note("Its tracks: the second audio language and the subtitles, each switched once.");
    awaitPlayer(kLocalPlayer, "tracks", any());
    callPlayer("selectAudio", {{"playerId", kLocalPlayer}, {"trackId", 1}}, "select audio",
               s_.playTimeoutMs);
    callPlayer("selectSubtitles", {{"playerId", kLocalPlayer}, {"trackId", 0}}, "select subtitles",
               s_.playTimeoutMs);
    awaitPlayer(kLocalPlayer, "position", {{"$atLeast", s_.snapshotAtMs}});
    line({{"op", "snapshot"}, {"id", kLocalPlayer}, {"path", s_.snapshotPath}});
    awaitPlayer(kLocalPlayer, "completed", true);
  }

  void remoteStream() {
    note("The remote stream through the relay, with the header.");
    callPlayer("open",
               {{"playerId", kRemotePlayer},
                {"url", s_.streamUrl},
                {"headers", {{s_.headerName, s_.headerValue}}}},
               "open remote");
    awaitPlayer(kRemotePlayer, "playing", true);
    awaitPlayer(kRemotePlayer, "position", {{"$atLeast", s_.streamPlayMs}});
  }

  void disposeAll() {
    note("Everything disposed.");
    callPlayer("dispose", {{"playerId", kRemotePlayer}}, "dispose remote");
    line({{"op", "disposeView"}, {"id", kLocalPlayer}});
    line({{"op", "wait"}, {"match", {{"view", kLocalPlayer}, {"disposed", true}}}});
    callPlayer("dispose", {{"playerId", kLocalPlayer}}, "dispose local");
    line({{"op", "wait"}, {"match", playerEvent(kLocalPlayer, "opened", false)}});
    line({{"op", "cancel"}, {"channel", kPlayerEvents}});
  }

 private:
  static Json any() { return {{"$any", true}}; }
  static Json playerEvent(std::int64_t player, const char* event, Json value) {
    return Json{{"event", kPlayerEvents},
                {"value", {{"playerId", player}, {"event", event}, {"value", std::move(value)}}}};
  }
  static Json downloadEvent(Json status) {
    return Json{
        {"invoke", kDispatcherChannel},
        {"method", "downloadEvent"},
        {"args", Json::array({Json{{"$var", "taskId"}}, std::move(status), any(), any(), any()})}};
  }

  void line(const Json& j) { out_ += j.dump() + "\n"; }
  void note(const std::string& text) { out_ += "# " + text + "\n"; }
  // Waits for the call tagged `tag` to be answered with a result, not an error.
  void called(const char* tag, int timeoutMs = 10000) {
    line({{"op", "wait"},
          {"match", {{"reply", tag}, {"result", any()}}},
          {"unless", {{"reply", tag}, {"error", any()}}},
          {"timeoutMs", timeoutMs}});
  }
  // Calls a method of the player channel and waits for its answer.
  void callPlayer(const char* method, Json args, const char* tag, int timeoutMs = 10000) {
    line({{"op", "call"},
          {"channel", kPlayerChannel},
          {"method", method},
          {"args", std::move(args)},
          {"tag", tag}});
    called(tag, timeoutMs);
  }
  // Waits for a player's event with `value`, unless the player reports an error first.
  void awaitPlayer(std::int64_t player, const char* event, Json value) {
    line({{"op", "wait"},
          {"match", playerEvent(player, event, std::move(value))},
          {"unless",
           Json{{"event", kPlayerEvents}, {"value", {{"playerId", player}, {"event", "error"}}}}},
          {"timeoutMs", s_.playTimeoutMs}});
  }

  const Settings& s_;
  std::string out_;
};

}  // namespace

std::string script(const Settings& s) {
  ScriptWriter w(s);
  w.download();
  w.localCopy();
  w.remoteStream();
  w.disposeAll();
  return w.take();
}

}  // namespace vidhost::road
