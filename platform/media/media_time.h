// Media times and time ranges: a rational number of seconds (value / timescale) that can also be
// invalid or indefinite (the duration of a live stream). Players use the time scale 1000.
//
// Threads: plain values; any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace platform {

struct MediaTime {
  enum class Kind : uint8_t { invalid, numeric, indefinite };

  int64_t value = 0;
  int32_t timescale = 0;
  Kind kind = Kind::invalid;

  static constexpr MediaTime invalid() { return MediaTime{}; }
  static constexpr MediaTime indefinite() { return MediaTime{0, 0, Kind::indefinite}; }
  static constexpr MediaTime zero() { return MediaTime{0, 1, Kind::numeric}; }
  // value / timescale seconds; a timescale <= 0 gives an invalid time.
  static constexpr MediaTime make(int64_t value, int32_t timescale) {
    return timescale > 0 ? MediaTime{value, timescale, Kind::numeric} : MediaTime{};
  }
  // The seconds rounded to the nearest 1/timescale; NaN gives invalid, infinities indefinite.
  static MediaTime withSeconds(double seconds, int32_t timescale) {
    if (std::isnan(seconds) || timescale <= 0) return invalid();
    if (std::isinf(seconds)) return indefinite();
    const double v = std::round(seconds * timescale);
    if (v >= 9.2e18 || v <= -9.2e18) return indefinite();
    return make(static_cast<int64_t>(v), timescale);
  }
  // From nanoseconds (GStreamer's clock unit), kept in the given time scale.
  static MediaTime withNanoseconds(int64_t ns, int32_t timescale = 1000) {
    return withSeconds(static_cast<double>(ns) / 1e9, timescale);
  }

  constexpr bool isValid() const { return kind != Kind::invalid; }
  constexpr bool isNumeric() const { return kind == Kind::numeric; }
  constexpr bool isIndefinite() const { return kind == Kind::indefinite; }
  // Seconds as a double: NaN when invalid, +infinity when indefinite.
  double seconds() const {
    if (kind == Kind::numeric) return static_cast<double>(value) / timescale;
    if (kind == Kind::indefinite) return std::numeric_limits<double>::infinity();
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Nanoseconds, or -1 when not numeric.
  int64_t nanoseconds() const {
    if (kind != Kind::numeric) return -1;
    return static_cast<int64_t>(std::llround(static_cast<long double>(value) * 1e9L / timescale));
  }

  // Equal when both are the same kind and, for numeric times, the same number of seconds.
  friend bool operator==(const MediaTime& a, const MediaTime& b) {
    if (a.kind != b.kind) return false;
    if (a.kind != Kind::numeric) return true;
    return static_cast<__int128>(a.value) * b.timescale ==
           static_cast<__int128>(b.value) * a.timescale;
  }
};

// A loaded (or seekable) stretch of media: start and duration.
struct MediaTimeRange {
  MediaTime start;
  MediaTime duration;

  double endSeconds() const { return start.seconds() + duration.seconds(); }
  friend bool operator==(const MediaTimeRange& a, const MediaTimeRange& b) {
    return a.start == b.start && a.duration == b.duration;
  }
};

}  // namespace platform
