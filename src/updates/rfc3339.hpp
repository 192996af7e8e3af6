// RFC 3339 date-times ("2024-05-01T12:30:00.25+02:00"): strict reading and
// writing back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace ormi::updates {

struct DateTime {
  int year = 1970;  // 0000..9999
  int month = 1;    // 1..12
  int day = 1;      // 1..days in month
  int hour = 0;     // 0..23
  int minute = 0;   // 0..59
  int second = 0;   // 0..60 (60 only for a leap second at 23:59 UTC)
  std::uint32_t nanosecond = 0;  // fraction of the second, 0..999'999'999
  int offset_minutes = 0;        // local time minus UTC, -1439..1439

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Reads exactly one `date-time` of RFC 3339 section 5.6: four-digit year,
// two-digit fields, "T" (or "t") between date and time, an optional fraction
// of any length (digits beyond nanoseconds are dropped), and "Z"/"z" or a
// numeric offset. Calendar ranges are checked (leap years included). Nothing
// may precede or follow. The message names the first fault.
shellkit::Result<DateTime> parse_rfc3339(std::string_view text);

// Writes `value` as RFC 3339: "YYYY-MM-DDTHH:MM:SS", then the fraction with
// trailing zeros removed (none when zero), then "Z" for a zero offset or
// "+HH:MM"/"-HH:MM". Fails for values outside the ranges above.
shellkit::Result<std::string> format_rfc3339(const DateTime& value);

}  // namespace ormi::updates
