#include "hlsget/front/task_record.h"

#include <charconv>
#include <chrono>

#include "common/scramble.h"

namespace hlsget {

std::string plainSecondsText(double seconds) {
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  if (ec != std::errc()) return "0.0";
  std::string text(buffer, end);
  // A whole value such as 12.0 prints as "12" and gets ".0"; "inf" and "nan" also lack a point,
  // but their letters exclude them.
  if (text.find('.') == std::string::npos && text.find_first_of("ni") == std::string::npos) {
    text += ".0";
  }
  return text;
}

double secondsSince1970() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string makePlusTaskId(std::string_view fileName, double seconds) {
  // "a.m3u8" at 12.0 gives "a.m3u812.0.plus", with no separator before the time.
  std::string id(fileName);
  id += plainSecondsText(seconds);
  id += UNSCRAMBLE(".plus");
  return id;
}

bool isUsableDestination(std::string_view saveDir, std::string_view fileName) {
  if (fileName.empty() || fileName == "." || fileName == "..") return false;
  if (fileName.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) return false;
  return saveDir.find('\0') == std::string_view::npos;
}

}  // namespace hlsget
