// Where the audio of a pipeline goes: the machine's audio output when it has a working one,
// otherwise a sink that keeps the clock, so that a machine without sound plays in real time all
// the same.
//
// Threads: any thread; the machine's audio output is probed once, on first need.
#pragma once

#include <gst/gst.h>

#include "platform/media/gst_media_engine.h"

namespace platform::media_detail {

// The choice of `requested` once the environment has had its say: VN_MEDIA_AUDIO=silent|device
// overrides the automatic choice. Read when an engine is made.
AudioOutput audioOutputWithEnvironment(AudioOutput requested);

// A new (floating) audio sink for `output`; null when GStreamer has neither sink installed.
GstElement* makeAudioSink(AudioOutput output);

}  // namespace platform::media_detail
