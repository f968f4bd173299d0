// The threads that the media engine keeps for the whole process: the URL session that its HTTP
// source elements read through, GStreamer's default task pool (the threads that run the pipelines'
// streaming tasks, kept idle between tasks), the pool of elements' asynchronous calls and the
// system clock's thread. The plugin that plays media ends them at its teardown, once no pipeline
// is left (a streaming thread still on its way back from its last task is waited for, a second
// at most); they are made again when a pipeline needs them.
//
// A pipeline is started (NULL to PAUSED: its sources start and wait for their servers' answers)
// and, once a player lets go of it, stopped (set to NULL) and released on threads of their own:
// its elements may be in the middle of starting (a demuxer's task waiting for its source's
// answer, holding the demuxer's lock that the state change needs), and the main thread waits for
// no streaming thread. A start's result comes back to the main thread; a stop that comes while
// the start is under way makes the pipeline's HTTP sources give up their waits (url_source.h),
// and is made by the start's thread after it. Either ends when its sources'
// waits end: on their stop, a failure of their request, or their own deadline (url_source.h).
//
// Threads: endMediaThreads on the main thread; trackPipeline, startPipelineAsync and
// stopPipelineAsync on any (startPipelineAsync's `done` runs on the main thread).
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

// Ends the engine's process-wide threads when no pipeline of the process is left, and returns
// whether it did; nothing happens (false) while a pipeline still lives. Stops under way are
// waited for first, at most 10 s.
bool endMediaThreads();

// Waits at most `timeout` until no start or stop of a pipeline is under way; true when none is.
bool waitForStoppedPipelines(std::chrono::milliseconds timeout);

namespace media_detail {

// Counts `pipeline` as living until it is finalised.
void trackPipeline(GstElement* pipeline);

// Records the calling thread (a streaming thread entering a task) as one that endMediaThreads
// waits for. Any thread.
void noteStreamingThread();

// A pipeline's start under way on a thread of its own.
struct PipelineStart;

// Sets `pipeline` (a reference of its own taken) to PAUSED on a new thread and returns at once;
// `done` runs on the main thread with the change's result once it has returned, unless the
// pipeline was stopped (stopPipelineAsync with this start) before that.
std::shared_ptr<PipelineStart> startPipelineAsync(GstElement* pipeline,
                                                  std::function<void(GstStateChangeReturn)> done);

// Takes the caller's reference to `pipeline`, sets it to NULL and releases it on a new thread;
// returns at once. With `start` still under way, its thread does it once the start has returned
// (so that the stop is never overtaken by the start).
void stopPipelineAsync(GstElement* pipeline, const std::shared_ptr<PipelineStart>& start = {});

}  // namespace media_detail
}  // namespace platform
