// The threads that the media engine keeps for the whole process: the URL session that its HTTP
// source elements read through, GStreamer's default task pool (the threads that run the pipelines'
// streaming tasks, kept idle between tasks), the pool of elements' asynchronous calls and the
// system clock's thread. The plugin that plays media ends them at its teardown, once no pipeline
// is left (a streaming thread still on its way back from its last task is waited for, a second
// at most); they are made again when a pipeline needs them.
//
// Threads: endMediaThreads on the main thread; trackPipeline on any.
#pragma once

#include <gst/gst.h>

namespace platform {

// Ends the engine's process-wide threads when no pipeline of the process is left, and returns
// whether it did; nothing happens (false) while a pipeline still lives.
bool endMediaThreads();

namespace media_detail {

// Counts `pipeline` as living until it is finalised.
void trackPipeline(GstElement* pipeline);

// Records the calling thread (a streaming thread entering a task) as one that endMediaThreads
// waits for. Any thread.
void noteStreamingThread();

}  // namespace media_detail
}  // namespace platform
