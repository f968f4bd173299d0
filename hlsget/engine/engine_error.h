// The error values that the engine reports. They are the platform's error values, passed on
// unchanged: URL errors (badURL, badServerResponse, cannotCreateFile, unknown, timedOut, ...)
// from the URL loading layer, and file-system errors from the file store.
//
// Threads: plain values.
#pragma once

#include "platform/net/url/url_error.h"

namespace hlsget {

using Error = platform::Error;

}  // namespace hlsget
