/*
 * Hands an image of four bytes per pixel, its rows tightly packed, to libpng's simplified write
 * API and turns failures into text.
 */
#include "host/png_writer.h"

#include <png.h>

#include <cstring>

namespace vidhost {

bool writePng(const platform::Image& image, const std::string& path, std::string* error) {
  if (image.width <= 0 || image.height <= 0) {
    if (error) *error = "the view has no pixels";
    return false;
  }
  png_image png;
  // libpng wants this structure zeroed before use; that also leaves the message empty until the
  // library fills it in.
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGBA;
  if (!png_image_write_to_file(&png, path.c_str(), 0, image.rgba.data(), image.width * 4,
                               nullptr)) {
    if (error) *error = png.message[0] ? png.message : "cannot write " + path;
    png_image_free(&png);
    return false;
  }
  return true;
}

}  // namespace vidhost
