// GStreamer's errors in the engine's five classes (media_error.h): network, not found,
// unsupported format, decode, and unknown for the rest. The message stays GStreamer's own.
//
// Threads: any thread.
#pragma once

#include <gst/gst.h>

#include "platform/media/media_error.h"

namespace platform::media_detail {

// The class of `error`. `remote`: the item is read over HTTP, where a failure to open or read
// the source is the network's (a local file that cannot be opened is not there). `fromSource`:
// the element that posted it reads the URL (the HTTP source posts a failed connection as a plain
// data-flow error).
MediaErrorCode classifyError(const GError* error, bool remote, bool fromSource);

// Whether `object` is the element that reads the item's URL.
bool isSourceElement(GstObject* object);

// The engine's error for `error`, with GStreamer's message.
MediaError mapError(const GError* error, bool remote, bool fromSource);

}  // namespace platform::media_detail
