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

// What the command line asks for.
struct Arguments {
  std::string command;  // "run" or "demo"
  std::string script;   // run's SCRIPT
  std::string pluginDir;
  std::vector<PluginLibrary> extra;
  bool devices = false;  // demo devices
  bool json = false;     // demo --json
};

std::string unknownArgument(const Arguments& a, const std::string& arg) {
  return "unknown argument \"" + arg + "\" for " + a.command + (a.devices ? " devices" : "");
}

// An option after the command: its name, the problem when it needs a value and has none (null
// for an option without one), and what it does; an exit status when the run ends there.
struct Option {
  const char* name;
  const char* missingValue;
  std::optional<int> (*take)(Arguments& a, const std::string& value);
};

std::optional<int> takeHelp(Arguments&, const std::string&) {
  return usage();
}

std::optional<int> takeJson(Arguments& a, const std::string&) {
  if (a.command != "demo" || a.devices) return usage(unknownArgument(a, "--json"));
  a.json = true;
  return std::nullopt;
}

std::optional<int> takePlugins(Arguments& a, const std::string& dir) {
  a.pluginDir = dir;
  return std::nullopt;
}

std::optional<int> takePlugin(Arguments& a, const std::string& spec) {
  size_t colon = spec.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == spec.size())
    return usage("--plugin wants PATH:FUNCTION, not \"" + spec + "\"");
  a.extra.push_back({spec.substr(0, colon), spec.substr(colon + 1)});
  return std::nullopt;
}

constexpr Option kOptions[] = {
    {"--help", nullptr, takeHelp},
    {"-h", nullptr, takeHelp},
    {"--json", nullptr, takeJson},
    {"--plugins", "--plugins needs a folder", takePlugins},
    {"--plugin", "--plugin needs PATH:FUNCTION", takePlugin},
};

// Reads the command line into `a`; an exit status when the run ends before it starts (help, or
// a usage problem).
std::optional<int> readArguments(int argc, char** argv, Arguments& a) {
  if (argc < 2) return usage("a command is missing (run or demo)");
  a.command = argv[1];
  if (a.command == "--help" || a.command == "-h" || a.command == "help") return usage();
  if (const char* env = std::getenv("VIDHOST_PLUGIN_DIR")) a.pluginDir = env;
  int i = 2;
  if (a.command == "run") {
    if (argc < 3) return usage("run needs a SCRIPT (a file, or - for standard input)");
    a.script = argv[2];
    if (a.script == "--help" || a.script == "-h") return usage();
    if (a.script.rfind("--", 0) == 0) return usage("run wants its SCRIPT before the options");
    i = 3;
  } else if (a.command == "demo") {
    if (argc > 2 && std::string(argv[2]) == "devices") {
      a.devices = true;
      i = 3;
    }
  } else {
    return usage("unknown command \"" + a.command + "\"");
  }
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    const Option* option = std::find_if(std::begin(kOptions), std::end(kOptions),
                                        [&arg](const Option& o) { return arg == o.name; });
    if (option == std::end(kOptions)) return usage(unknownArgument(a, arg));
    std::string value;
    if (option->missingValue) {
      if (i + 1 >= argc) return usage(option->missingValue);
      value = argv[++i];
    }
    if (auto status = option->take(a, value)) return status;
  }
  if (a.pluginDir.empty())
    a.pluginDir = (executableDir() / ".." / "lib").lexically_normal().string();
  return std::nullopt;
}

// Opens the plugins before anything starts: a folder without any of them, or a library named
// with --plugin that cannot be used, ends the run (its exit status).
std::optional<int> openPlugins(const Arguments& a, std::vector<OpenedPlugin>& plugins) {
  std::error_code ec;
  if (!fs::is_directory(a.pluginDir, ec))
    return failBeforeStart("the plugin folder " + a.pluginDir + " does not exist", 2);
  const PluginLibrary known[] = {
      {"libvidplay.so", "VidplayPluginRegisterWithRegistrar"},
      {"libhlsget.so", "HlsgetPluginRegisterWithRegistrar"},
      {"libdeviceutil.so", "DeviceUtilsPluginRegisterWithRegistrar"},
      {"libsuspender.so", "SuspendPluginRegisterWithRegistrar"},
  };
  std::string error;
  for (const auto& lib : known) {
    fs::path path = fs::path(a.pluginDir) / lib.path;
    if (!fs::exists(path, ec)) {
      std::cerr << "vidhost: note: " << path.string() << " is not there; going on without it\n";
      continue;
    }
    if (auto opened = openPlugin({path.string(), lib.function}, &error))
      plugins.push_back(*opened);
    else
      std::cerr << "vidhost: " << error << "\n";
  }
  for (const auto& lib : a.extra) {
    auto opened = openPlugin(lib, &error);
    if (!opened) return failBeforeStart(error, 2);
    plugins.push_back(*opened);
  }
  if (plugins.empty())
    return failBeforeStart("no plugin loaded from " + a.pluginDir +
                               " (it has none of libvidplay.so, libhlsget.so, "
                               "libdeviceutil.so, libsuspender.so)",
                           2);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  if (auto status = readArguments(argc, argv, args)) return *status;
  chooseAudioOutput();
  std::vector<OpenedPlugin> plugins;
  if (auto status = openPlugins(args, plugins)) return *status;
  const std::string& command = args.command;
  const std::string& script = args.script;
  const bool devices = args.devices;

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
                                               args.json);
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
