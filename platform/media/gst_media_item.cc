#include "platform/media/gst_media_item.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/engine/main_loop.h"
#include "platform/media/gst_audio_output.h"
#include "platform/media/gst_error_map.h"
#include "platform/media/gst_error_watch.h"
#include "platform/media/gst_media_player.h"
#include "platform/media/gst_threads.h"
#include "platform/media/url_source.h"

namespace platform::media_detail {
namespace {

constexpr int32_t kTimescale = 1000;
// The application message that a seek posts on the bus just before it is sent.
constexpr char kSeekMark[] = "vn-seek-mark";
// An end of stream this far before a known duration is no end but a failure.
constexpr int64_t kEarlyEndNs = 500'000'000;
// The pictures the video sink takes; the frame store converts them to RGBA when asked.
constexpr char kVideoCaps[] =
    "video/x-raw, format=(string){ RGBA, BGRx, BGRA, RGBx, I420, YV12, NV12 }";

std::string toUri(const std::string& url) {
  if (!url.empty() && url[0] == '/') {
    GCharPtr uri(gst_filename_to_uri(url.c_str(), nullptr));
    return uri ? uri.get() : "";
  }
  return url;
}

}  // namespace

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
  if (!buildPipeline(uri, audio)) return;
  playedEnd_->store(-1);
  watchPlayedEnd();
  watchBus();
  // The sources start (and wait for their servers' answers) on a thread of the start's own; a
  // failure is an error message on the bus, handled there.
  starting_ = true;
  const uint64_t serial = ++startSerial_;
  std::weak_ptr<MediaItem> weak = weak_from_this();
  start_ = startPipelineAsync(pipeline_.get(), [weak, serial](GstStateChangeReturn) {
    if (auto self = weak.lock()) static_cast<GstMediaItem*>(self.get())->onStarted(serial);
  });
}

void GstMediaItem::onStarted(uint64_t serial) {
  if (serial != startSerial_ || !pipeline_ || !starting_) return;
  auto self = shared_from_this();
  starting_ = false;
  start_.reset();
  // What waited for the start: the preroll's handling (with the seek or rate asked meanwhile),
  // or the state the player wants.
  if (asyncDoneWhileStarting_) {
    asyncDoneWhileStarting_ = false;
    onAsyncDone();
  } else {
    applyState();
  }
}

bool GstMediaItem::buildPipeline(const std::string& uri, AudioOutput audio) {
  auto pipeline = adoptFloating(gst_element_factory_make("playbin", nullptr));
  auto vsink = adoptFloating(gst_element_factory_make("appsink", nullptr));
  auto asink = adoptFloating(makeAudioSink(audio));
  if (!pipeline || !vsink || !asink) {
    fail(makeMediaError(kMediaErrorUnsupportedMedia,
                        "A GStreamer element of the media engine is not installed"));
    return false;
  }
  pipeline_ = std::move(pipeline);
  trackPipeline(pipeline_.get());
  followUrlSources(pipeline_.get());
  watchPipelineErrors(pipeline_.get());

  GstMiniPtr<GstCaps> caps(gst_caps_from_string(kVideoCaps));
  g_object_set(vsink.get(), "caps", caps.get(), "sync", TRUE, "max-buffers", 1u, "drop", TRUE,
               "enable-last-sample", FALSE, "qos", TRUE, nullptr);
  FrameStore::attach(vsink.get(), frames_);

  // video | audio | soft-volume | buffering (download buffering off: the loopback server and
  // HLS demuxers buffer by themselves).
  const guint flags = 0x1 | 0x2 | 0x10;
  g_object_set(pipeline_.get(), "uri", uri.c_str(), "video-sink", vsink.get(), "audio-sink",
               asink.get(), "flags", flags, "volume", double(volume_), nullptr);
  if (!isFile_) addSubtitleOverlay();
  std::weak_ptr<MediaItem> weak = weak_from_this();
  tracks_ = GstTracks::attach(pipeline_.get(), asink.get(), entryPlaylist_, [weak] {
    if (auto self = weak.lock()) static_cast<GstMediaItem*>(self.get())->publishTracks();
  });

  const HttpHeaders headers = asset()->httpHeaderFields();
  if (!headers.empty()) {
    GstStructurePtr extra(gst_structure_new_empty("extra-headers"));
    for (auto& [name, value] : headers) {
      gst_structure_set(extra.get(), name.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
    }
    g_signal_connect_data(
        pipeline_.get(), "source-setup", G_CALLBACK(sourceSetup), extra.release(),
        [](gpointer d, GClosure*) { gst_structure_free(static_cast<GstStructure*>(d)); },
        GConnectFlags(0));
  }
  return true;
}

namespace {

// A sink pad's probe: the stream time at which each buffer ends raises the played end; a flush
// starts it again.
GstPadProbeReturn onSinkData(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& end = **static_cast<std::shared_ptr<std::atomic<int64_t>>*>(data);
  if (info->type & GST_PAD_PROBE_TYPE_EVENT_FLUSH) {
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP) end.store(-1);
    return GST_PAD_PROBE_OK;
  }
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  GstEvent* ev = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (!ev) return GST_PAD_PROBE_OK;
  const GstSegment* segment = nullptr;
  gst_event_parse_segment(ev, &segment);
  GstClockTime at = GST_BUFFER_PTS(buffer);
  if (GST_BUFFER_DURATION_IS_VALID(buffer)) at += GST_BUFFER_DURATION(buffer);
  const GstClockTime stream = segment && segment->format == GST_FORMAT_TIME
                                  ? gst_segment_to_stream_time(segment, GST_FORMAT_TIME, at)
                                  : GST_CLOCK_TIME_NONE;
  gst_event_unref(ev);
  if (stream == GST_CLOCK_TIME_NONE) return GST_PAD_PROBE_OK;
  int64_t seen = end.load();
  while (int64_t(stream) > seen && !end.compare_exchange_weak(seen, int64_t(stream))) {
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

bool GstMediaItem::isAdaptiveDemuxer(GstObject* object) {
  if (!object || !GST_IS_ELEMENT(object)) return false;
  GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(object));
  const char* klass =
      factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
  return klass && std::strstr(klass, "Demuxer/Adaptive");
}

void GstMediaItem::watchPlayedEnd() {
  for (const char* property : {"video-sink", "audio-sink"}) {
    GstElement* sink = nullptr;
    g_object_get(pipeline_.get(), property, &sink, nullptr);
    if (!sink) continue;
    if (GstPad* pad = gst_element_get_static_pad(sink, "sink")) {
      gst_pad_add_probe(
          pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
          onSinkData, new std::shared_ptr<std::atomic<int64_t>>(playedEnd_),
          [](gpointer d) { delete static_cast<std::shared_ptr<std::atomic<int64_t>>*>(d); });
      gst_object_unref(pad);
    }
    gst_object_unref(sink);
  }
}

void GstMediaItem::watchBus() {
  GstObjectPtr<GstBus> bus(gst_element_get_bus(pipeline_.get()));
  busSource_.reset(gst_bus_create_watch(bus.get()));
  // Held weakly: the item owns busSource_, so a strong reference here would be a cycle that keeps
  // the item alive until stop().
  auto* weak = new std::weak_ptr<MediaItem>(weak_from_this());
  // A bus source calls a GstBusFunc; GLib's generic setter takes it as a GSourceFunc.
  g_source_set_callback(busSource_.get(),
                        reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(busCallback)),
                        weak, [](gpointer d) { delete static_cast<std::weak_ptr<MediaItem>*>(d); });
  g_source_attach(busSource_.get(), g_main_context_default());
}

void GstMediaItem::addSubtitleOverlay() {
  auto track = std::make_shared<SubtitleTrack>();
  GstElement* overlay = makeSubtitleOverlay(track);
  if (!overlay) return;  // no textoverlay: pictures without subtitles
  g_object_set(pipeline_.get(), "video-filter", overlay, nullptr);
  subtitles_ = std::move(track);
  std::weak_ptr<MediaItem> weak = weak_from_this();
  entryPlaylist_ = std::make_shared<PlaylistCapture>([weak] {
    runOnMain([weak] {
      if (auto self = weak.lock()) static_cast<GstMediaItem*>(self.get())->startSubtitles();
    });
  });
  captureEntryPlaylist(pipeline_.get(), entryPlaylist_);
}

void GstMediaItem::startSubtitles() {
  if (!subtitles_ || subtitleLoader_ || !entryPlaylist_) return;
  const auto master = entryPlaylist_->text();
  if (!master) return;
  subtitleLoader_ = std::make_unique<SubtitleLoader>(*master, asset()->url(),
                                                     asset()->httpHeaderFields(), subtitles_);
}

void GstMediaItem::endSubtitles() {
  subtitleLoader_.reset();
  entryPlaylist_.reset();
  subtitles_.reset();
}

void GstMediaItem::releasePipeline() {
  busSource_.reset();
  tracks_.reset();
  endSubtitlesSwitch("The item stopped before the subtitles switch was done");
  // Stopped on a thread of its own (after the start, if that is still under way): the state
  // change may wait for streaming threads.
  if (pipeline_) stopPipelineAsync(pipeline_.release(), start_);
  start_.reset();
  starting_ = false;
  asyncDoneWhileStarting_ = false;
}

void GstMediaItem::stop() {
  endSubtitles();
  releasePipeline();
  frames_.reset();
  owner_.reset();
  prerolled_ = false;
}

void GstMediaItem::setVolume(float v) {
  volume_ = v;
  if (pipeline_) g_object_set(pipeline_.get(), "volume", double(v), nullptr);
}

std::optional<double> GstMediaItem::pipelineVolume() const {
  if (!pipeline_) return std::nullopt;
  double v = 0;
  g_object_get(pipeline_.get(), "volume", &v, nullptr);
  return v;
}

void GstMediaItem::sourceSetup(GstElement*, GstElement* source, gpointer data) {
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(source), "extra-headers")) {
    g_object_set(source, "extra-headers", static_cast<GstStructure*>(data), nullptr);
  }
}

gboolean GstMediaItem::busCallback(GstBus*, GstMessage* msg, gpointer data) {
  // lock() holds the item for the whole call, since the player's reaction may drop the last other
  // reference. Once the item is gone, the watch takes itself off the context.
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
    if (pipeline_ && !starting_) gst_element_set_state(pipeline_.get(), GST_STATE_PAUSED);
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
      if (st && gst_structure_has_name(st, kUnforwardedErrorMessage)) {
        onUnforwardedError(msg);
        break;
      }
      // Only the mark of the newest seek that was sent counts. With marks 7 and 9 queued and
      // lastSeekSeqnum_ at 9, mark 7 is passed over, so the async-done of the older seek does not
      // end the newer one.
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
      // The elements inside post their own state changes too; only the pipeline's tell whether the
      // whole plays.
      if (GST_MESSAGE_SRC(msg) != GST_OBJECT(pipeline_.get())) break;
      GstState oldState, newState, pending;
      gst_message_parse_state_changed(msg, &oldState, &newState, &pending);
      if (auto p = owner()) p->setPlayingState(newState == GST_STATE_PLAYING);
      break;
    }
    case GST_MESSAGE_BUFFERING:
      onBuffering(msg);
      break;
    case GST_MESSAGE_WARNING: {
      GError* err = nullptr;
      gst_message_parse_warning(msg, &err, nullptr);
      const GErrorPtr warning(err);
      if (warning && warning->message) lastWarning_ = warning->message;
      break;
    }
    case GST_MESSAGE_EOS:
      onEndOfStream();
      break;
    case GST_MESSAGE_DURATION_CHANGED: {
      if (!prerolled_) break;
      gint64 d = -1;
      if (gst_element_query_duration(pipeline_.get(), GST_FORMAT_TIME, &d) && d > 0) {
        setDuration(MediaTime::withNanoseconds(d, kTimescale));
      }
      break;
    }
    default:
      break;
  }
}

void GstMediaItem::onBuffering(GstMessage* msg) {
  gint percent = 100;
  gst_message_parse_buffering(msg, &percent);
  const bool wasBuffering = buffering_;
  buffering_ = percent < 100 || liveWaiting_;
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
}

bool GstMediaItem::isLive() {
  if (isFile_ || !pipeline_ || duration().isNumeric()) return false;
  GstIteratorPtr it(gst_bin_iterate_recurse(GST_BIN(pipeline_.get())));
  GValue v = G_VALUE_INIT;
  bool adaptive = false;
  while (!adaptive && gst_iterator_next(it.get(), &v) == GST_ITERATOR_OK) {
    adaptive = isAdaptiveDemuxer(GST_OBJECT(g_value_get_object(&v)));
    g_value_reset(&v);
  }
  g_value_unset(&v);
  return adaptive;
}

void GstMediaItem::waitForLiveSegments() {
  const int64_t played = playedEnd_->load();
  if (!liveWaiting_) liveEdgeNs_ = std::max<int64_t>(0, played >= 0 ? played : lastPositionNs_);
  liveWaiting_ = true;
  lastPositionNs_ = liveEdgeNs_;
  if (!buffering_) {
    buffering_ = true;
    setPlaybackLikelyToKeepUp(false);
    setPlaybackBufferEmpty(true);
    applyState();
    if (auto p = owner()) p->itemStateChanged();
  }
  std::weak_ptr<MediaItem> weak = weak_from_this();
  runOnMainAfter(std::chrono::seconds(1), [weak] {
    if (auto self = weak.lock()) static_cast<GstMediaItem*>(self.get())->retryLive();
  });
}

void GstMediaItem::checkLiveStall() {
  if (!pipeline_ || !prerolled_ || failed_ || isFile_ || duration().isNumeric() || seekId_ != 0) {
    return;
  }
  const int64_t now = position().nanoseconds();
  const auto wall = std::chrono::steady_clock::now();
  if (now != stallCheckNs_) {
    stallCheckNs_ = now;
    stallSince_ = wall;
    if (liveStalled_) {
      liveStalled_ = false;
      setPlaybackBufferEmpty(false);
      setPlaybackLikelyToKeepUp(true);
    }
    return;
  }
  if (!liveStalled_ && wall - stallSince_ >= std::chrono::milliseconds(400)) {
    liveStalled_ = true;
    setPlaybackLikelyToKeepUp(false);
    setPlaybackBufferEmpty(true);
  }
}

void GstMediaItem::retryLive() {
  if (!pipeline_ || failed_ || !liveWaiting_ || seekId_ != 0) return;
  sendSeek(liveEdgeNs_, targetRate_ > 0 ? targetRate_ : appliedRate_, false);
}

void GstMediaItem::onEndOfStream() {
  if (isLive()) {
    waitForLiveSegments();
    return;
  }
  // Demuxers end a remote stream whose segments stop coming (the server or the relay's origin
  // is down), and a file whose data stops before its stated duration (cut short), as if it had
  // played to the end: an end well before a known duration is a failure, of the network for a
  // remote item and of decoding for a local file, and playback stays where it stopped.
  const int64_t played = playedEnd_->load();
  const int64_t reached = played >= 0 ? played : lastPositionNs_;
  if (const MediaTime d = duration();
      d.isNumeric() && d.nanoseconds() > 0 && d.nanoseconds() - reached > kEarlyEndNs) {
    lastPositionNs_ = std::max<int64_t>(0, reached);
    const std::string at = std::to_string(reached / 1'000'000) + " ms";
    const std::string of = std::to_string(d.nanoseconds() / 1'000'000) + " ms";
    if (isFile_) {
      fail(makeMediaError(kMediaErrorDecodeFailed,
                          "The file's data ends at " + at + ", before its stated length of " + of));
    } else {
      fail(makeMediaError(kMediaErrorNetwork, lastWarning_.empty() ? "The stream ended at " + at +
                                                                         ", before its end at " + of
                                                                   : lastWarning_));
    }
    return;
  }
  eos_ = true;
  if (tracks_) tracks_->endSwitch("", true);  // nothing more plays: the choice stands
  refreshLoadedRanges();
  if (auto p = owner()) p->itemReachedEnd();
}

void GstMediaItem::onError(GstMessage* msg) {
  GError* err = nullptr;
  gst_message_parse_error(msg, &err, nullptr);
  const GErrorPtr error(err);
  MediaError e = mapError(error.get(), !isFile_, isSourceElement(GST_MESSAGE_SRC(msg)));
  // An adaptive demuxer keeps its fragments' download errors to itself and gives up on a remote
  // stream whose fragments stop coming (an outage of a live stream) with a flow error of its own.
  if (!isFile_ && e.code == kMediaErrorUnknown && error && error->domain == GST_STREAM_ERROR &&
      error->code == GST_STREAM_ERROR_FAILED && isAdaptiveDemuxer(GST_MESSAGE_SRC(msg))) {
    e = makeMediaError(kMediaErrorNetwork, "The stream's segments stopped coming (" +
                                               std::string(error->message ? error->message : "") +
                                               ")");
  }
  // A failed pipeline plays no more; the item keeps its properties.
  lastPositionNs_ = position().nanoseconds();
  releasePipeline();
  prerolled_ = false;
  if (auto p = owner()) p->setPlayingState(false);
  fail(e);
}

void GstMediaItem::onUnforwardedError(GstMessage* msg) {
  if (!pipeline_ || failed_) return;
  switch (unforwardedErrorVerdict(pipeline_.get(), msg)) {
    case UnforwardedError::counts:
      onError(unforwardedErrorOriginal(msg));
      break;
    case UnforwardedError::pending: {
      // The element is between states: look again once it has settled.
      std::weak_ptr<MediaItem> weak = weak_from_this();
      // The retry needs its own reference to the message, as the bus lets go of its own after the
      // handler returns. The item is held weakly, so waiting does not prolong its life.
      auto again = std::make_shared<GstMiniPtr<GstMessage>>(gst_message_ref(msg));
      runOnMainAfter(std::chrono::milliseconds(10), [weak, again] {
        if (auto self = weak.lock()) {
          static_cast<GstMediaItem*>(self.get())->onUnforwardedError(again->get());
        }
      });
      break;
    }
    case UnforwardedError::ignored:
      break;
  }
}

void GstMediaItem::onAsyncDone() {
  if (!pipeline_) return;
  // The state lock is the start's until it returns: anything sent to the pipeline now (a seek,
  // a state) would wait for it on the main thread.
  if (starting_) {
    asyncDoneWhileStarting_ = true;
    return;
  }
  if (!prerolled_) {
    prerolled_ = true;
    gint64 d = -1;
    MediaTime duration = MediaTime::indefinite();
    if (gst_element_query_duration(pipeline_.get(), GST_FORMAT_TIME, &d) && d > 0) {
      duration = MediaTime::withNanoseconds(d, kTimescale);
    }
    std::vector<MediaTimeRange> ranges;
    if (isFile_ && duration.isNumeric()) {
      ranges.push_back({MediaTime::make(0, kTimescale), duration});
    }
    publishTracks();
    markReadyToPlay(duration, ranges);
    startSubtitles();
    setPlaybackBufferEmpty(false);
    if (!buffering_) setPlaybackLikelyToKeepUp(true);
    refreshLoadedRanges();
    if (seekQueued_) {
      seekQueued_ = false;
      if (!sendSeek(seekTargetNs_, targetRate_ > 0 ? targetRate_ : appliedRate_, true)) {
        endSeekLater(seekId_);
      }
    } else if (targetRate_ > 0 && targetRate_ != appliedRate_) {
      changeRate(targetRate_);
    }
    applyState();
    if (auto p = owner()) p->itemPrerolledFirstTime();
    return;
  }
  // New segments of a live stream that waited at its edge have reached the sinks: it plays on.
  if (liveWaiting_ && playedEnd_->load() > liveEdgeNs_) {
    liveWaiting_ = false;
    buffering_ = false;
    setPlaybackBufferEmpty(false);
    setPlaybackLikelyToKeepUp(true);
    if (auto p = owner()) p->itemStateChanged();
  }
  // A live stream's seeks play at its own rate: the rate asked goes back on in place.
  if (ratesInPlace() && targetRate_ > 0 && targetRate_ != appliedRate_) changeRate(targetRate_);
  // A seek ends with the first async-done after its mark: one queued before the seek was sent
  // (an earlier preroll) says nothing about it.
  if (seekId_ != 0 && seekMarkSeen_) {
    seekMarkSeen_ = false;
    const uint64_t id = seekId_;
    seekId_ = 0;
    gint64 pos = -1;
    if (gst_element_query_position(pipeline_.get(), GST_FORMAT_TIME, &pos) && pos >= 0) {
      lastPositionNs_ = pos;
    }
    applyState();
    if (auto p = owner()) p->itemSeekEnded(id, true);
  } else {
    applyState();
  }
}

void GstMediaItem::applyState() {
  if (!pipeline_ || !prerolled_ || starting_) return;
  const bool play = targetRate_ > 0 && !buffering_ && !eos_;
  const GstState target = play ? GST_STATE_PLAYING : GST_STATE_PAUSED;
  if (play && tracks_) tracks_->applyChoice();
  // Asking a pipeline for the state it is settled in walks every element of it again (about a
  // millisecond for playbin): leave it be.
  GstState current = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
  if (gst_element_get_state(pipeline_.get(), &current, &pending, 0) == GST_STATE_CHANGE_SUCCESS &&
      current == target && pending == GST_STATE_VOID_PENDING) {
    return;
  }
  gst_element_set_state(pipeline_.get(), target);
}

bool GstMediaItem::sendSeek(int64_t positionNs, float rate, bool move) {
  if (!pipeline_ || starting_) return false;
  if (positionNs < 0) positionNs = 0;
  // A live stream's demuxer takes an instant change of rate relative to the rate of its latest
  // seek: its seeks keep the stream's own rate, and the rate asked is put back in place once the
  // seek has landed (onAsyncDone).
  if (ratesInPlace()) rate = 1;
  // A pipeline that says it cannot seek (a remote file whose server ignores Range, read front to
  // back) would take a seek elsewhere and never end it: refused, playback goes on from where it
  // is. A change of rate where playback is is sent all the same.
  GstMiniPtr<GstQuery> seeking(gst_query_new_seeking(GST_FORMAT_TIME));
  if (move && gst_element_query(pipeline_.get(), seeking.get())) {
    gboolean seekable = TRUE;
    gst_query_parse_seeking(seeking.get(), nullptr, &seekable, nullptr, nullptr);
    if (!seekable) return false;
  }
  GstEvent* ev = gst_event_new_seek(
      rate, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
      GST_SEEK_TYPE_SET, positionNs, GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE);
  const uint32_t seqnum = gst_event_get_seqnum(ev);
  // The bus keeps its order: the mark goes ahead of every message this seek causes, and after
  // every message queued before it.
  GstObjectPtr<GstBus> bus(gst_element_get_bus(pipeline_.get()));
  gst_bus_post(bus.get(),
               gst_message_new_application(
                   GST_OBJECT(pipeline_.get()),
                   gst_structure_new(kSeekMark, "seqnum", G_TYPE_UINT, seqnum, nullptr)));
  if (!gst_element_send_event(pipeline_.get(), ev)) return false;
  lastSeekSeqnum_ = seqnum;
  seekMarkSeen_ = false;
  appliedRate_ = rate;
  eos_ = false;
  lastPositionNs_ = positionNs;
  positionFloorNs_ = positionNs;
  return true;
}

void GstMediaItem::changeRate(float rate) {
  if (!pipeline_ || starting_) return;
  // A live stream changes its rate in place: its window may be too short for the demuxer to
  // seek in (three segments), and an instant change needs no seek. The demuxer answers it with
  // an instant-rate-change event that the sinks apply from where playback is.
  if (ratesInPlace()) {
    GstEvent* ev = gst_event_new_seek(rate, GST_FORMAT_TIME, GST_SEEK_FLAG_INSTANT_RATE_CHANGE,
                                      GST_SEEK_TYPE_NONE, -1, GST_SEEK_TYPE_NONE, -1);
    if (gst_element_send_event(pipeline_.get(), ev)) {
      appliedRate_ = rate;
      return;
    }
  }
  // Otherwise a change of rate is a seek to where playback is now, at the new rate.
  sendSeek(eos_ ? lastPositionNs_ : position().nanoseconds(), rate, false);
}

// Hands the report to runOnMain instead of calling the player from inside seek() or fail(). The
// player is captured now, as stop() may clear owner_ before the report runs; a newer seek's id is
// left alone.
void GstMediaItem::endSeekLater(uint64_t seekId) {
  if (seekId_ == seekId) seekId_ = 0;
  std::weak_ptr<GstMediaPlayer> weak = owner_;
  runOnMain([weak, seekId] {
    if (auto p = weak.lock()) p->itemSeekEnded(seekId, false);
  });
}

void GstMediaItem::setTargetRate(float rate) {
  targetRate_ = rate > 0 ? rate : 0;
  if (!pipeline_ || !prerolled_) return;
  if (targetRate_ > 0 && targetRate_ != appliedRate_) changeRate(targetRate_);
  applyState();
}

void GstMediaItem::seek(MediaTime target, uint64_t seekId) {
  seekId_ = seekId;
  if (liveWaiting_) {  // the seek says where to play from now
    liveWaiting_ = false;
    buffering_ = false;
    setPlaybackBufferEmpty(false);
    setPlaybackLikelyToKeepUp(true);
  }
  seekTargetNs_ = std::max<int64_t>(0, reachableTime(target).nanoseconds());
  if (!pipeline_ || failed_) {
    endSeekLater(seekId);  // a failed item has nothing to seek
    return;
  }
  if (!prerolled_) {
    seekQueued_ = true;
    return;
  }
  if (!sendSeek(seekTargetNs_, targetRate_ > 0 ? targetRate_ : appliedRate_, true)) {
    endSeekLater(seekId);
  }
}

MediaTime GstMediaItem::reachableTime(MediaTime time) const {
  if (isFile_ || !pipeline_ || !prerolled_ || duration().isNumeric() || !time.isNumeric()) {
    return time;
  }
  GstMiniPtr<GstQuery> seeking(gst_query_new_seeking(GST_FORMAT_TIME));
  if (!gst_element_query(pipeline_.get(), seeking.get())) return time;
  gboolean seekable = FALSE;
  gint64 start = -1, end = -1;
  gst_query_parse_seeking(seeking.get(), nullptr, &seekable, &start, &end);
  // A live stream that cannot seek at all (a window too short) stays where it plays.
  if (!seekable) return position();
  if (start < 0 || end <= start) return time;
  return MediaTime::withNanoseconds(std::clamp<int64_t>(time.nanoseconds(), start, end),
                                    kTimescale);
}

MediaTime GstMediaItem::position() const {
  int64_t ns = lastPositionNs_;
  gint64 pos = -1;
  if (pipeline_.get() && prerolled_ && seekId_ == 0 && !failed_ &&
      gst_element_query_position(pipeline_.get(), GST_FORMAT_TIME, &pos) && pos >= 0) {
    // No further than the data that has reached the sinks: a demuxer whose data stops short (a
    // cut file) moves the sinks on to its stated end with a gap, before the end of the stream
    // reaches the main thread and is judged there.
    if (const int64_t played = playedEnd_->load(); played >= 0 && pos > played) pos = played;
    // An exact seek lands on its target: a demuxer that starts from the picture before it
    // reports that picture's time until the decoder has caught up, which would step back.
    ns = std::max<int64_t>(pos, positionFloorNs_);
    const_cast<GstMediaItem*>(this)->lastPositionNs_ = ns;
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
  GstMiniPtr<GstQuery> query(gst_query_new_buffering(GST_FORMAT_TIME));
  GstQuery* q = query.get();
  if (gst_element_query(pipeline_.get(), q)) {
    GstFormat fmt;
    gint64 start = -1, stop = -1, total = -1;
    gst_query_parse_buffering_range(q, &fmt, &start, &stop, &total);
    const double durNs = dur.isNumeric() ? double(dur.nanoseconds()) : 0.0;
    // Gives nanoseconds, or -1 for what cannot be put in time: a negative value, one in bytes, or
    // a share of an unknown duration. GStreamer's percent scale runs to 1,000,000, so with 5 s,
    // 500,000 becomes 2.5 s.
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
  if (ranges.empty()) {
    // No element measures its buffer in time: what has been played (and prerolled) is loaded.
    const int64_t pos = std::max<int64_t>(0, position().nanoseconds());
    int64_t end = pos;
    // After the end everything up to the duration counts, as the last position may fall a little
    // short of it.
    if (eos_ && dur.isNumeric()) end = dur.nanoseconds();
    ranges.push_back({MediaTime::make(0, kTimescale), MediaTime::withNanoseconds(end, kTimescale)});
  }
  setLoadedTimeRanges(std::move(ranges));
}

void GstMediaItem::publishTracks() {
  if (tracks_) setTracks(tracks_->list());
}

void GstMediaItem::refreshWhereItIs() {
  if (!pipeline_ || !prerolled_ || failed_ || eos_ || seekId_ != 0 || targetRate_ > 0) return;
  sendSeek(position().nanoseconds(), appliedRate_, false);
}

void GstMediaItem::selectAudioTrack(int trackId, TrackSwitchDone done) {
  if (!tracks_ || failed_) {
    runOnMain([done = std::move(done)] {
      done(makeMediaError(kMediaErrorUnknown, "The item does not play"));
    });
    return;
  }
  tracks_->selectAudio(trackId, std::move(done), prerolled_ && targetRate_ > 0 && !eos_);
}

void GstMediaItem::selectSubtitlesTrack(std::optional<int> trackId, TrackSwitchDone done) {
  std::optional<std::string> uri;
  if (trackId) uri = tracks_ ? tracks_->subtitlesURI(*trackId) : std::nullopt;
  const auto master = entryPlaylist_ ? entryPlaylist_->text() : std::nullopt;
  if (!trackId && (!tracks_ || !subtitles_)) {  // nothing is shown
    runOnMain([done = std::move(done)] { done(std::nullopt); });
    return;
  }
  if (!tracks_ || !subtitles_ || failed_ || (trackId && (!uri || !master))) {
    runOnMain([done = std::move(done), known = uri.has_value() || !trackId] {
      done(makeMediaError(kMediaErrorUnknown,
                          known ? "The item does not play" : "No subtitles track has this id"));
    });
    return;
  }
  endSubtitlesSwitch("A later subtitles switch came first");
  // The loader of the earlier choice goes first: nothing of it reaches the cues after this.
  subtitleLoader_.reset();
  subtitles_->clear();
  const uint64_t generation = ++subtitlesSwitch_;
  tracks_->setShownSubtitles(trackId);
  if (!trackId) {
    publishTracks();
    refreshWhereItIs();
    runOnMain([done = std::move(done)] { done(std::nullopt); });
    return;
  }
  pendingSubtitles_ = std::move(done);
  std::weak_ptr<MediaItem> weak = weak_from_this();
  subtitleLoader_ = std::make_unique<SubtitleLoader>(
      *master, asset()->url(), asset()->httpHeaderFields(), subtitles_, uri,
      [weak, generation](bool loaded) {
        runOnMain([weak, generation, loaded] {
          auto self = std::static_pointer_cast<GstMediaItem>(weak.lock());
          if (!self || self->subtitlesSwitch_ != generation || !self->pendingSubtitles_) return;
          auto reply = std::move(self->pendingSubtitles_);
          self->pendingSubtitles_ = {};
          if (!loaded) {
            self->subtitleLoader_.reset();
            if (self->tracks_) self->tracks_->setShownSubtitles(std::nullopt);
            self->publishTracks();
            reply(makeMediaError(kMediaErrorNetwork, "The subtitles rendition could not be read"));
            return;
          }
          self->publishTracks();
          self->refreshWhereItIs();
          reply(std::nullopt);
        });
      });
}

void GstMediaItem::endSubtitlesSwitch(const std::string& why) {
  if (!pendingSubtitles_) return;
  runOnMain([reply = std::move(pendingSubtitles_), why] {
    reply(makeMediaError(kMediaErrorUnknown, why));
  });
  pendingSubtitles_ = {};
}

std::optional<double> GstMediaItem::sinkFrequency() const {
  return tracks_ ? tracks_->sinkFrequency() : std::nullopt;
}

}  // namespace platform::media_detail
