// The media engine's HTTP source: a GStreamer source element ("vnurlsrc") for http and https
// URIs that reads through the URL loading layer (platform/net/url), registered above GStreamer's
// own HTTP source so that playbin, and the HLS demuxer's fragment downloads, take it for every
// remote address (direct remote files and the loopback server's addresses alike).
//
// - Request headers: the "extra-headers" structure (as the engine sets it in "source-setup"),
//   each field a header.
// - A body with a length and "Accept-Ranges: bytes" is seekable: a read at another offset starts
//   a new request with a Range from there. Otherwise it is read once, front to back.
// - Errors: 404 and 410 are GStreamer's resource "not found"; other error answers and transport
//   failures (refused, reset, timed out) are resource read errors, with the status or the URL
//   layer's message.
// - The decoding bins ask a source that has not started whether it can seek, which starts and
//   stops it; the request of that look is kept for the start that follows, so that an open asks
//   the server once (a new address or new headers drop it).
// - At most 2 MiB of a body wait in the element; beyond that the transfer is suspended until the
//   pipeline has taken them.
// - No wait is without a way out: the element's waits for an answer or for data end on unlock
//   (a flush, a stop), when its pipeline is let go of during its start (abandonUrlSources) and at
//   their own deadline. A request that moves no byte for the stall
//   bound (30 s; a suspended transfer does not count) fails as a resource read error "No data
//   from the server for 30 s"; should the URL layer not report even that, the element's own wait
//   gives up 5 s later with the same error.
//
// Threads: registration on any thread (once); the element runs on GStreamer's streaming
// threads, the URL layer's callbacks on its delivery queue; they meet under one lock per element.
#pragma once

#include <gst/gst.h>

#include <chrono>

namespace platform {

// Registers the element with GStreamer (after gst_init); later calls do nothing.
void registerUrlSource();

// Keeps track of the source elements that `playbin` makes (before they are anyone's children),
// for abandonUrlSources. On the thread that builds it, before it leaves NULL.
void followUrlSources(GstElement* playbin);

// Ends, for good, the waits of every source element inside `bin` (a pipeline let go of while it
// starts), and of those it made when followed: a start waiting for its answer fails at once and
// reads wait no more. Any thread.
void abandonUrlSources(GstElement* bin);

// Ends the URL session that every source element reads through (its delivery thread joined), at
// the teardown of the media engine's user once no pipeline is left; the next element makes a new
// one.
void endUrlSourceSession();

// The stall bound of the source elements' requests.
inline constexpr std::chrono::milliseconds kUrlSourceStallBound{30'000};
std::chrono::milliseconds urlSourceStallBound();
// For tests only: replaces the stall bound for the requests that start from now on.
void setUrlSourceStallBoundForTesting(std::chrono::milliseconds bound);

}  // namespace platform
