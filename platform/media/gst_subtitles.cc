#include "platform/media/gst_subtitles.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/engine/main_loop.h"
#include "platform/media/gst_holders.h"
#include "platform/net/url/uri_resolver.h"
#include "platform/net/url/url_session.h"

namespace platform::media_detail {
namespace {

// The most bytes taken of a playlist and of one WebVTT segment.
constexpr std::int64_t kPlaylistLimit = 4 << 20;
constexpr std::int64_t kSegmentLimit = 1 << 20;

// What the probe keeps between pictures: the segment of the video input, the text shown.
struct OverlayState {
  std::shared_ptr<SubtitleTrack> track;
  GstElement* overlay = nullptr;  // not held: the probe lives on the overlay's own pad
  GstSegment segment;
  std::string shown;
  // Where the stream's first picture lies on the pipeline's timeline (a demuxer of MPEG-TS counts
  // from the first clock reference, some tenths of a second before it): the first segment's map
  // is taken to name that picture.
  std::optional<double> firstPicture;
};

GstPadProbeReturn onVideoInput(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* state = static_cast<OverlayState*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
      const GstSegment* segment = nullptr;
      gst_event_parse_segment(event, &segment);
      if (segment) gst_segment_copy_into(segment, &state->segment);
    }
    return GST_PAD_PROBE_OK;
  }
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer) || state->segment.format != GST_FORMAT_TIME) {
    return GST_PAD_PROBE_OK;
  }
  const guint64 streamTime =
      gst_segment_to_stream_time(&state->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
  if (streamTime == GST_CLOCK_TIME_NONE) return GST_PAD_PROBE_OK;
  const double seconds = double(streamTime) / double(GST_SECOND);
  if (!state->firstPicture) {
    state->firstPicture = seconds - double(state->segment.time) / double(GST_SECOND);
  }
  std::string text = state->track->markupAt(seconds - *state->firstPicture);
  if (text != state->shown) {
    // textoverlay reads its text as Pango markup: the track's markup has every character of the
    // cues escaped but their bold, italic and underline spans. Markup is read as UTF-8: a cue
    // that is not is shown with its bad bytes replaced.
    if (g_utf8_validate(text.data(), gssize(text.size()), nullptr)) {
      g_object_set(state->overlay, "text", text.c_str(), nullptr);
    } else {
      GCharPtr valid(g_utf8_make_valid(text.data(), gssize(text.size())));
      g_object_set(state->overlay, "text", valid.get(), nullptr);
    }
    state->shown = std::move(text);
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

GstElement* makeSubtitleOverlay(std::shared_ptr<SubtitleTrack> track) {
  GstElement* overlay = gst_element_factory_make("textoverlay", nullptr);
  if (!overlay) return nullptr;
  g_object_set(overlay, "text", "", "valignment", 1 /* bottom */, "halignment", 1 /* center */,
               "wait-text", FALSE, "shaded-background", FALSE, nullptr);
  GstObjectPtr<GstPad> pad(gst_element_get_static_pad(overlay, "video_sink"));
  auto* state = new OverlayState{std::move(track), overlay, {}, {}, std::nullopt};
  gst_segment_init(&state->segment, GST_FORMAT_UNDEFINED);
  gst_pad_add_probe(
      pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      onVideoInput, state, [](gpointer d) { delete static_cast<OverlayState*>(d); });
  return overlay;
}

std::optional<std::string> PlaylistCapture::text() const {
  std::lock_guard lock(mutex_);
  if (!complete_) return std::nullopt;
  return text_;
}

void PlaylistCapture::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (complete_) return;
  if (text_.size() + bytes.size() > size_t(kPlaylistLimit)) {
    complete_ = true;  // too long to be a playlist worth reading: no subtitles
    text_.clear();
    return;
  }
  text_.append(bytes);
}

void PlaylistCapture::complete() {
  {
    std::lock_guard lock(mutex_);
    if (complete_) return;
    complete_ = true;
  }
  if (onComplete_) onComplete_();
}

namespace {

GstPadProbeReturn onDemuxerInput(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& capture = *static_cast<std::shared_ptr<PlaylistCapture>*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      capture->append(std::string_view(reinterpret_cast<const char*>(map.data), map.size));
      gst_buffer_unmap(buffer, &map);
    }
    return GST_PAD_PROBE_OK;
  }
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event && GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
    capture->complete();
    return GST_PAD_PROBE_REMOVE;
  }
  return GST_PAD_PROBE_OK;
}

// Runs on the thread that adds the element (a streaming thread of the decoding bin).
void onElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* f = gst_element_get_factory(element);
  if (!f || !g_str_has_prefix(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), "hlsdemux")) {
    return;
  }
  GstObjectPtr<GstPad> pad(gst_element_get_static_pad(element, "sink"));
  if (!pad) return;
  gst_pad_add_probe(
      pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      onDemuxerInput,
      new std::shared_ptr<PlaylistCapture>(*static_cast<std::shared_ptr<PlaylistCapture>*>(data)),
      [](gpointer d) { delete static_cast<std::shared_ptr<PlaylistCapture>*>(d); });
}

}  // namespace

void captureEntryPlaylist(GstElement* pipeline, std::shared_ptr<PlaylistCapture> capture) {
  g_signal_connect_data(
      pipeline, "deep-element-added", G_CALLBACK(onElementAdded),
      new std::shared_ptr<PlaylistCapture>(std::move(capture)),
      [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<PlaylistCapture>*>(d); },
      GConnectFlags(0));
}

// The loader's steps, each on the URL session's delivery queue once its answer has come.
struct SubtitleLoader::State : std::enable_shared_from_this<SubtitleLoader::State> {
  HttpHeaders headers;
  std::shared_ptr<SubtitleTrack> track;
  std::mutex mutex;  // guards what follows
  bool ended = false;
  std::shared_ptr<UrlSessionDataTask> task;
  std::vector<std::string> segments;  // absolute, still to read
  size_t next = 0;
  // A live rendition: its playlist's address, read again (after `reload` seconds) once the
  // segments it named have been read; the segments read that its latest reading still names.
  std::string renditionURL;
  std::optional<double> reload;
  std::set<std::string> read;
  std::optional<std::string> rendition;  // as the master names it; none: the default one
  std::function<void(bool)> firstCues;   // until it has run

  void reportFirstCues(bool loaded) {
    std::function<void(bool)> report;
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      report = std::move(firstCues);
      firstCues = {};
    }
    if (report) report(loaded);
  }

  // Reads `url`; `then` gets the body and the final address of a successful answer.
  void fetch(const std::string& url, std::int64_t limit,
             void (State::*then)(std::string body, const std::string& finalURL)) {
    UrlRequest request(url);
    request.maximumBodyLength = limit;
    for (const auto& [name, value] : headers) request.setValue(name, value);
    std::weak_ptr<State> weak = weak_from_this();
    auto t = UrlSession::shared()->dataTask(
        std::move(request), [weak, then](std::string body, std::optional<HttpResponse> response,
                                         std::optional<UrlError> error) {
          auto self = weak.lock();
          if (!self) return;
          if (error || !response || !response->isSuccess()) {
            self->reportFirstCues(false);
            self->failed();
            return;
          }
          {
            std::lock_guard lock(self->mutex);
            if (self->ended) return;
            self->task.reset();
          }
          ((*self).*then)(std::move(body), response->url);
        });
    bool start = false;
    {
      std::lock_guard lock(mutex);
      if (!ended) {
        task = t;
        start = true;
      }
    }
    // A task starts suspended: its completion cannot run before it is kept above.
    if (start) {
      t->resume();
    } else {
      t->cancel();
    }
  }

  void onMaster(const std::string& body, const std::string& finalURL) {
    const auto uri = rendition ? rendition : chooseSubtitlesRendition(body);
    const auto url = uri ? UriResolver::resolve(finalURL, *uri) : std::nullopt;
    if (!url) {
      reportFirstCues(false);
      return;
    }
    {
      std::lock_guard lock(mutex);
      renditionURL = *url;
    }
    fetch(*url, kPlaylistLimit, &State::onRendition);
  }

  void onRendition(std::string body, const std::string& finalURL) {
    UriResolver resolver(finalURL);
    {
      std::lock_guard lock(mutex);
      reload = livePlaylistReload(body);
      // The segments of this reading not read yet, in order; of those read, the ones it still
      // names are remembered (a live window moves on: the others are gone for good).
      std::set<std::string> named;
      segments.erase(segments.begin(), segments.begin() + std::ptrdiff_t(next));
      next = 0;
      for (const std::string& uri : playlistSegmentURIs(body)) {
        auto absolute = resolver.resolve(uri);
        if (!absolute || named.count(*absolute)) continue;
        named.insert(*absolute);
        if (!read.count(*absolute) &&
            std::find(segments.begin(), segments.end(), *absolute) == segments.end()) {
          segments.push_back(*absolute);
        }
      }
      std::erase_if(read, [&](const std::string& u) { return !named.count(u); });
    }
    bool none = false;
    {
      std::lock_guard lock(mutex);
      none = segments.empty();
    }
    if (none) reportFirstCues(true);
    fetchNextSegment();
  }

  void onSegment(std::string body, const std::string&) {
    const WebVttSegment segment = parseWebVtt(body);
    {
      // Under the loader's lock: once the loader has gone, nothing more reaches the track.
      std::lock_guard lock(mutex);
      if (ended) return;
      track->addSegment(segment);
    }
    reportFirstCues(true);
    fetchNextSegment();
  }

  void fetchNextSegment() {
    std::string url;
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      if (next >= segments.size()) {
        if (reload) readAgainLater(*reload);
        return;
      }
      url = segments[next++];
      read.insert(url);
    }
    fetch(url, kSegmentLimit, &State::onSegment);
  }

  // A request failed: a live rendition is read again later (its window moves on); otherwise
  // nothing more is shown.
  void failed() {
    std::optional<double> again;
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      task.reset();
      again = reload;
    }
    if (again) readAgainLater(*again);
  }

  void readAgainLater(double seconds) {
    std::weak_ptr<State> weak = weak_from_this();
    runOnMainAfter(std::chrono::milliseconds(int64_t(seconds * 1000)), [weak] {
      auto self = weak.lock();
      if (!self) return;
      std::string url;
      {
        std::lock_guard lock(self->mutex);
        if (self->ended || self->renditionURL.empty()) return;
        url = self->renditionURL;
      }
      self->fetch(url, kPlaylistLimit, &State::onRendition);
    });
  }
};

SubtitleLoader::SubtitleLoader(const std::string& masterPlaylist, const std::string& entryURL,
                               HttpHeaders headers, std::shared_ptr<SubtitleTrack> track,
                               std::optional<std::string> renditionURI,
                               std::function<void(bool)> firstCues)
    : state_(std::make_shared<State>()) {
  state_->headers = std::move(headers);
  state_->track = std::move(track);
  state_->rendition = std::move(renditionURI);
  state_->firstCues = std::move(firstCues);
  state_->onMaster(masterPlaylist, entryURL);
}

SubtitleLoader::~SubtitleLoader() {
  std::shared_ptr<UrlSessionDataTask> task;
  {
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
    task = std::move(state_->task);
  }
  if (task) task->cancel();
}

}  // namespace platform::media_detail
