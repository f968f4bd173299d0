/*
 * Matches playbin's audio streams to the renditions an HLS master playlist names, chooses among
 * them, and reports when a switch is heard at the sink. Signal handlers and pad probes gather
 * stream ids on streaming threads into Shared, under its mutex; what they find is posted to
 * GstTracks on the main thread, which answers pending switches and runs the changed callback. Each
 * handler owns a reference to Shared, so one that still runs after GstTracks has gone finds live
 * memory. Handlers see just what happens after they are connected, so attach must come before
 * playbin adds its demuxer.
 */
#include "platform/media/gst_tracks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "platform/engine/main_loop.h"
#include "platform/media/gst_holders.h"
#include "platform/media/subtitles.h"

namespace platform::media_detail {
namespace {

// How much of the sink's latest audio the tone is measured over.
constexpr int64_t kToneNs = 200'000'000;

// True when `id` is `prefix` followed by '/' or ':' and at least that one character: "abc/001"
// belongs to "abc", "abc1/001" does not. An empty prefix matches nothing, so an output whose
// stream id is not known yet claims no stream.
bool startsWithStream(const std::string& id, const std::string& prefix) {
  return !prefix.empty() && id.size() > prefix.size() &&
         id.compare(0, prefix.size(), prefix) == 0 &&
         (id[prefix.size()] == '/' || id[prefix.size()] == ':');
}

// The tag list hands over a copy of the string, freed here. No tags, or no such tag, gives an
// empty string.
std::string tagText(const GstTagList* tags, const char* tag) {
  gchar* value = nullptr;
  if (!tags || !gst_tag_list_get_string(tags, tag, &value) || !value) return "";
  std::string out(value);
  g_free(value);
  return out;
}

}  // namespace

// What the streaming threads and the main thread share.
struct GstTracks::Shared {
  // Weak because GstTracks holds Shared: a strong reference back would keep both alive for ever.
  // This and the two fields below are set before any handler is connected, so they are read
  // without the mutex.
  std::weak_ptr<GstTracks> owner;
  std::shared_ptr<PlaylistCapture> master;
  std::vector<std::string> languages = applicationLanguages();

  std::mutex mutex;  // guards what follows
  // Cleared by the destructor; a handler that finds it false drops its work.
  bool alive = true;
  struct DemuxOutput {
    // The number in the pad's name: 2 for "src_2".
    unsigned number = 0;
    std::string streamId;
  };
  std::map<GstPad*, DemuxOutput> demuxOutputs;  // identity only: the pads are not held
  struct Audio {
    std::string key;  // the rendition ("r" + index) or, for a stream of no rendition, its id
    std::string streamId;
    // The stream's index in playbin when the list was built; it differs from the track id, which
    // is the position in `audio`.
    int playbinIndex = 0;
    std::string language, name;
  };
  std::vector<Audio> audio;           // in the order of the track ids
  std::optional<std::string> wanted;  // the key the application chose; none: the default
  int selectedIndex = -1;             // the selector's active stream, as set here
  std::string playing;                // the stream whose start the sink received last
  // Tone: the duration (ns) and zero crossings of the latest buffers, newest last.
  bool metering = false;
  std::deque<std::pair<int64_t, int64_t>> tone;
  int64_t toneNs = 0;
  float lastSample = 0;

  // Runs `what` on the main thread if GstTracks still lives then; the lock on the weak reference
  // keeps it alive for the length of the call.
  void post(void (GstTracks::*what)(const std::string&), std::string arg) {
    runOnMain([weak = owner, what, arg = std::move(arg)] {
      if (auto self = weak.lock()) ((*self).*what)(arg);
    });
  }

  // playbin's audio streams changed (a streaming thread): the list again, the selector set.
  void audioChanged(GstElement* playbin) {
    struct Stream {
      std::string id, language, title;
    };
    std::vector<Stream> streams;
    gint n = 0;
    g_object_get(playbin, "n-audio", &n, nullptr);
    for (gint i = 0; i < n; ++i) {
      Stream s;
      GstPad* pad = nullptr;
      g_signal_emit_by_name(playbin, "get-audio-pad", i, &pad);
      if (pad) {
        // The signal returns the pad with a reference, which the holder gives back; the peer is
        // held in the same way.
        GstObjectPtr<GstPad> held(pad);
        GstObjectPtr<GstPad> peer(gst_pad_get_peer(pad));
        // The linked peer's stream id is preferred; an unlinked pad is asked for its own. With no
        // id at all the stream stays listed, but matches no demuxer output.
        gchar* id = gst_pad_get_stream_id(peer ? peer.get() : pad);
        if (id) s.id = id;
        g_free(id);
      }
      GstTagList* tags = nullptr;
      g_signal_emit_by_name(playbin, "get-audio-tags", i, &tags);
      s.language = tagText(tags, GST_TAG_LANGUAGE_CODE);
      s.title = tagText(tags, GST_TAG_TITLE);
      if (tags) gst_tag_list_unref(tags);
      streams.push_back(std::move(s));
    }
    std::vector<HlsRendition> renditions;
    if (master) {
      // Read before the mutex is taken, so the capture's own lock is not taken inside this one.
      // Until the playlist is whole there are no renditions, and each stream is listed by itself.
      if (auto text = master->text()) renditions = readMasterTracks(*text).audio;
    }
    int target = -1;
    {
      std::lock_guard lock(mutex);
      if (!alive) return;
      // The demuxer's outputs in the order it made them: the variant, then the renditions.
      std::vector<DemuxOutput> outputs;
      // The map is ordered by pad address, which says nothing of the order of creation, hence the
      // sort by number.
      for (const auto& [pad, output] : demuxOutputs) outputs.push_back(output);
      std::sort(outputs.begin(), outputs.end(),
                [](const DemuxOutput& a, const DemuxOutput& b) { return a.number < b.number; });
      // Renditions with a URI have outputs of their own; the first one without a URI is taken to
      // be the audio inside the variant. Example: renditions A (no URI), B and C give inVariant 0
      // and withUri {1, 2}; outputs src_0, src_1 and src_2 then stand for A, B and C.
      std::vector<int> withUri;  // rendition indexes in the order of their outputs
      std::optional<int> inVariant;
      for (size_t r = 0; r < renditions.size(); ++r) {
        if (renditions[r].uri.empty()) {
          if (!inVariant) inVariant = int(r);
        } else {
          withUri.push_back(int(r));
        }
      }
      std::vector<int> renditionOf(streams.size(), -1);
      for (size_t i = 0; i < streams.size() && !renditions.empty(); ++i) {
        // Rank is the position after sorting, not the pad's number, so outputs src_4 and src_5
        // alone rank 0 and 1. The first output the stream's id begins with decides, even if it
        // leads to no rendition.
        for (size_t rank = 0; rank < outputs.size(); ++rank) {
          if (!startsWithStream(streams[i].id, outputs[rank].streamId)) continue;
          if (rank == 0) {
            renditionOf[i] = inVariant.value_or(-1);
          } else if (rank - 1 < withUri.size()) {
            renditionOf[i] = withUri[rank - 1];
          }
          break;
        }
      }
      std::vector<Audio> list;
      // Listed in the master's order, whatever order playbin found the streams in. One stream
      // stands for each rendition; a second stream of the same rendition is left out here and in
      // the loop below.
      for (size_t r = 0; r < renditions.size(); ++r) {
        for (size_t i = 0; i < streams.size(); ++i) {
          if (renditionOf[i] != int(r)) continue;
          list.push_back({"r" + std::to_string(r), streams[i].id, int(i), renditions[r].language,
                          renditions[r].name});
          break;
        }
      }
      // Streams of no rendition follow, named by their own tags. Their keys begin with "s" and
      // rendition keys with "r", so the two kinds cannot be equal.
      for (size_t i = 0; i < streams.size(); ++i) {
        if (renditionOf[i] >= 0) continue;
        list.push_back(
            {"s" + streams[i].id, streams[i].id, int(i), streams[i].language, streams[i].title});
      }
      // The application's choice wins while its stream is in the list. `wanted` is not cleared
      // when the stream is missing, so the choice holds again once a later list has it. Otherwise
      // the rendition picked for the languages is taken, or the first entry if that one has no
      // stream.
      const Audio* chosen = nullptr;
      for (const Audio& a : list) {
        if (wanted && a.key == *wanted) chosen = &a;
      }
      if (!chosen && !list.empty()) {
        chosen = &list.front();
        if (auto d = defaultAudioRendition(renditions, languages)) {
          for (const Audio& a : list) {
            if (a.key == "r" + std::to_string(*d)) chosen = &a;
          }
        }
      }
      // Read before the move below, since `chosen` points into `list`.
      target = chosen ? chosen->playbinIndex : -1;
      audio = std::move(list);
      selectedIndex = target;
    }
    // Done after the mutex is released: the sink's probe takes the same mutex, which is not
    // recursive, and a change of stream can set events going. An index already current is not set
    // again.
    if (target >= 0) {
      gint current = -1;
      g_object_get(playbin, "current-audio", &current, nullptr);
      if (current != target) g_object_set(playbin, "current-audio", target, nullptr);
    }
    // An empty id completes no switch; it just makes the main thread run the changed callback for
    // the new list.
    post(&GstTracks::onPlayingStream, "");
  }

  // A stream start reaching the sink is the sign that a new stream is being played, rather than
  // merely selected, so this is what completes a pending switch.
  void sinkEvent(GstEvent* event) {
    if (GST_EVENT_TYPE(event) != GST_EVENT_STREAM_START) return;
    const gchar* id = nullptr;
    gst_event_parse_stream_start(event, &id);
    {
      std::lock_guard lock(mutex);
      if (!alive) return;
      playing = id ? id : "";
    }
    post(&GstTracks::onPlayingStream, id ? id : "");
  }

  // Zero crossings of the first channel of one buffer.
  void sinkBuffer(GstPad* pad, GstBuffer* buffer) {
    {
      // Costs each buffer just a lock and a test until sinkFrequency has been called once.
      std::lock_guard lock(mutex);
      if (!metering) return;
    }
    GstObjectPtr<GstPad> held(GST_PAD(gst_object_ref(pad)));
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) return;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    const char* format = s ? gst_structure_get_string(s, "format") : nullptr;
    const char* layout = s ? gst_structure_get_string(s, "layout") : nullptr;
    gint channels = 1;
    if (s) gst_structure_get_int(s, "channels", &channels);
    const bool f32 = format && std::strcmp(format, "F32LE") == 0;
    const bool s16 = format && std::strcmp(format, "S16LE") == 0;
    const bool planar = layout && std::strcmp(layout, "non-interleaved") == 0;
    gst_caps_unref(caps);
    // Other sample formats are not measured. A buffer without a duration is skipped too, as the
    // frequency is crossings divided by time.
    if ((!f32 && !s16) || channels < 1 || !GST_BUFFER_DURATION_IS_VALID(buffer)) return;
    const int64_t ns = int64_t(GST_BUFFER_DURATION(buffer));
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    const size_t width = f32 ? 4 : 2;
    // Samples per channel: 4096 bytes of S16 stereo are 4096 / 2 / 2 = 1024 frames.
    const int64_t frames = int64_t(map.size / width / size_t(channels));
    // Planar audio has the first channel's samples side by side at the start; interleaved audio
    // has the other channels' samples between them.
    const size_t stride = planar ? 1 : size_t(channels);
    std::lock_guard lock(mutex);
    int64_t crossings = 0;
    for (int64_t i = 0; i < frames; ++i) {
      const uint8_t* at = map.data + size_t(i) * stride * width;
      float v = 0;
      if (f32) {
        std::memcpy(&v, at, 4);
      } else {
        int16_t x;
        std::memcpy(&x, at, 2);
        v = float(x);
      }
      // Zero counts as positive, so digital silence adds no crossings of its own. `lastSample`
      // carries over from the buffer before, so that a crossing at the boundary is counted.
      if ((v >= 0) != (lastSample >= 0)) ++crossings;
      lastSample = v;
    }
    gst_buffer_unmap(buffer, &map);
    tone.emplace_back(ns, crossings);
    toneNs += ns;
    // Drops the oldest buffers as long as at least 200 ms stay. With 30 ms buffers the window
    // settles at seven: an eighth makes 240 ms, one is dropped for 210, and dropping another would
    // leave 180.
    while (!tone.empty() && toneNs - tone.front().first >= kToneNs) {
      toneNs -= tone.front().first;
      tone.pop_front();
    }
  }
};

namespace {

using SharedPtr = std::shared_ptr<GstTracks::Shared>;

// A reference on the heap for one handler or probe to own as its user data; GLib or GStreamer
// passes it to release when the handler or probe is removed.
SharedPtr* hold(const SharedPtr& s) {
  return new SharedPtr(s);
}
void release(gpointer d) {
  delete static_cast<SharedPtr*>(d);
}
void releaseClosure(gpointer d, GClosure*) {
  release(d);
}

void onAudioChanged(GstElement* playbin, gpointer data) {
  (*static_cast<SharedPtr*>(data))->audioChanged(playbin);
}

GstPadProbeReturn onSinkData(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& shared = *static_cast<SharedPtr*>(data);
  // The probe is installed for buffers and downstream events alone, so what is not a buffer is an
  // event. Data passes on unchanged.
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    shared->sinkBuffer(pad, GST_PAD_PROBE_INFO_BUFFER(info));
    return GST_PAD_PROBE_OK;
  }
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event) return GST_PAD_PROBE_OK;
  shared->sinkEvent(event);
  return GST_PAD_PROBE_OK;
}

// A demuxer output's stream start: its id, which the streams made from it begin with.
GstPadProbeReturn onDemuxOutput(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_STREAM_START) return GST_PAD_PROBE_OK;
  const gchar* id = nullptr;
  gst_event_parse_stream_start(event, &id);
  auto& shared = *static_cast<SharedPtr*>(data);
  std::lock_guard lock(shared->mutex);
  // Looked up and not inserted, so an event on a pad already removed does not bring its entry
  // back.
  auto it = shared->demuxOutputs.find(pad);
  if (it != shared->demuxOutputs.end() && id) it->second.streamId = id;
  return GST_PAD_PROBE_OK;
}

void onDemuxPadAdded(GstElement*, GstPad* pad, gpointer data) {
  auto& shared = *static_cast<SharedPtr*>(data);
  const char* name = GST_PAD_NAME(pad);
  if (!name || std::strncmp(name, "src_", 4) != 0) return;
  // The stream start may have been stored on the pad before it was added.
  gchar* id = gst_pad_get_stream_id(pad);
  {
    std::lock_guard lock(shared->mutex);
    // Entered before the probe is added, so that the probe finds the entry when a stream start
    // comes.
    shared->demuxOutputs[pad] = {unsigned(std::strtoul(name + 4, nullptr, 10)), id ? id : ""};
  }
  g_free(id);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onDemuxOutput, hold(shared), release);
}

void onDemuxPadRemoved(GstElement*, GstPad* pad, gpointer data) {
  auto& shared = *static_cast<SharedPtr*>(data);
  std::lock_guard lock(shared->mutex);
  // Needed because the pads are not held: a later pad could be given the same address and would be
  // taken for this one.
  shared->demuxOutputs.erase(pad);
}

// Called for elements at any depth inside playbin; just those made by the "hlsdemux" factory are
// followed.
void onElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* f = gst_element_get_factory(element);
  if (!f || std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), "hlsdemux") != 0) {
    return;
  }
  auto& shared = *static_cast<SharedPtr*>(data);
  g_signal_connect_data(element, "pad-added", G_CALLBACK(onDemuxPadAdded), hold(shared),
                        releaseClosure, GConnectFlags(0));
  g_signal_connect_data(element, "pad-removed", G_CALLBACK(onDemuxPadRemoved), hold(shared),
                        releaseClosure, GConnectFlags(0));
}

}  // namespace

std::shared_ptr<GstTracks> GstTracks::attach(GstElement* playbin, GstElement* audioSink,
                                             std::shared_ptr<PlaylistCapture> master,
                                             std::function<void()> changed) {
  std::shared_ptr<GstTracks> self(new GstTracks());
  self->shared_ = std::make_shared<Shared>();
  self->shared_->owner = self;
  // Copied here, before the next line moves `master` away.
  self->shared_->master = master;
  self->master_ = std::move(master);
  self->changed_ = std::move(changed);
  self->playbin_ = playbin;
  g_signal_connect_data(playbin, "audio-changed", G_CALLBACK(onAudioChanged), hold(self->shared_),
                        releaseClosure, GConnectFlags(0));
  g_signal_connect_data(playbin, "deep-element-added", G_CALLBACK(onElementAdded),
                        hold(self->shared_), releaseClosure, GConnectFlags(0));
  // Without a sink no stream start is seen, so `playing` stays empty and no tone is measured.
  if (audioSink) {
    GstObjectPtr<GstPad> pad(gst_element_get_static_pad(audioSink, "sink"));
    if (pad) {
      gst_pad_add_probe(
          pad.get(),
          GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
          onSinkData, hold(self->shared_), release);
    }
  }
  return self;
}

// `alive` goes first, so that no streaming thread rebuilds the list any more; then a switch still
// waiting is answered with an error. Its callback is moved into the posted call and so does not
// need this object.
GstTracks::~GstTracks() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->alive = false;
  }
  endSwitch("The item stopped before the audio switch was done", false);
}

// Audio comes from what the handlers recorded, subtitles from the master playlist read afresh; ids
// are positions in each list. The selected audio is what the sink plays, so during a switch the
// old track stays marked until the new stream's start arrives.
MediaTrackList GstTracks::list() const {
  MediaTrackList out;
  {
    std::lock_guard lock(shared_->mutex);
    // The stream the sink plays; before it has had one, the selector's.
    int playing = -1;
    for (size_t i = 0; i < shared_->audio.size(); ++i) {
      if (shared_->audio[i].streamId == shared_->playing) playing = int(i);
    }
    // With -1 the loop below goes by selectedIndex, which selectAudio has already set to the kept
    // choice while the sink still has the old stream.
    if (keptIndex_ >= 0) playing = -1;  // the choice made while paused
    for (size_t i = 0; i < shared_->audio.size(); ++i) {
      const Shared::Audio& a = shared_->audio[i];
      const bool selected =
          playing >= 0 ? int(i) == playing : a.playbinIndex == shared_->selectedIndex;
      out.audio.push_back({int(i), a.language, a.name, selected});
    }
  }
  if (master_) {
    if (auto text = master_->text()) {
      const HlsMasterTracks tracks = readMasterTracks(*text);
      const auto chosen = chooseSubtitlesRendition(*text);
      for (size_t i = 0; i < tracks.subtitles.size(); ++i) {
        const HlsRendition& r = tracks.subtitles[i];
        // An explicit choice is compared by index; without one, the rendition the loader would
        // pick by default is found by its URI.
        const bool selected =
            shownSubtitles_ ? *shownSubtitles_ == int(i) : chosen && *chosen == r.uri;
        out.subtitles.push_back({int(i), r.language, r.name, selected});
      }
    }
  }
  // A selected subtitles track only once: the first rendition with the chosen URI.
  bool seen = false;
  for (MediaTrack& t : out.subtitles) {
    if (t.selected && seen) t.selected = false;
    seen = seen || t.selected;
  }
  return out;
}

// Records the choice at once, but `done` runs later on the main thread: with an error for an
// unknown id or when a later switch replaces this one, with none once the stream plays. When `now`
// is false the choice is kept for applyChoice and reported as done straight away.
void GstTracks::selectAudio(int id, MediaItem::TrackSwitchDone done, bool now) {
  std::string streamId, playing;
  int index = -1;
  {
    std::lock_guard lock(shared_->mutex);
    if (id < 0 || size_t(id) >= shared_->audio.size()) {
      runOnMain([done = std::move(done)] {
        done(makeMediaError(kMediaErrorUnknown, "No audio track has this id"));
      });
      return;
    }
    const Shared::Audio& a = shared_->audio[size_t(id)];
    streamId = a.streamId;
    playing = shared_->playing;
    index = a.playbinIndex;
    // The key is kept rather than the index, because audioChanged may rebuild the list in another
    // order and must find the same track.
    shared_->wanted = a.key;
    shared_->selectedIndex = index;
  }
  // An earlier switch is answered before its entry is overwritten, or its callback would be lost.
  if (pending_) finishSwitch(makeMediaError(kMediaErrorUnknown, "A later audio switch came first"));
  pending_ = Pending{streamId, std::move(done)};
  keptIndex_ = -1;
  if (playing == streamId) {
    finishSwitch(std::nullopt);  // already playing: done
  } else if (!now) {
    keptIndex_ = index;
    finishSwitch(std::nullopt);
  } else {
    // Nothing is finished here: `pending_` waits for onPlayingStream to bring this stream's id
    // from the sink.
    gint current = -1;
    g_object_get(playbin_, "current-audio", &current, nullptr);
    if (current != index) g_object_set(playbin_, "current-audio", index, nullptr);
  }
  if (changed_) changed_();
}

// Carries out a choice that selectAudio kept; without one it does nothing. The kept index is
// cleared first, so a second call has no effect and list() goes by the sink again.
void GstTracks::applyChoice() {
  if (keptIndex_ < 0) return;
  const int index = keptIndex_;
  keptIndex_ = -1;
  gint current = -1;
  g_object_get(playbin_, "current-audio", &current, nullptr);
  if (current != index) g_object_set(playbin_, "current-audio", index, nullptr);
}

// Answers the pending switch once; later calls find nothing pending and return. The entry is
// cleared before the callback is posted, so the callback may itself start another switch.
void GstTracks::finishSwitch(std::optional<MediaError> error) {
  if (!pending_) return;
  auto done = std::move(pending_->done);
  pending_.reset();
  runOnMain([done = std::move(done), error = std::move(error)] { done(error); });
}

void GstTracks::onPlayingStream(const std::string& streamId) {
  // Stream starts with another id, such as one from the track being left, do not complete the
  // switch.
  if (pending_ && !streamId.empty() && pending_->streamId == streamId) finishSwitch(std::nullopt);
  if (changed_) changed_();
}

void GstTracks::endSwitch(const std::string& why, bool asDone) {
  if (asDone) {
    finishSwitch(std::nullopt);
  } else {
    finishSwitch(makeMediaError(kMediaErrorUnknown, why));
  }
}

// `id` is a position in the same playlist order as list()'s subtitles. None until the master has
// been read whole, or when the id is out of range.
std::optional<std::string> GstTracks::subtitlesURI(int id) const {
  if (!master_) return std::nullopt;
  const auto text = master_->text();
  if (!text) return std::nullopt;
  const HlsMasterTracks tracks = readMasterTracks(*text);
  if (id < 0 || size_t(id) >= tracks.subtitles.size()) return std::nullopt;
  return tracks.subtitles[size_t(id)].uri;
}

void GstTracks::setShownSubtitles(std::optional<int> id) {
  // None returns list() to marking the default rendition.
  shownSubtitles_ = id;
}

// The first call turns metering on, so it has no result yet; one comes once 100 ms of audio has
// been gathered. A wave crosses zero twice a period: 176 crossings in 0.2 s are 176 / 2 / 0.2 =
// 440 Hz.
std::optional<double> GstTracks::sinkFrequency() {
  std::lock_guard lock(shared_->mutex);
  shared_->metering = true;
  if (shared_->toneNs < kToneNs / 2) return std::nullopt;
  int64_t crossings = 0;
  for (const auto& [ns, c] : shared_->tone) crossings += c;
  return double(crossings) / 2.0 / (double(shared_->toneNs) / 1e9);
}

}  // namespace platform::media_detail
