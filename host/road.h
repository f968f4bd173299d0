// The road of one HLS video through the plugins, as `vidhost demo` and the whole-system test play
// it: a short sample made with ffmpeg (a master playlist whose one variant has AES-128 encrypted
// TS segments), served by a loopback origin that wants a header; a script that downloads it with
// hlsget, plays the local copy in a vidplay player with a view (snapshot mid-playback), and plays
// the remote stream through the player's relay with the same header.
//
// Threads: plain functions, any thread (makeSample runs ffmpeg and blocks until it ends).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vidhost::road {

// Channel and view names the script uses.
inline constexpr char kDownloaderChannel[] = "hlsget/downloader";
inline constexpr char kDispatcherChannel[] = "hlsget/downloader/background";
inline constexpr char kBackgroundEngine[] = "hlsget-background";
inline constexpr char kPlayerChannel[] = "vidplay/player";
inline constexpr char kPlayerEvents[] = "vidplay/player/events";
inline constexpr char kPlayerView[] = "vidplay/player/view";

// Player ids of the script: the local copy (shown in the view of the same id) and the relay.
inline constexpr std::int64_t kLocalPlayer = 1;
inline constexpr std::int64_t kRemotePlayer = 2;

// Picture size of the sample and of the view.
inline constexpr int kWidth = 320;
inline constexpr int kHeight = 240;

struct Sample {
  std::filesystem::path dir;      // holds master.m3u8, v0/, ven/ and vfr/
  std::filesystem::path master;   // dir/master.m3u8, naming v0/index.m3u8 and the renditions
  std::filesystem::path variant;  // dir/v0/index.m3u8: enc.key and seg0.ts...
};

// Makes the sample (6 s of colour bars, 1 s segments; audio in English, a 440 Hz tone, DEFAULT,
// and in French, 660 Hz, in ven/ and vfr/; English WebVTT subtitles, one cue from 0.5 to 5.5 s,
// in v0/index_vtt.m3u8, not DEFAULT) in `dir`, or reuses it
// when a previous run completed it. Safe for parallel callers (built in a temporary folder and
// renamed into place). On failure returns nothing and says why in `error`.
std::optional<Sample> makeSample(const std::filesystem::path& dir, std::string* error);

// Makes `root` an origin root serving the sample twice: under /download/ for the downloader and
// under /stream/ for the relay (symbolic links), so the origin's log tells the two apart.
bool makeOriginRoot(const Sample& sample, const std::filesystem::path& root, std::string* error);

struct Settings {
  std::string downloadUrl;  // the master playlist the downloader fetches
  std::string streamUrl;    // the master playlist the relay plays
  std::string headerName;   // the header the origin wants on every request
  std::string headerValue;
  std::string saveDir;  // absolute, ends with "/"
  std::string fileName;
  std::string snapshotPath;
  std::int64_t callbackHandle = 7001;
  int snapshotAtMs = 2000;  // local playback position of the snapshot
  int streamPlayMs = 2500;  // how far the relayed stream plays
  int downloadTimeoutMs = 30000;
  int playTimeoutMs = 30000;
};

// The settings of a run against an origin at `originBase` ("http://127.0.0.1:PORT", serving the
// root that makeOriginRoot made) that wants `headerName: headerValue`, with the downloads and the
// snapshot under `runDir`.
Settings settingsFor(const std::string& originBase, const std::filesystem::path& runDir,
                     const std::string& headerName, const std::string& headerValue);

// The header text the downloader gets: a JSON object with the one header.
std::string headerText(const Settings& settings);

// The script (JSON lines for `vidhost run`). Every wait fails early on an error event.
std::string script(const Settings& settings);

}  // namespace vidhost::road
