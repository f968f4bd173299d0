// The media engine on GStreamer 1.22: one playbin per current item.
//
// - Request headers of the asset go to the HTTP source ("extra-headers" of souphttpsrc, set in
//   "source-setup"): every request of a progressive file, the playlist request of HLS.
// - Video goes to an appsink; the latest picture is kept for player layers.
// - Audio goes to the machine's audio output when it has a working one; otherwise to a sink
//   that keeps the clock, so a machine without sound plays in real time all the same.
// - Seeks are accurate (exact) with zero tolerance; rates other than 1 are seeks with a rate.
// - Buffering and "likely to keep up" follow the pipeline's buffering messages.
// - Duration comes from the pipeline; a live stream (HLS playlist without an end tag) has an
//   indefinite duration.
// - Errors: GStreamer's own message in one of five classes (gst_error_map.h, media_error.h).
// Bus messages are handled on the main thread (the default GLib main context, which the host
// runs); all reports reach their users there.
//
// Inside: gst_media_player.h (the player), gst_media_item.h (an item's pipeline and its bus),
// gst_frame_store.h (the latest picture), gst_audio_output.h, gst_error_map.h, gst_error_watch.h
// (errors a bin keeps from the bus) and gst_holders.h (owning holders of GStreamer objects).
//
// Threads: main thread only.
#pragma once

#include <memory>
#include <optional>

#include "platform/media/media_engine.h"

namespace platform {

enum class AudioOutput {
  automatic,  // the machine's audio output when it works, otherwise a clock-keeping sink
  device,     // always the machine's audio output
  silent,     // always the clock-keeping sink (real-time playback without sound)
};

struct GstMediaEngineOptions {
  AudioOutput audioOutput = AudioOutput::automatic;
};

// Initialises GStreamer on first use. The environment variable VN_MEDIA_AUDIO=silent|device
// overrides the automatic choice; it is read here, once per engine.
std::shared_ptr<MediaEngine> makeGstMediaEngine(GstMediaEngineOptions options = {});

// The volume that the pipeline of `player`'s current item plays its audio at (playbin's
// "volume"); none without a pipeline or for a player of another engine. For tests.
std::optional<double> gstPipelineVolume(const MediaPlayer& player);

// The tone (Hz) of the audio that the sink of `player`'s current item received over about the
// last 0.2 s: the zero crossings of its first channel. The first call starts the count, so it
// and the calls of the next 0.1 s give none; none too without a pipeline, for audio that is not
// 16-bit or float samples, or for a player of another engine. For tests.
std::optional<double> gstAudioSinkFrequency(const MediaPlayer& player);

}  // namespace platform
