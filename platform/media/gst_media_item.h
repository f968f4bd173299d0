// The GStreamer engine's item: one playbin while the item is a player's current item.
//
// - Request headers of the asset go to the HTTP source ("extra-headers", set in "source-setup").
// - Video goes to an appsink that fills the player's frame store; audio to gst_audio_output.h's
//   sink.
// - Seeks are flushing and accurate; a change of rate is a seek with the rate to where playback
//   is, but for a live stream an instant rate change (no flush, no seek: a window of three
//   segments is too short for its demuxer to seek in). A seek ends with the first async-done
//   after its mark on the bus (see sendSeek).
// - Buffering and "likely to keep up" follow the pipeline's buffering messages.
// - An item ends only where its media ends: an end of stream well before a known duration
//   (what reached the sinks ends more than 0.5 s short of it) is a failure, of decoding for a
//   local file (cut short) and of the network for a remote item, and the position stays at what
//   was played. A live stream never ends: at its live edge it waits for new segments, buffering,
//   and plays on at the rate asked when they come.
// - An item read over HTTP shows the subtitles that its HLS stream marks DEFAULT or FORCED
//   (gst_subtitles.h), drawn into its pictures.
// - The pipeline starts (NULL to PAUSED) and stops on threads of their own (gst_threads.h): the
//   main thread never waits for a source's answer. Seeks and rates asked meanwhile wait for the
//   start's end, as they wait for the preroll.
// - Its audio and subtitles tracks, and the switches between them: gst_tracks.h.
// Bus messages are handled on the main thread; every report goes to the player that started the
// item (gst_media_player.h) on it.
//
// Threads: main thread only.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/media/gst_frame_store.h"
#include "platform/media/gst_holders.h"
#include "platform/media/gst_media_engine.h"
#include "platform/media/gst_subtitles.h"
#include "platform/media/gst_threads.h"
#include "platform/media/gst_tracks.h"
#include "platform/media/media_item.h"

namespace platform::media_detail {

class GstMediaPlayer;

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
  // Starts an exact seek; the player hears of its end through itemSeekEnded.
  void seek(MediaTime target, uint64_t seekId);
  MediaTime position() const;
  MediaTime reachableTime(MediaTime time) const override;
  void setVolume(float v);
  void refreshLoadedRanges();
  // playbin's "volume"; none without a pipeline.
  std::optional<double> pipelineVolume() const;
  void selectAudioTrack(int trackId, TrackSwitchDone done) override;
  void selectSubtitlesTrack(std::optional<int> trackId, TrackSwitchDone done) override;
  // The tone the audio sink received lately; none without a pipeline (gstAudioSinkFrequency).
  std::optional<double> sinkFrequency() const;

 private:
  static gboolean busCallback(GstBus*, GstMessage* msg, gpointer data);
  static void sourceSetup(GstElement*, GstElement* source, gpointer data);
  // Builds the pipeline for `uri`; false (and the item failed) when an element is missing.
  bool buildPipeline(const std::string& uri, AudioOutput audio);
  void watchBus();
  void handle(GstMessage* msg);
  void onError(GstMessage* msg);
  // An error that a bin inside the pipeline kept from the bus (see gst_error_watch.h).
  void onUnforwardedError(GstMessage* msg);
  void onBuffering(GstMessage* msg);
  void onEndOfStream();
  void onAsyncDone();
  // The start `serial` (NULL to PAUSED, on a thread of its own) has returned.
  void onStarted(uint64_t serial);
  void applyState();
  // Sends a flushing seek; false when the pipeline refuses it (nothing changes then). `move`: to
  // another position (refused by a pipeline that cannot seek), not only a change of rate.
  bool sendSeek(int64_t positionNs, float rate, bool move);
  // Plays on at `rate` from where playback is (see changeRate).
  void changeRate(float rate);
  // A prerolled live stream: its rate changes in place, not by a seek.
  bool ratesInPlace() const { return prerolled_ && !isFile_ && !duration().isNumeric(); }
  // Ends the waiting seek, not finished, on a later turn of the main loop.
  void endSeekLater(uint64_t seekId);
  void fail(const MediaError& e);
  // Lets go of the pipeline (stopped on a thread of its own) and of its bus.
  void releasePipeline();
  std::shared_ptr<GstMediaPlayer> owner() const { return owner_.lock(); }
  // Subtitles: the overlay as playbin's video filter (items read over HTTP), the capture of the
  // entry playlist, and, once an HLS demuxer has read it, the loader of the cues it shows.
  void addSubtitleOverlay();
  void startSubtitles();
  void endSubtitles();

  std::weak_ptr<GstMediaPlayer> owner_;
  GstObjectPtr<GstElement> pipeline_;
  GSourceHolder busSource_;
  // The pipeline's start, while under way: nothing is sent to the pipeline until it returns (an
  // async-done that comes first is handled then).
  std::shared_ptr<PipelineStart> start_;
  bool starting_ = false;
  bool asyncDoneWhileStarting_ = false;
  uint64_t startSerial_ = 0;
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
  int64_t positionFloorNs_ = 0;  // the target of the latest seek sent: no position falls below it
  std::string lastWarning_;      // the latest warning of the pipeline, for an early end's error
  // The furthest stream time that a sink of the pipeline has been given since the latest flush,
  // in ns (-1: none); written by the sinks' streaming threads.
  std::shared_ptr<std::atomic<int64_t>> playedEnd_ = std::make_shared<std::atomic<int64_t>>(-1);
  static bool isAdaptiveDemuxer(GstObject* object);
  // A live stream has no end: at the end of what its demuxer has (the live edge, reached faster
  // than real time) the item waits, buffering, and asks again from the edge every second until
  // new segments come.
  bool isLive();
  void waitForLiveSegments();
  void retryLive();
  bool liveWaiting_ = false;
  int64_t liveEdgeNs_ = 0;
  // A live stream whose demuxer waits at the live edge holds playback with no buffering message:
  // a position that stands still for 0.4 s while playing is reported as buffering (the pipeline
  // stays as it is, to play on as soon as the next segment comes).
  bool liveStalled_ = false;
  int64_t stallCheckNs_ = -1;
  std::chrono::steady_clock::time_point stallSince_;

 public:
  // While playing, on the player's timer: follows a stall at the live edge (above).
  void checkLiveStall();

 private:
  // Follows what reaches the sinks of the pipeline into playedEnd_.
  void watchPlayedEnd();
  std::shared_ptr<SubtitleTrack> subtitles_;        // while the overlay shows them
  std::shared_ptr<PlaylistCapture> entryPlaylist_;  // as the demuxer reads it
  std::unique_ptr<SubtitleLoader> subtitleLoader_;
  // Tracks (gst_tracks.h): followed while the pipeline runs.
  std::shared_ptr<GstTracks> tracks_;
  uint64_t subtitlesSwitch_ = 0;      // counts subtitles switches: an older one's end is dropped
  TrackSwitchDone pendingSubtitles_;  // the reply of the subtitles switch under way
  void endSubtitlesSwitch(const std::string& why);
  void publishTracks();
  // A paused pipeline shows the picture where it is again (a flushing seek there), so that a
  // switch of tracks reaches the sinks now.
  void refreshWhereItIs();
};

}  // namespace platform::media_detail
