// vidhost: loads the plugin libraries into the main engine, then plays the application side from
// a script of JSON lines (see README.md).
//
//   vidhost run SCRIPT|- [--plugins DIR] [--plugin PATH:FUNCTION]...
//   vidhost demo [--json] [--plugins DIR]
//   vidhost demo devices [--plugins DIR]
//
// The plugins come from ../lib beside the executable, or from DIR (--plugins, or the environment
// variable VIDHOST_PLUGIN_DIR). --plugin loads one more library and calls FUNCTION in it.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/demo_script.h"
#include "host/road_demo.h"
#include "host/script_host.h"
#include "platform/engine/flutter.h"
#include "platform/engine/main_loop.h"

namespace fs = std::filesystem;

namespace {

struct PluginLibrary {
  std::string path;
  std::string function;
};

constexpr char kUsage[] =
    "usage: vidhost run SCRIPT|- [--plugins DIR] [--plugin PATH:FUNCTION]...\n"
    "       vidhost demo [--json] [--plugins DIR]\n"
    "       vidhost demo devices [--plugins DIR]\n"
    "\n"
    "run       plays the application side from the JSON lines of SCRIPT (- for standard input)\n"
    "          and prints every line it sees as JSON (the format: host/README.md)\n"
    "demo      the road of one HLS video: download, play, snapshot, relay, and a summary\n"
    "          (--json: the JSON lines on standard output instead of the summary)\n"
    "demo devices  a short demo of the device and suspend plugins\n"
    "\n"
    "--plugins DIR          where libvidplay.so, libhlsget.so, libdeviceutil.so and\n"
    "                       libsuspender.so are (default: ../lib beside vidhost, or\n"
    "                       VIDHOST_PLUGIN_DIR)\n"
    "--plugin PATH:FUNCTION loads one more library and calls its registration FUNCTION\n"
    "\n"
    "Without a sound device (no /dev/snd, no sound server) audio goes to a silent sink that keeps\n"
    "the clock; VN_MEDIA_AUDIO=silent|device decides instead.\n";

int usage(const std::string& problem = {}) {
  if (problem.empty()) {
    std::cout << kUsage;
    return 0;
  }
  std::cerr << "vidhost: " << problem << "\n" << kUsage;
  return 2;
}

// A failure before the script runs: the reason on standard error for people, and the same as the
// script's failure line on standard output for programs.
int failBeforeStart(const std::string& reason, int status) {
  std::cerr << "vidhost: " << reason << "\n";
  std::cout << vidhost::dumpLine(vidhost::Json{{"failed", reason}, {"line", 0}}) << std::endl;
  return status;
}

// Whether this machine has somewhere to play sound: a sound server's socket, or a playback
// device under /dev/snd.
bool machineHasAudio() {
  if (std::getenv("PULSE_SERVER")) return true;
  std::error_code ec;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && (fs::exists(fs::path(runtime) / "pulse" / "native", ec) ||
                  fs::exists(fs::path(runtime) / "pipewire-0", ec)))
    return true;
  for (auto it = fs::directory_iterator("/dev/snd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("pcm", 0) == 0 && name.back() == 'p') return true;
  }
  return false;
}

// Without a sound device the media engine's probe for one only prints the sound library's
// complaints: audio then goes to the silent clock-keeping sink, said once. VN_MEDIA_AUDIO, when
// set, decides instead. Runs before any thread starts (it changes the environment).
void chooseAudioOutput() {
  if (std::getenv("VN_MEDIA_AUDIO") || machineHasAudio()) return;
  setenv("VN_MEDIA_AUDIO", "silent", 0);
  std::cerr << "vidhost: note: this machine has no sound device; audio goes to a silent sink "
               "that keeps the clock (VN_MEDIA_AUDIO=device asks for the device)\n";
}

fs::path executableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

// Plugin key: the function's name without "RegisterWithRegistrar".
std::string keyOf(const std::string& function) {
  const std::string suffix = "RegisterWithRegistrar";
  if (function.size() > suffix.size() &&
      function.compare(function.size() - suffix.size(), suffix.size(), suffix) == 0)
    return function.substr(0, function.size() - suffix.size());
  return function;
}

// A plugin library opened and its registration function found, not yet registered.
struct OpenedPlugin {
  std::string path;
  std::string function;
  FlutterPluginRegisterFunction registerWith = nullptr;
};

// Opens `lib` and finds its function; the reason in `error` when that fails.
std::optional<OpenedPlugin> openPlugin(const PluginLibrary& lib, std::string* error) {
  void* handle = dlopen(lib.path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    *error = "cannot load " + lib.path + ": " + dlerror();
    return std::nullopt;
  }
  auto fn = reinterpret_cast<FlutterPluginRegisterFunction>(dlsym(handle, lib.function.c_str()));
  if (!fn) {
    *error = lib.path + " has no function " + lib.function;
    return std::nullopt;
  }
  return OpenedPlugin{lib.path, lib.function, fn};
}

void registerPlugin(FlutterEngine& engine, const OpenedPlugin& plugin) {
  FlutterPluginRegistrar* registrar = engine.registrarForPlugin(keyOf(plugin.function));
  if (!registrar) {
    std::cerr << "vidhost: " << plugin.function << " is registered already\n";
    return;
  }
  plugin.registerWith(registrar);
}

// One line per reply and state change, for people.
void printSummary(const std::vector<vidhost::Json>& lines) {
  std::cerr << "vidhost demo:\n";
  for (const auto& line : lines) {
    if (line.contains("reply")) {
      std::string tag =
          line["reply"].is_string() ? line["reply"].get<std::string>() : line["reply"].dump();
      std::string what;
      if (line.contains("result"))
        what = line["result"].is_null() ? "done" : vidhost::dumpLine(line["result"]);
      else if (line.contains("error"))
        what = "error " + vidhost::dumpLine(line["error"]);
      else
        what = "not implemented here";
      std::cerr << "  " << tag << ": " << what << "\n";
    } else if (line.contains("app")) {
      std::cerr << "  the application is now in the " << line["app"].get<std::string>() << "\n";
    } else if (line.contains("failed")) {
      std::cerr << "  FAILED: " << line["failed"].get<std::string>() << "\n";
    }
  }
}

#ifdef VN_SANITIZED
// The threads other than this one that still run, as "name (id)". After an orderly shutdown only
// the URL transfer threads (and a reaper with work left) should be there, which each library joins
// as the process ends: the leak checker that runs after that scans each thread's storage of the
// plugins.
std::vector<std::string> otherThreads() {
  std::vector<std::string> out;
  const std::string self = std::to_string(gettid());
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::string id = task.path().filename().string();
    if (id == self) continue;
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out.push_back(name + " (" + id + ")");
  }
  return out;
}
#endif

// Runs the main loop until what the torn-down plugins posted as their threads stopped has run (at
// most a few seconds): teardown joins those threads, so nothing more arrives after.
void settleAfterTeardown() {
  platform::MainLoop::settle(std::chrono::seconds(5));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("a command is missing (run or demo)");
  std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") return usage();
  std::string script;
  std::string pluginDir;
  if (const char* env = std::getenv("VIDHOST_PLUGIN_DIR")) pluginDir = env;
  std::vector<PluginLibrary> extra;
  int i = 2;
  bool devices = false;
  bool json = false;
  if (command == "run") {
    if (argc < 3) return usage("run needs a SCRIPT (a file, or - for standard input)");
    script = argv[2];
    if (script == "--help" || script == "-h") return usage();
    if (script.rfind("--", 0) == 0) return usage("run wants its SCRIPT before the options");
    i = 3;
  } else if (command == "demo") {
    if (argc > 2 && std::string(argv[2]) == "devices") {
      devices = true;
      i = 3;
    }
  } else {
    return usage("unknown command \"" + command + "\"");
  }
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return usage();
    if (arg == "--json" && command == "demo" && !devices) {
      json = true;
    } else if (arg == "--plugins") {
      if (i + 1 >= argc) return usage("--plugins needs a folder");
      pluginDir = argv[++i];
    } else if (arg == "--plugin") {
      if (i + 1 >= argc) return usage("--plugin needs PATH:FUNCTION");
      std::string spec = argv[++i];
      size_t colon = spec.rfind(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == spec.size())
        return usage("--plugin wants PATH:FUNCTION, not \"" + spec + "\"");
      extra.push_back({spec.substr(0, colon), spec.substr(colon + 1)});
    } else {
      return usage("unknown argument \"" + arg + "\" for " + command + (devices ? " devices" : ""));
    }
  }
  if (pluginDir.empty()) pluginDir = (executableDir() / ".." / "lib").lexically_normal().string();
  chooseAudioOutput();

  // The plugins are opened before anything starts: a folder without any of them, or a library
  // named with --plugin that cannot be used, ends the run here.
  std::vector<OpenedPlugin> plugins;
  {
    std::error_code ec;
    if (!fs::is_directory(pluginDir, ec))
      return failBeforeStart("the plugin folder " + pluginDir + " does not exist", 2);
    const PluginLibrary known[] = {
        {"libvidplay.so", "VidplayPluginRegisterWithRegistrar"},
        {"libhlsget.so", "HlsgetPluginRegisterWithRegistrar"},
        {"libdeviceutil.so", "DeviceUtilsPluginRegisterWithRegistrar"},
        {"libsuspender.so", "SuspendPluginRegisterWithRegistrar"},
    };
    std::string error;
    for (const auto& lib : known) {
      fs::path path = fs::path(pluginDir) / lib.path;
      if (!fs::exists(path, ec)) {
        std::cerr << "vidhost: note: " << path.string() << " is not there; going on without it\n";
        continue;
      }
      if (auto opened = openPlugin({path.string(), lib.function}, &error))
        plugins.push_back(*opened);
      else
        std::cerr << "vidhost: " << error << "\n";
    }
    for (const auto& lib : extra) {
      auto opened = openPlugin(lib, &error);
      if (!opened) return failBeforeStart(error, 2);
      plugins.push_back(*opened);
    }
    if (plugins.empty())
      return failBeforeStart("no plugin loaded from " + pluginDir +
                                 " (it has none of libvidplay.so, libhlsget.so, "
                                 "libdeviceutil.so, libsuspender.so)",
                             2);
  }

  std::ifstream file;
  std::istringstream demo;
  std::istream* in = &std::cin;
  std::ostream* out = &std::cout;
  std::unique_ptr<vidhost::RoadDemo> road;
  if (command == "demo" && devices) {
    demo.str(vidhost::kDemoScript);
    in = &demo;
  } else if (command == "demo") {
    // The demo's files live beside the build's bin/ folder.
    road = std::make_unique<vidhost::RoadDemo>((executableDir() / ".." / "demo").lexically_normal(),
                                               json);
    if (!road->prepare()) return 1;
    demo.str(road->script());
    in = &demo;
    out = &road->trace();
  } else if (script != "-") {
    file.open(script);
    if (!file) return failBeforeStart("cannot open " + script, 1);
    in = &file;
  }

  auto engine = FlutterEngine::initWithName("main");
  // The main engine runs the application; only headless engines are reported when they run.
  engine->runWithEntrypoint("main");
  int status;
  std::vector<vidhost::Json> lines;
  {
    vidhost::ScriptHost host(engine, *out);
    if (road) host.setObserver([&road](const vidhost::Json& line) { road->observe(line); });
    for (const auto& plugin : plugins) registerPlugin(*engine, plugin);
    status = host.run(*in);
    if (devices) printSummary(host.outputs());
    lines = host.outputs();
  }
  // The exit order: the script's host lets go of the engines; every engine is torn down (views,
  // channel handlers, then the plugins, which stop their players, servers, sessions and queues);
  // what their threads post to the main thread as they stop runs; then the origin stops.
  FlutterEngine::destroyAll();
  engine.reset();
  settleAfterTeardown();
  // The origin outlives the engines and stops before the summary.
  if (road) road->finish(status, lines);
#ifdef VN_SANITIZED
  if (auto left = otherThreads(); !left.empty()) {
    std::cerr << "vidhost: note: " << left.size() << " threads still run after shutdown:";
    for (const auto& t : left) std::cerr << " " << t;
    std::cerr << "\n";
  }
#endif
  return status;
}
