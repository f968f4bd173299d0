// Writes an RGBA image as a PNG file. Any thread.
#pragma once

#include <string>

#include "platform/engine/view.h"

namespace vidhost {

// False (with a reason in `error`) when the file cannot be written.
bool writePng(const platform::Image& image, const std::string& path, std::string* error);

}  // namespace vidhost
