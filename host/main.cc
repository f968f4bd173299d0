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

int usage() {
  std::cerr << "usage: vidhost run SCRIPT|- [--plugins DIR] [--plugin PATH:FUNCTION]...\n"
               "       vidhost demo [--json] [--plugins DIR]\n"
               "       vidhost demo devices [--plugins DIR]\n";
  return 2;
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

bool loadPlugin(FlutterEngine& engine, const PluginLibrary& lib) {
  void* handle = dlopen(lib.path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::cerr << "vidhost: cannot load " << lib.path << ": " << dlerror() << "\n";
    return false;
  }
  auto fn = reinterpret_cast<FlutterPluginRegisterFunction>(dlsym(handle, lib.function.c_str()));
  if (!fn) {
    std::cerr << "vidhost: " << lib.path << " has no " << lib.function << "\n";
    return false;
  }
  FlutterPluginRegistrar* registrar = engine.registrarForPlugin(keyOf(lib.function));
  if (!registrar) {
    std::cerr << "vidhost: " << lib.function << " is registered already\n";
    return false;
  }
  fn(registrar);
  return true;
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
  if (argc < 2) return usage();
  std::string command = argv[1];
  std::string script;
  std::string pluginDir;
  if (const char* env = std::getenv("VIDHOST_PLUGIN_DIR")) pluginDir = env;
  std::vector<PluginLibrary> extra;
  int i = 2;
  bool devices = false;
  bool json = false;
  if (command == "run") {
    if (argc < 3) return usage();
    script = argv[2];
    i = 3;
  } else if (command == "demo") {
    if (argc > 2 && std::string(argv[2]) == "devices") {
      devices = true;
      i = 3;
    }
  } else {
    return usage();
  }
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--json" && command == "demo" && !devices) {
      json = true;
    } else if (arg == "--plugins" && i + 1 < argc) {
      pluginDir = argv[++i];
    } else if (arg == "--plugin" && i + 1 < argc) {
      std::string spec = argv[++i];
      size_t colon = spec.rfind(':');
      if (colon == std::string::npos) return usage();
      extra.push_back({spec.substr(0, colon), spec.substr(colon + 1)});
    } else {
      return usage();
    }
  }
  if (pluginDir.empty()) pluginDir = (executableDir() / ".." / "lib").lexically_normal().string();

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
    if (!file) {
      std::cerr << "vidhost: cannot open " << script << "\n";
      std::cout << vidhost::dumpLine(
                       vidhost::Json{{"failed", "cannot open " + script}, {"line", 0}})
                << std::endl;
      return 1;
    }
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
    const PluginLibrary known[] = {
        {"libvidplay.so", "VidplayPluginRegisterWithRegistrar"},
        {"libhlsget.so", "HlsgetPluginRegisterWithRegistrar"},
        {"libdeviceutil.so", "DeviceUtilsPluginRegisterWithRegistrar"},
        {"libsuspender.so", "SuspendPluginRegisterWithRegistrar"},
    };
    for (const auto& lib : known) {
      fs::path path = fs::path(pluginDir) / lib.path;
      if (!fs::exists(path)) {
        std::cerr << "vidhost: note: " << path.string() << " is not there; going on without it\n";
        continue;
      }
      loadPlugin(*engine, {path.string(), lib.function});
    }
    for (const auto& lib : extra) loadPlugin(*engine, lib);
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
