#include "platform/media/gst_media_engine.h"

#include "platform/engine/main_loop.h"
#include "platform/media/gst_error_watch.h"
#include "platform/media/main_queue.h"
#include "platform/media/url_source.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

constexpr int32_t kTimescale = 1000;
// The application message that a seek posts on the bus just before it is sent.
constexpr char kSeekMark[] = "vn-seek-mark";
// An end of stream this far before a known duration is no end but a failure.
constexpr int64_t kEarlyEndNs = 1'000'000'000;

// ---- Initialisation and audio output ----

void ensureGstInitialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    registerUrlSource();
  });
}

// Whether the machine has a working audio output: autoaudiosink finds a real device, not its
// fake fallback.
bool machineHasAudioOutput() {
  static std::once_flag once;
  static bool has = false;
  std::call_once(once, [] {
    GstElement* sink = gst_element_factory_make("autoaudiosink", nullptr);
    if (!sink) return;
    gst_object_ref_sink(sink);
    if (gst_element_set_state(sink, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE) {
      GstIterator* it = gst_bin_iterate_elements(GST_BIN(sink));
      GValue v = G_VALUE_INIT;
      bool real = false;
      while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
        GstElement* child = GST_ELEMENT(g_value_get_object(&v));
        GstElementFactory* f = gst_element_get_factory(child);
        const char* name = f ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "";
        if (std::strstr(name, "fake") == nullptr) real = true;
        g_value_reset(&v);
      }
      g_value_unset(&v);
      gst_iterator_free(it);
      has = real;
    }
    gst_element_set_state(sink, GST_STATE_NULL);
    gst_object_unref(sink);
  });
  return has;
}

GstElement* makeAudioSink(AudioOutput output) {
  bool device = output == AudioOutput::device;
  if (output == AudioOutput::automatic) {
    const char* env = std::getenv("VN_MEDIA_AUDIO");
    if (env && std::strcmp(env, "silent") == 0) {
      device = false;
    } else if (env && std::strcmp(env, "device") == 0) {
      device = true;
    } else {
      device = machineHasAudioOutput();
    }
  }
  if (device) {
    if (GstElement* s = gst_element_factory_make("autoaudiosink", nullptr)) return s;
  }
  // Keeps the pipeline clock running at real time with no device.
  GstElement* s = gst_element_factory_make("fakesink", nullptr);
  if (s) g_object_set(s, "sync", TRUE, "enable-last-sample", FALSE, nullptr);
  return s;
}

// ---- Errors ----

// The class of a GStreamer error. `remote`: the item is read over HTTP, where a failure to open
// or read the source is the network's (a local file that cannot be opened is not there).
// `fromSource`: the element that posted it reads the URL (the HTTP source posts a failed
// connection as a plain data-flow error).
MediaErrorCode classifyError(const GError* err, bool remote, bool fromSource) {
  if (!err) return kMediaErrorUnknown;
  if (remote && fromSource && err->domain == GST_STREAM_ERROR &&
      err->code == GST_STREAM_ERROR_FAILED) {
    return kMediaErrorNetwork;
  }
  if (err->domain == GST_RESOURCE_ERROR) {
    switch (err->code) {
      case GST_RESOURCE_ERROR_NOT_FOUND:
        return kMediaErrorNotFound;
      case GST_RESOURCE_ERROR_OPEN_READ:
      case GST_RESOURCE_ERROR_OPEN_READ_WRITE:
        return remote ? kMediaErrorNetwork : kMediaErrorNotFound;
      case GST_RESOURCE_ERROR_READ:
      case GST_RESOURCE_ERROR_SEEK:
      case GST_RESOURCE_ERROR_BUSY:
      case GST_RESOURCE_ERROR_NOT_AUTHORIZED:
      case GST_RESOURCE_ERROR_FAILED:
        return remote ? kMediaErrorNetwork : kMediaErrorUnknown;
      default:
        return kMediaErrorUnknown;
    }
  }
  if (err->domain == GST_STREAM_ERROR) {
    switch (err->code) {
      case GST_STREAM_ERROR_TYPE_NOT_FOUND:
      case GST_STREAM_ERROR_WRONG_TYPE:
      case GST_STREAM_ERROR_CODEC_NOT_FOUND:
      case GST_STREAM_ERROR_FORMAT:
      case GST_STREAM_ERROR_NOT_IMPLEMENTED:
        return kMediaErrorUnsupportedMedia;
      case GST_STREAM_ERROR_DECODE:
      case GST_STREAM_ERROR_DEMUX:
      case GST_STREAM_ERROR_DECRYPT:
      case GST_STREAM_ERROR_DECRYPT_NOKEY:
        return kMediaErrorDecodeFailed;
      default:
        return kMediaErrorUnknown;
    }
  }
  if (err->domain == GST_CORE_ERROR && err->code == GST_CORE_ERROR_MISSING_PLUGIN) {
    return kMediaErrorUnsupportedMedia;
  }
  return kMediaErrorUnknown;
}

bool isSourceElement(GstObject* object) {
  return object && GST_IS_URI_HANDLER(object) &&
         gst_uri_handler_get_uri_type(GST_URI_HANDLER(object)) == GST_URI_SRC;
}

MediaError mapError(const GError* err, bool remote, bool fromSource) {
  return makeMediaError(classifyError(err, remote, fromSource),
                        err && err->message ? err->message : "");
}

std::string toUri(const std::string& url) {
  if (!url.empty() && url[0] == '/') {
    gchar* uri = gst_filename_to_uri(url.c_str(), nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
  }
  return url;
}

// ---- Video frames ----

// The latest picture of a player, written by the video sink's streaming thread and read by
// layers on the main thread. Converted to RGBA only when someone asks for it.
struct FrameStore {
  std::mutex mutex;
  GstSample* sample = nullptr;
  uint64_t serial = 0;
  std::shared_ptr<const VideoFrame> converted;
  uint64_t convertedSerial = 0;

  ~FrameStore() {
    if (sample) gst_sample_unref(sample);
  }
  void put(GstSample* s) {  // takes the reference
    GstSample* old;
    {
      std::lock_guard<std::mutex> lock(mutex);
      old = sample;
      sample = s;
      ++serial;
    }
    if (old) gst_sample_unref(old);
  }
  void clear() { put(nullptr); }
  uint64_t currentSerial() {
    std::lock_guard<std::mutex> lock(mutex);
    return serial;
  }
  std::shared_ptr<const VideoFrame> frame() {
    GstSample* s;
    uint64_t ser;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!sample) return nullptr;
      if (convertedSerial == serial && converted) return converted;
      s = gst_sample_ref(sample);
      ser = serial;
    }
    auto f = convert(s);
    gst_sample_unref(s);
    std::lock_guard<std::mutex> lock(mutex);
    if (ser == serial) {
      converted = f;
      convertedSerial = ser;
    }
    return f;
  }

  static std::shared_ptr<const VideoFrame> convert(GstSample* s) {
    GstCaps* caps = gst_sample_get_caps(s);
    GstBuffer* buf = gst_sample_get_buffer(s);
    GstVideoInfo in;
    if (!caps || !buf || !gst_video_info_from_caps(&in, caps)) return nullptr;
    const int w = GST_VIDEO_INFO_WIDTH(&in), h = GST_VIDEO_INFO_HEIGHT(&in);
    if (w <= 0 || h <= 0) return nullptr;
    GstVideoInfo out;
    gst_video_info_set_format(&out, GST_VIDEO_FORMAT_RGBA, w, h);
    out.fps_n = in.fps_n;
    out.fps_d = in.fps_d;
    out.par_n = in.par_n;
    out.par_d = in.par_d;
    out.interlace_mode = in.interlace_mode;
    auto frame = std::make_shared<VideoFrame>();
    frame->width = w;
    frame->height = h;
    frame->stride = GST_VIDEO_INFO_PLANE_STRIDE(&out, 0);
    frame->pixels.resize(GST_VIDEO_INFO_SIZE(&out));
    if (GST_BUFFER_PTS_IS_VALID(buf)) {
      frame->presentationTime = MediaTime::withNanoseconds(GST_BUFFER_PTS(buf), kTimescale);
    }
    GstVideoFrame src;
    if (!gst_video_frame_map(&src, &in, buf, GST_MAP_READ)) return nullptr;
    GstBuffer* outBuf =
        gst_buffer_new_wrapped_full(GstMemoryFlags(0), frame->pixels.data(), frame->pixels.size(),
                                    0, frame->pixels.size(), nullptr, nullptr);
    GstVideoFrame dst;
    bool ok = gst_video_frame_map(&dst, &out, outBuf, GST_MAP_WRITE);
    if (ok) {
      GstVideoConverter* conv = gst_video_converter_new(&in, &out, nullptr);
      if (conv) {
        gst_video_converter_frame(conv, &src, &dst);
        gst_video_converter_free(conv);
      } else {
        ok = false;
      }
      gst_video_frame_unmap(&dst);
    }
    gst_video_frame_unmap(&src);
    gst_buffer_unref(outBuf);
    if (!ok) return nullptr;
    for (size_t i = 3; i < frame->pixels.size(); i += 4) frame->pixels[i] = 255;
    return frame;
  }
};

GstFlowReturn onNewSample(GstAppSink* sink, gpointer data) {
  auto& store = *static_cast<std::shared_ptr<FrameStore>*>(data);
  if (GstSample* s = gst_app_sink_pull_sample(sink)) store->put(s);
  return GST_FLOW_OK;
}

GstFlowReturn onNewPreroll(GstAppSink* sink, gpointer data) {
  auto& store = *static_cast<std::shared_ptr<FrameStore>*>(data);
  if (GstSample* s = gst_app_sink_pull_preroll(sink)) store->put(s);
  return GST_FLOW_OK;
}

class GstMediaPlayer;

// ---- Item: one playbin while it is a player's current item ----

class GstMediaItem : public MediaItem {
 public:
  explicit GstMediaItem(std::shared_ptr<MediaAsset> asset) : MediaItem(std::move(asset)) {}
  ~GstMediaItem() override { stop(); }

  // Builds and prerolls the pipeline for `player`; reports go to it.
  void start(const std::shared_ptr<GstMediaPlayer>& player, AudioOutput audio,
             std::shared_ptr<FrameStore> frames, float volume);
  // Tears the pipeline down; the item keeps its properties.
  void stop();

  bool isPrerolled() const { return prerolled_; }
  bool isBuffering() const { return buffering_; }
  bool atEnd() const { return eos_; }

  // Plays at `rate` or pauses (0); applied once prerolled.
  void setTargetRate(float rate);
  // Starts an exact seek; the player hears of its end through seekEnded.
  void seek(MediaTime target, uint64_t seekId);
  MediaTime position() const;
  void setVolume(float v) {
    volume_ = v;
    if (pipeline_) g_object_set(pipeline_, "volume", double(v), nullptr);
  }
  void refreshLoadedRanges();
  std::optional<double> pipelineVolume() const {
    if (!pipeline_) return std::nullopt;
    double v = 0;
    g_object_get(pipeline_, "volume", &v, nullptr);
    return v;
  }

 private:
  static gboolean busCallback(GstBus*, GstMessage* msg, gpointer data);
  static void sourceSetup(GstElement*, GstElement* source, gpointer data);
  void handle(GstMessage* msg);
  void onError(GstMessage* msg);
  // An error that a bin inside the pipeline kept from the bus (see gst_error_watch.h).
  void onUnforwardedError(GstMessage* msg);
  void onAsyncDone();
  void applyState();
  // Sends a flushing seek; false when the pipeline refuses it (nothing changes then).
  bool sendSeek(int64_t positionNs, float rate);
  // Ends the waiting seek, not finished, on a later turn of the main loop.
  void endSeekLater(uint64_t seekId);
  void fail(const MediaError& e);
  std::shared_ptr<GstMediaPlayer> owner() const { return owner_.lock(); }

  std::weak_ptr<GstMediaPlayer> owner_;
  GstElement* pipeline_ = nullptr;
  GSource* busSource_ = nullptr;
  std::shared_ptr<FrameStore> frames_;
  bool prerolled_ = false;
  bool eos_ = false;
  bool buffering_ = false;
  bool failed_ = false;
  bool isFile_ = false;
  float targetRate_ = 0;   // what the player wants: 0 paused
  float appliedRate_ = 1;  // the rate of the pipeline's segment
  float volume_ = 1;
  // Seeks: the player's seek id waiting for the seek's preroll, and the seqnum of the latest
  // flushing seek sent.
  uint64_t seekId_ = 0;
  bool seekQueued_ = false;  // asked for before preroll
  int64_t seekTargetNs_ = 0;
  uint32_t lastSeekSeqnum_ = 0;
  // The bus has carried the mark of the latest seek sent: the next async-done is its end.
  bool seekMarkSeen_ = false;
  int64_t lastPositionNs_ = 0;
  std::string lastWarning_;  // the latest warning of the pipeline, for an early end's error
};

// ---- Player ----

class GstMediaPlayer : public MediaPlayer {
 public:
  explicit GstMediaPlayer(AudioOutput audio)
      : audio_(audio), frames_(std::make_shared<FrameStore>()) {}
  ~GstMediaPlayer() override {
    stopTimer();
    if (auto* item = gstItem()) item->stop();
  }

  std::optional<double> pipelineVolume() const {
    auto* item = gstItem();
    return item ? item->pipelineVolume() : std::nullopt;
  }
  std::shared_ptr<const VideoFrame> currentVideoFrame() const override { return frames_->frame(); }
  uint64_t videoFrameSerial() const override { return frames_->currentSerial(); }

  // Reports of the current item's pipeline (main thread).
  void itemPrerolledFirstTime() { updateStatus(); }
  void itemStateChanged() { updateStatus(); }
  void itemSeekEnded(uint64_t seekId, bool finished) {
    auto self = shared_from_this();
    engineSeekEnded(seekId, finished);
    rescheduleTimer();
  }
  void itemReachedEnd() {
    auto self = shared_from_this();
    engineItemReachedEnd();
  }
  void itemFailedToPlayToEnd(const MediaError& e) {
    auto self = shared_from_this();
    pause();
    engineItemFailedToPlayToEnd(e);
  }

 protected:
  void engineReplaceItem(const std::shared_ptr<MediaItem>& oldItem,
                         const std::shared_ptr<MediaItem>& newItem) override {
    if (auto* old = dynamic_cast<GstMediaItem*>(oldItem.get())) old->stop();
    frames_->clear();
    playingState_ = false;
    auto* item = dynamic_cast<GstMediaItem*>(newItem.get());
    if (newItem && !item) failForeignItem(*newItem);
    if (item) {
      item->start(std::static_pointer_cast<GstMediaPlayer>(shared_from_this()), audio_, frames_,
                  effectiveVolume());
      item->setTargetRate(rate());
    }
    updateStatus();
  }
  void engineSetRate(float rate, bool waitForBuffer) override {
    waitForBuffer_ = waitForBuffer;
    if (auto* item = gstItem()) item->setTargetRate(rate);
    if (rate > 0) updateStatus();
  }
  void engineSeek(MediaTime target, MediaTime, MediaTime, uint64_t seekId) override {
    if (auto* item = gstItem()) item->seek(target, seekId);
  }
  MediaTime engineCurrentTime() const override {
    auto* item = gstItem();
    return item ? item->position() : MediaTime::zero();
  }
  void engineSetVolume(float v) override {
    if (auto* item = gstItem()) item->setVolume(v);
  }

 private:
  GstMediaItem* gstItem() const { return dynamic_cast<GstMediaItem*>(currentItem().get()); }

  // timeControlStatus from the wanted rate and the item's state.
  void updateStatus() {
    auto self = shared_from_this();
    TimeControlStatus s = TimeControlStatus::paused;
    if (rate() > 0) {
      auto* item = gstItem();
      const bool playing = item && item->status() == MediaItemStatus::readyToPlay &&
                           item->isPrerolled() && !item->isBuffering() && !item->atEnd() &&
                           playingState_;
      s = playing ? TimeControlStatus::playing : TimeControlStatus::waitingToPlayAtSpecifiedRate;
    }
    engineSetTimeControlStatus(s);
    rescheduleTimer();
  }

 public:
  // The pipeline reached PLAYING (true) or left it (false).
  void setPlayingState(bool playing) {
    playingState_ = playing;
    updateStatus();
  }

 private:
  void stopTimer() {
    if (timer_) {
      g_source_destroy(timer_);
      g_source_unref(timer_);
      timer_ = nullptr;
    }
  }
  // While playing, wakes up when the next time observer is due (and at least every 250 ms,
  // to follow the loaded ranges).
  void rescheduleTimer() {
    stopTimer();
    if (timeControlStatus() != TimeControlStatus::playing) return;
    const double now = engineCurrentTime().seconds();
    const double due = nextTimeObserverDueSeconds();
    double waitS = 0.25;
    if (std::isfinite(due) && std::isfinite(now)) {
      waitS = std::clamp((due - now) / std::max(0.01f, rate()), 0.0, 0.25);
    }
    const guint ms = guint(std::ceil(waitS * 1000.0)) + 2;
    timer_ = g_timeout_source_new(ms);
    auto* weak = new std::weak_ptr<MediaPlayer>(weak_from_this());
    g_source_set_callback(
        timer_,
        [](gpointer data) -> gboolean {
          auto self = static_cast<std::weak_ptr<MediaPlayer>*>(data)->lock();
          if (self) static_cast<GstMediaPlayer*>(self.get())->onTimer();
          return G_SOURCE_REMOVE;
        },
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<MediaPlayer>*>(data); });
    g_source_attach(timer_, g_main_context_default());
  }
  void onTimer() {
    auto self = shared_from_this();
    // The source has fired; forget it before anything can reschedule.
    if (timer_) {
      g_source_unref(timer_);
      timer_ = nullptr;
    }
    if (auto* item = gstItem()) item->refreshLoadedRanges();
    engineTimeAdvanced();
    rescheduleTimer();
  }

  AudioOutput audio_;
  std::shared_ptr<FrameStore> frames_;
  bool waitForBuffer_ = true;
  bool playingState_ = false;
  GSource* timer_ = nullptr;
};

// ---- GstMediaItem implementation ----

void GstMediaItem::start(const std::shared_ptr<GstMediaPlayer>& player, AudioOutput audio,
                         std::shared_ptr<FrameStore> frames, float volume) {
  stop();
  owner_ = player;
  frames_ = std::move(frames);
  volume_ = volume;
  prerolled_ = eos_ = buffering_ = false;
  lastWarning_.clear();
  seekId_ = 0;
  seekQueued_ = false;
  seekMarkSeen_ = false;
  appliedRate_ = 1;
  if (status() == MediaItemStatus::failed) return;

  const std::string uri = toUri(asset()->url());
  if (uri.empty() || !gst_uri_is_valid(uri.c_str())) {
    fail(makeMediaError(kMediaErrorNotFound, "The address is not a valid URL"));
    return;
  }
  isFile_ = g_str_has_prefix(uri.c_str(), "file:");
  pipeline_ = gst_element_factory_make("playbin", nullptr);
  GstElement* vsink = gst_element_factory_make("appsink", nullptr);
  GstElement* asink = makeAudioSink(audio);
  if (!pipeline_ || !vsink || !asink) {
    if (vsink) gst_object_unref(gst_object_ref_sink(vsink));
    if (asink) gst_object_unref(gst_object_ref_sink(asink));
    if (pipeline_) gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    fail(makeMediaError(kMediaErrorUnsupportedMedia,
                        "A GStreamer element of the media engine is not installed"));
    return;
  }
  gst_object_ref_sink(pipeline_);
  media_detail::watchPipelineErrors(pipeline_);

  GstCaps* caps = gst_caps_from_string(
      "video/x-raw, format=(string){ RGBA, BGRx, BGRA, RGBx, I420, YV12, NV12 }");
  g_object_set(vsink, "caps", caps, "sync", TRUE, "max-buffers", 1u, "drop", TRUE,
               "enable-last-sample", FALSE, "qos", TRUE, nullptr);
  gst_caps_unref(caps);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_preroll = onNewPreroll;
  callbacks.new_sample = onNewSample;
  gst_app_sink_set_callbacks(
      GST_APP_SINK(vsink), &callbacks, new std::shared_ptr<FrameStore>(frames_),
      [](gpointer d) { delete static_cast<std::shared_ptr<FrameStore>*>(d); });

  // video | audio | soft-volume | buffering (download buffering off: the loopback server and
  // HLS demuxers buffer by themselves).
  const guint flags = 0x1 | 0x2 | 0x10;
  g_object_set(pipeline_, "uri", uri.c_str(), "video-sink", vsink, "audio-sink", asink, "flags",
               flags, "volume", double(volume_), nullptr);

  const MediaHeaderMap headers = asset()->httpHeaderFields();
  if (!headers.empty()) {
    GstStructure* extra = gst_structure_new_empty("extra-headers");
    for (auto& [name, value] : headers) {
      gst_structure_set(extra, name.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
    }
    g_signal_connect_data(
        pipeline_, "source-setup", G_CALLBACK(sourceSetup), extra,
        [](gpointer d, GClosure*) { gst_structure_free(static_cast<GstStructure*>(d)); },
        GConnectFlags(0));
  }

  GstBus* bus = gst_element_get_bus(pipeline_);
  busSource_ = gst_bus_create_watch(bus);
  auto* weak = new std::weak_ptr<MediaItem>(weak_from_this());
  // A bus source calls a GstBusFunc; GLib's generic setter takes it as a GSourceFunc.
  g_source_set_callback(busSource_,
                        reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(busCallback)),
                        weak, [](gpointer d) { delete static_cast<std::weak_ptr<MediaItem>*>(d); });
  g_source_attach(busSource_, g_main_context_default());
  gst_object_unref(bus);

  if (gst_element_set_state(pipeline_, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
    // The bus carries the error message that says why; it is handled there.
  }
}

void GstMediaItem::stop() {
  if (busSource_) {
    g_source_destroy(busSource_);
    g_source_unref(busSource_);
    busSource_ = nullptr;
  }
  if (pipeline_) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
  }
  frames_.reset();
  owner_.reset();
  prerolled_ = false;
}

void GstMediaItem::sourceSetup(GstElement*, GstElement* source, gpointer data) {
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(source), "extra-headers")) {
    g_object_set(source, "extra-headers", static_cast<GstStructure*>(data), nullptr);
  }
}

gboolean GstMediaItem::busCallback(GstBus*, GstMessage* msg, gpointer data) {
  auto self = static_cast<std::weak_ptr<MediaItem>*>(data)->lock();
  if (!self) return G_SOURCE_REMOVE;
  static_cast<GstMediaItem*>(self.get())->handle(msg);
  return G_SOURCE_CONTINUE;
}

void GstMediaItem::fail(const MediaError& e) {
  if (failed_) return;
  failed_ = true;
  auto self = shared_from_this();
  // A seek waiting for its end gets no end from a failed pipeline.
  if (seekId_ != 0) endSeekLater(seekId_);
  if (status() == MediaItemStatus::readyToPlay) {
    if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_PAUSED);
    if (auto p = owner()) p->itemFailedToPlayToEnd(e);
  } else {
    markFailed(e);
    if (auto p = owner()) p->itemStateChanged();
  }
}

void GstMediaItem::handle(GstMessage* msg) {
  auto self = shared_from_this();
  switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_ERROR:
      onError(msg);
      break;
    case GST_MESSAGE_APPLICATION: {
      const GstStructure* st = gst_message_get_structure(msg);
      guint seqnum = 0;
      if (st && gst_structure_has_name(st, media_detail::kUnforwardedErrorMessage)) {
        onUnforwardedError(msg);
        break;
      }
      if (st && gst_structure_has_name(st, kSeekMark) &&
          gst_structure_get_uint(st, "seqnum", &seqnum) && seqnum == lastSeekSeqnum_) {
        seekMarkSeen_ = true;
      }
      break;
    }
    case GST_MESSAGE_ASYNC_DONE:
      onAsyncDone();
      break;
    case GST_MESSAGE_STATE_CHANGED: {
      if (GST_MESSAGE_SRC(msg) != GST_OBJECT(pipeline_)) break;
      GstState oldState, newState, pending;
      gst_message_parse_state_changed(msg, &oldState, &newState, &pending);
      if (auto p = owner()) p->setPlayingState(newState == GST_STATE_PLAYING);
      break;
    }
    case GST_MESSAGE_BUFFERING: {
      gint percent = 100;
      gst_message_parse_buffering(msg, &percent);
      const bool wasBuffering = buffering_;
      buffering_ = percent < 100;
      setPlaybackBufferFull(percent >= 100);
      if (buffering_) {
        setPlaybackLikelyToKeepUp(false);
        if (percent == 0) setPlaybackBufferEmpty(true);
      } else {
        setPlaybackBufferEmpty(false);
        setPlaybackLikelyToKeepUp(true);
      }
      refreshLoadedRanges();
      if (wasBuffering != buffering_) {
        applyState();
        if (auto p = owner()) p->itemStateChanged();
      }
      break;
    }
    case GST_MESSAGE_WARNING: {
      GError* err = nullptr;
      gst_message_parse_warning(msg, &err, nullptr);
      if (err && err->message) lastWarning_ = err->message;
      g_clear_error(&err);
      break;
    }
    case GST_MESSAGE_EOS:
      // Demuxers end a remote stream whose segments stop coming (the server or the relay's
      // origin is down) as if it had played to the end: an end well before a known duration is
      // the network's failure, and playback stays where it stopped.
      if (const MediaTime d = duration();
          !isFile_ && d.isNumeric() && d.nanoseconds() - position().nanoseconds() > kEarlyEndNs) {
        fail(makeMediaError(kMediaErrorNetwork, lastWarning_.empty()
                                                    ? "The stream ended before its end"
                                                    : lastWarning_));
        break;
      }
      eos_ = true;
      refreshLoadedRanges();
      if (auto p = owner()) p->itemReachedEnd();
      break;
    case GST_MESSAGE_DURATION_CHANGED: {
      if (!prerolled_) break;
      gint64 d = -1;
      if (gst_element_query_duration(pipeline_, GST_FORMAT_TIME, &d) && d > 0) {
        setDuration(MediaTime::withNanoseconds(d, kTimescale));
      }
      break;
    }
    default:
      break;
  }
}

void GstMediaItem::onError(GstMessage* msg) {
  GError* err = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(msg, &err, &debug);
  const MediaError e = mapError(err, !isFile_, isSourceElement(GST_MESSAGE_SRC(msg)));
  g_clear_error(&err);
  g_free(debug);
  if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_NULL);
  prerolled_ = false;
  if (auto p = owner()) p->setPlayingState(false);
  fail(e);
}

void GstMediaItem::onUnforwardedError(GstMessage* msg) {
  if (!pipeline_ || failed_) return;
  switch (media_detail::unforwardedErrorVerdict(pipeline_, msg)) {
    case media_detail::UnforwardedError::counts:
      onError(media_detail::unforwardedErrorOriginal(msg));
      break;
    case media_detail::UnforwardedError::pending: {
      // The element is between states: look again once it has settled.
      std::weak_ptr<MediaItem> weak = weak_from_this();
      GstElement* pipeline = pipeline_;
      runOnMainAfter(std::chrono::milliseconds(10), [weak, pipeline,
                                                     again = std::shared_ptr<GstMessage>(
                                                         gst_message_ref(msg), gst_message_unref)] {
        auto self = weak.lock();
        auto* item = static_cast<GstMediaItem*>(self.get());
        if (item && item->pipeline_ == pipeline) {
          item->onUnforwardedError(again.get());
        }
      });
      break;
    }
    case media_detail::UnforwardedError::ignored:
      break;
  }
}

void GstMediaItem::onAsyncDone() {
  if (!pipeline_) return;
  if (!prerolled_) {
    prerolled_ = true;
    gint64 d = -1;
    MediaTime duration = MediaTime::indefinite();
    if (gst_element_query_duration(pipeline_, GST_FORMAT_TIME, &d) && d > 0) {
      duration = MediaTime::withNanoseconds(d, kTimescale);
    }
    std::vector<MediaTimeRange> ranges;
    if (isFile_ && duration.isNumeric()) {
      ranges.push_back({MediaTime::make(0, kTimescale), duration});
    }
    markReadyToPlay(duration, ranges);
    setPlaybackBufferEmpty(false);
    if (!buffering_) setPlaybackLikelyToKeepUp(true);
    refreshLoadedRanges();
    if (seekQueued_) {
      seekQueued_ = false;
      if (!sendSeek(seekTargetNs_, targetRate_ > 0 ? targetRate_ : appliedRate_)) {
        endSeekLater(seekId_);
      }
    } else if (targetRate_ > 0 && targetRate_ != appliedRate_) {
      sendSeek(position().nanoseconds(), targetRate_);
    }
    applyState();
    if (auto p = owner()) p->itemPrerolledFirstTime();
    return;
  }
  // A seek ends with the first async-done after its mark: one queued before the seek was sent
  // (an earlier preroll) says nothing about it.
  if (seekId_ != 0 && seekMarkSeen_) {
    seekMarkSeen_ = false;
    const uint64_t id = seekId_;
    seekId_ = 0;
    gint64 pos = -1;
    if (gst_element_query_position(pipeline_, GST_FORMAT_TIME, &pos) && pos >= 0) {
      lastPositionNs_ = pos;
    }
    applyState();
    if (auto p = owner()) p->itemSeekEnded(id, true);
  } else {
    applyState();
  }
}

void GstMediaItem::applyState() {
  if (!pipeline_ || !prerolled_) return;
  const bool play = targetRate_ > 0 && !buffering_ && !eos_;
  gst_element_set_state(pipeline_, play ? GST_STATE_PLAYING : GST_STATE_PAUSED);
}

bool GstMediaItem::sendSeek(int64_t positionNs, float rate) {
  if (!pipeline_) return false;
  if (positionNs < 0) positionNs = 0;
  GstEvent* ev = gst_event_new_seek(
      rate, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
      GST_SEEK_TYPE_SET, positionNs, GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE);
  const uint32_t seqnum = gst_event_get_seqnum(ev);
  // The bus keeps its order: the mark goes ahead of every message this seek causes, and after
  // every message queued before it.
  GstBus* bus = gst_element_get_bus(pipeline_);
  gst_bus_post(bus, gst_message_new_application(
                        GST_OBJECT(pipeline_),
                        gst_structure_new(kSeekMark, "seqnum", G_TYPE_UINT, seqnum, nullptr)));
  gst_object_unref(bus);
  if (!gst_element_send_event(pipeline_, ev)) return false;
  lastSeekSeqnum_ = seqnum;
  seekMarkSeen_ = false;
  appliedRate_ = rate;
  eos_ = false;
  lastPositionNs_ = positionNs;
  return true;
}

void GstMediaItem::endSeekLater(uint64_t seekId) {
  if (seekId_ == seekId) seekId_ = 0;
  std::weak_ptr<GstMediaPlayer> weak = owner_;
  media_detail::postToMain([weak, seekId] {
    if (auto p = weak.lock()) p->itemSeekEnded(seekId, false);
  });
}

void GstMediaItem::setTargetRate(float rate) {
  targetRate_ = rate > 0 ? rate : 0;
  if (!pipeline_ || !prerolled_) return;
  if (targetRate_ > 0 && targetRate_ != appliedRate_) {
    // A change of rate is a seek to where playback is now, at the new rate.
    sendSeek(eos_ ? lastPositionNs_ : position().nanoseconds(), targetRate_);
  }
  applyState();
}

void GstMediaItem::seek(MediaTime target, uint64_t seekId) {
  seekId_ = seekId;
  seekTargetNs_ = std::max<int64_t>(0, target.nanoseconds());
  if (!pipeline_ || failed_) {
    endSeekLater(seekId);  // a failed item has nothing to seek
    return;
  }
  if (!prerolled_) {
    seekQueued_ = true;
    return;
  }
  if (!sendSeek(seekTargetNs_, targetRate_ > 0 ? targetRate_ : appliedRate_)) {
    endSeekLater(seekId);
  }
}

MediaTime GstMediaItem::position() const {
  int64_t ns = lastPositionNs_;
  gint64 pos = -1;
  if (pipeline_ && prerolled_ && seekId_ == 0 &&
      gst_element_query_position(pipeline_, GST_FORMAT_TIME, &pos) && pos >= 0) {
    ns = pos;
    const_cast<GstMediaItem*>(this)->lastPositionNs_ = pos;
  }
  // Demuxers may report a position past the end after a seek beyond it.
  const MediaTime d = duration();
  if (d.isNumeric() && d.nanoseconds() > 0) ns = std::min(ns, d.nanoseconds());
  return MediaTime::withNanoseconds(ns, kTimescale);
}

void GstMediaItem::refreshLoadedRanges() {
  if (!pipeline_ || !prerolled_) return;
  const MediaTime dur = duration();
  if (isFile_) {
    if (dur.isNumeric()) setLoadedTimeRanges({{MediaTime::make(0, kTimescale), dur}});
    return;
  }
  std::vector<MediaTimeRange> ranges;
  GstQuery* q = gst_query_new_buffering(GST_FORMAT_TIME);
  if (gst_element_query(pipeline_, q)) {
    GstFormat fmt;
    gint64 start = -1, stop = -1, total = -1;
    gst_query_parse_buffering_range(q, &fmt, &start, &stop, &total);
    const double durNs = dur.isNumeric() ? double(dur.nanoseconds()) : 0.0;
    auto toNs = [&](int64_t v) -> int64_t {
      if (v < 0) return -1;
      if (fmt == GST_FORMAT_TIME) return v;
      if (fmt == GST_FORMAT_PERCENT && durNs > 0) {
        return int64_t(durNs * double(v) / double(GST_FORMAT_PERCENT_MAX));
      }
      return -1;
    };
    const guint n = gst_query_get_n_buffering_ranges(q);
    for (guint i = 0; i < n; ++i) {
      gint64 s = -1, e = -1;
      if (!gst_query_parse_nth_buffering_range(q, i, &s, &e)) continue;
      const int64_t sn = toNs(s), en = toNs(e);
      if (sn < 0 || en <= sn) continue;
      ranges.push_back({MediaTime::withNanoseconds(sn, kTimescale),
                        MediaTime::withNanoseconds(en - sn, kTimescale)});
    }
    if (ranges.empty()) {
      const int64_t sn = toNs(start), en = toNs(stop);
      if (sn >= 0 && en > sn) {
        ranges.push_back({MediaTime::withNanoseconds(sn, kTimescale),
                          MediaTime::withNanoseconds(en - sn, kTimescale)});
      }
    }
  }
  gst_query_unref(q);
  if (ranges.empty()) {
    // No element measures its buffer in time: what has been played (and prerolled) is loaded.
    const int64_t pos = std::max<int64_t>(0, position().nanoseconds());
    int64_t end = pos;
    if (eos_ && dur.isNumeric()) end = dur.nanoseconds();
    ranges.push_back({MediaTime::make(0, kTimescale), MediaTime::withNanoseconds(end, kTimescale)});
  }
  setLoadedTimeRanges(std::move(ranges));
}

// ---- Engine ----

class GstMediaEngine : public MediaEngine {
 public:
  explicit GstMediaEngine(GstMediaEngineOptions o) : options_(o) { ensureGstInitialised(); }
  std::shared_ptr<MediaPlayer> makePlayer() override {
    return std::make_shared<GstMediaPlayer>(options_.audioOutput);
  }
  std::shared_ptr<MediaItem> makeItem(std::shared_ptr<MediaAsset> asset) override {
    return std::make_shared<GstMediaItem>(std::move(asset));
  }

 private:
  GstMediaEngineOptions options_;
};

}  // namespace

std::shared_ptr<MediaEngine> makeGstMediaEngine(GstMediaEngineOptions options) {
  return std::make_shared<GstMediaEngine>(options);
}

std::optional<double> gstPipelineVolume(const MediaPlayer& player) {
  const auto* p = dynamic_cast<const GstMediaPlayer*>(&player);
  return p ? p->pipelineVolume() : std::nullopt;
}

}  // namespace platform
