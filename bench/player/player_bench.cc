// player_bench: one side of the player benchmark, in its own process.
//
//   player_bench ours PLAYLIST OPENS PLAYS     the player plugin, driven through its channels,
//                                             opening a downloaded HLS copy (served by its
//                                             loopback server)
//   player_bench playbin PLAYLIST OPENS PLAYS  GStreamer's playbin reading the same playlist
//                                             straight from the file, a new playbin each time
//   player_bench playbin-kept ...              the same with one playbin kept for every open
//                                             (as the plugin keeps a stopped item's pipeline)
//
// Each opens the playlist OPENS times (the first one warms up and is not counted), timing the
// way from the start of opening to ready (paused with the first picture decoded); after the last
// of them it seeks, paused, to each of kSeekTargets in turn, timing each seek from the call to
// its end (the plugin's late reply; playbin's async-done of an accurate flushing seek); then it
// plays the playlist to the end PLAYS times, measuring the process's CPU time (user + system,
// all threads) per second of media played.
// Prints one JSON line: {"openMs":[...],"seekMs":[...],"cpuPerSecond":[...]}.
// Audio goes to a clock-keeping sink on both sides (the run script sets VN_MEDIA_AUDIO=silent
// for the plugin; playbin gets fakesinks).
#include <gst/gst.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/engine/main_loop.h"
#include "vidplay/player/video_player_plugin.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "player_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Results {
  std::vector<double> openMs, seekMs, cpuPerSecond;
};

// Seek targets in ms, paused: forward and back, inside and across the 1 s segments.
constexpr int64_t kSeekTargets[] = {3200, 1100, 4500, 500, 2700, 3900};

// ---- The plugin ----

class PluginSide {
 public:
  PluginSide() {
    FlutterEngine::setApplicationSide([this](FlutterEngine&, const std::string& channel,
                                             std::vector<uint8_t> message, FlutterBinaryReply) {
      if (channel != "vidplay/player/events" || message.empty()) return;
      auto env = FlutterStandardMethodCodec::sharedInstance().decodeEnvelope(message);
      if (auto* v = std::get_if<FlutterValue>(&env)) {
        const std::string name = *(*v)["event"].asString();
        const FlutterValue& value = (*v)["value"];
        if (name == "ready") ready_ = true;
        if (name == "completed" && value.asBool().value_or(false)) completed_ = true;
        if (name == "duration" && value.asInt64().value_or(0) > 0) durationMs_ = *value.asInt64();
        if (name == "error") fail("player error: " + value.description());
        if (awaited_ && awaited_()) platform::MainLoop::quit();
      }
    });
    engine_ = FlutterEngine::initWithName("main");
    engine_->runWithEntrypoint(std::nullopt);
    vidplay::VideoPlayerPlugin::registerWithRegistrar(engine_->registrarForPlugin("VidplayPlugin"));
    send("vidplay/player/events", FlutterMethodCall("listen", {}));
    call("create", {});  // makes the engine (GStreamer initialised) before any timing
    platform::MainLoop::drain();
  }

  void run(const std::string& playlist, int opens, int plays, Results& out) {
    for (int i = 0; i < opens + plays; ++i) {
      const bool timing = i < opens;
      ready_ = completed_ = false;
      const auto t0 = Clock::now();
      call("open", {{FlutterValue("path"), FlutterValue(playlist)},
                    {FlutterValue("autoplay"), FlutterValue(false)}});
      wait([&] { return ready_; }, "ready");
      if (timing) {
        if (i > 0) out.openMs.push_back(msSince(t0));
        if (i == opens - 1) {
          for (int64_t target : kSeekTargets) {
            bool replied = false;
            const auto s0 = Clock::now();
            call("seek", {{FlutterValue("positionMs"), FlutterValue::int64(target)}},
                 [&replied] { replied = true; });
            wait([&] { return replied; }, "seek reply");
            out.seekMs.push_back(msSince(s0));
          }
        }
      } else {
        const double cpu0 = cpuSeconds();
        call("play", {});
        wait([&] { return completed_; }, "completed");
        out.cpuPerSecond.push_back((cpuSeconds() - cpu0) / (double(durationMs_) / 1000.0));
      }
      call("stop", {});
      platform::MainLoop::drain();
    }
  }

 private:
  // `replied` runs with the reply, on the main loop.
  void send(const std::string& channel, const FlutterMethodCall& c,
            std::function<void()> replied = {}) {
    engine_->binaryMessenger()->dispatchFromApplication(
        channel, FlutterStandardMethodCodec::sharedInstance().encodeMethodCall(c),
        [this, method = c.method(), replied = std::move(replied)](std::vector<uint8_t> reply) {
          auto env = FlutterStandardMethodCodec::sharedInstance().decodeEnvelope(reply);
          if (auto* e = std::get_if<FlutterError>(&env)) fail(method + ": " + e->code());
          if (!replied) return;
          replied();
          if (awaited_ && awaited_()) platform::MainLoop::quit();
        });
  }
  void call(const std::string& method, std::vector<FlutterMap::Entry> more,
            std::function<void()> replied = {}) {
    FlutterMap args;
    args.set(FlutterValue("playerId"), FlutterValue(int32_t{1}));
    for (auto& e : more) args.set(e.first, e.second);
    send("vidplay/player", FlutterMethodCall(method, FlutterValue(std::move(args))),
         std::move(replied));
  }
  // Runs the main loop until an event makes `cond` true; no polling, as in the host.
  void wait(std::function<bool()> cond, const char* what) {
    if (cond()) return;
    awaited_ = std::move(cond);
    const std::string failure = std::string("no ") + what;
    auto timer = std::make_shared<bool>(true);
    platform::runOnMainAfter(std::chrono::seconds(60), [timer, failure] {
      if (*timer) fail(failure);
    });
    platform::MainLoop::run();
    *timer = false;
    awaited_ = nullptr;
  }

  std::shared_ptr<FlutterEngine> engine_;
  std::function<bool()> awaited_;
  bool ready_ = false, completed_ = false;
  int64_t durationMs_ = 0;
};

// ---- playbin ----

// Pops bus messages until one of `types` (or an error) arrives.
GstMessageType waitBus(GstElement* pipeline, GstMessageType types) {
  GstBus* bus = gst_element_get_bus(pipeline);
  for (;;) {
    GstMessage* m =
        gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GstMessageType(types | GST_MESSAGE_ERROR));
    if (!m) fail("playbin: timed out");
    const GstMessageType t = GST_MESSAGE_TYPE(m);
    if (t == GST_MESSAGE_ERROR) {
      GError* err = nullptr;
      gst_message_parse_error(m, &err, nullptr);
      fail(std::string("playbin: ") + (err ? err->message : "error"));
    }
    // ASYNC_DONE of the pipeline itself.
    if (t != GST_MESSAGE_ASYNC_DONE || GST_MESSAGE_SRC(m) == GST_OBJECT(pipeline)) {
      gst_message_unref(m);
      gst_object_unref(bus);
      return t;
    }
    gst_message_unref(m);
  }
}

// `kept`: one playbin (and its sinks) for every open, given the address again each time, which
// shows what a new pipeline's set-up costs; otherwise a new playbin for each open.
void runPlaybin(const std::string& playlist, int opens, int plays, bool kept, Results& out) {
  gst_init(nullptr, nullptr);
  gchar* uri = gst_filename_to_uri(playlist.c_str(), nullptr);
  GstElement* pipeline = nullptr;
  for (int i = 0; i < opens + plays; ++i) {
    const bool timing = i < opens;
    const auto t0 = Clock::now();
    if (!pipeline) {
      pipeline = gst_element_factory_make("playbin", nullptr);
      GstElement* vsink = gst_element_factory_make("fakesink", nullptr);
      GstElement* asink = gst_element_factory_make("fakesink", nullptr);
      if (!pipeline || !vsink || !asink) fail("playbin: missing elements");
      g_object_set(vsink, "sync", TRUE, nullptr);
      g_object_set(asink, "sync", TRUE, nullptr);
      g_object_set(pipeline, "video-sink", vsink, "audio-sink", asink, nullptr);
    }
    g_object_set(pipeline, "uri", uri, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    waitBus(pipeline, GST_MESSAGE_ASYNC_DONE);
    if (timing) {
      if (i > 0) out.openMs.push_back(msSince(t0));
      if (i == opens - 1) {
        for (int64_t target : kSeekTargets) {
          const auto s0 = Clock::now();
          if (!gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                                       GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                       target * GST_MSECOND)) {
            fail("playbin: seek refused");
          }
          waitBus(pipeline, GST_MESSAGE_ASYNC_DONE);
          out.seekMs.push_back(msSince(s0));
        }
      }
    } else {
      gint64 duration = 0;
      gst_element_query_duration(pipeline, GST_FORMAT_TIME, &duration);
      const double cpu0 = cpuSeconds();
      gst_element_set_state(pipeline, GST_STATE_PLAYING);
      waitBus(pipeline, GST_MESSAGE_EOS);
      out.cpuPerSecond.push_back((cpuSeconds() - cpu0) / (double(duration) / GST_SECOND));
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    if (!kept) {
      gst_object_unref(pipeline);
      pipeline = nullptr;
    }
  }
  if (pipeline) gst_object_unref(pipeline);
  g_free(uri);
}

void print(const char* key, const std::vector<double>& v, bool last) {
  std::printf("\"%s\":[", key);
  for (size_t i = 0; i < v.size(); ++i) std::printf("%s%.4f", i ? "," : "", v[i]);
  std::printf("]%s", last ? "" : ",");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) fail("usage: player_bench ours|playbin|playbin-kept PLAYLIST OPENS PLAYS");
  const std::string mode = argv[1], playlist = argv[2];
  const int opens = std::atoi(argv[3]), plays = std::atoi(argv[4]);
  Results r;
  if (mode == "ours") {
    PluginSide side;
    side.run(playlist, opens, plays, r);
  } else if (mode == "playbin" || mode == "playbin-kept") {
    runPlaybin(playlist, opens, plays, mode == "playbin-kept", r);
  } else {
    fail("unknown mode " + mode);
  }
  std::printf("{");
  print("openMs", r.openMs, false);
  print("seekMs", r.seekMs, false);
  print("cpuPerSecond", r.cpuPerSecond, true);
  std::printf("}\n");
  std::fflush(stdout);
  std::_Exit(0);  // skip static teardown of the engine and GStreamer
}
