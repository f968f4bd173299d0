// The URL layer's one rule for what counts as an address, for code that parses with libcurl's URL
// API itself: an http or https URL with a host.
//
// Threads: a pure function of its handle; any thread.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

namespace platform {

// The whole URL held by `handle` when it is http or https with a host; nothing otherwise.
std::optional<std::string> httpUrlOf(CURLU* handle);

}  // namespace platform
