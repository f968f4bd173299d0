// Internal: posting work to the main thread (GLib's default main context, which the host runs).
//
// Threads: postToMain may be called from any thread; the work runs later on the main thread.
#pragma once

#include <functional>

namespace platform::media_detail {

// Runs fn on the main context, after the call returns (never inside it).
void postToMain(std::function<void()> fn);

}  // namespace platform::media_detail
