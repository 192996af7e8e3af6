/*
 * Converts between RFC 3339 text and DateTime. Parsing walks a Reader once from left to right,
 * storing each field as it goes, and checks most ranges only when the whole text has been
 * consumed. Formatting runs the same check_ranges before it writes anything, so both directions
 * accept the same set of values. The local time and its offset are kept as written rather than
 * converted to UTC.
 */
#include "updates/rfc3339.hpp"

namespace ormi::updates {
namespace {

// 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month indexes the table, so it must already be known to lie in 1..12; check_ranges tests
  // it before the day for that reason.
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// A cursor over the input that reads fixed-width fields and literal characters.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  std::size_t pos() const { return pos_; }
  // Has no bounds check of its own: test at_end() first.
  char peek() const { return text_[pos_]; }

  // The position stops at the first byte that is not a digit, so where() points at the fault.
  // Callers ask for at most four digits, which keeps the value far from overflow.
  shellkit::Result<int> digits(std::size_t count, const char* component) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') {
        return shellkit::fail(std::string("the '") + component + "' component could not be parsed" + where());
      }
      value = value * 10 + (text_[pos_++] - '0');
    }
    return value;
  }

  // Accepts one of `choices` (a literal or its alternatives) and returns it.
  shellkit::Result<char> literal(std::string_view choices, const char* what) {
    if (pos_ >= text_.size() || choices.find(text_[pos_]) == std::string_view::npos) {
      return shellkit::fail(std::string("expected ") + what + where());
    }
    return text_[pos_++];
  }

  std::string where() const {
    if (pos_ >= text_.size()) return " (unexpected end of input)";
    return " at byte " + std::to_string(pos_);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

shellkit::Status check_ranges(const DateTime& v) {
  if (v.year < 0 || v.year > 9999) return shellkit::fail("the 'year' component is out of range");
  if (v.month < 1 || v.month > 12) return shellkit::fail("the 'month' component is out of range");
  if (v.day < 1 || v.day > days_in_month(v.year, v.month)) return shellkit::fail("the 'day' component is out of range");
  if (v.hour < 0 || v.hour > 23) return shellkit::fail("the 'hour' component is out of range");
  if (v.minute < 0 || v.minute > 59) return shellkit::fail("the 'minute' component is out of range");
  if (v.nanosecond > 999'999'999u) return shellkit::fail("the 'nanosecond' component is out of range");
  if (v.offset_minutes <= -24 * 60 || v.offset_minutes >= 24 * 60) {
    return shellkit::fail("the 'offset hour' component is out of range");
  }
  if (v.second < 0 || v.second > 60) return shellkit::fail("the 'second' component is out of range");
  if (v.second == 60) {
    // Leap seconds are inserted at 23:59:60 UTC; in local time that minute
    // moves with the offset.
    int utc_minute_of_day = ((v.hour * 60 + v.minute - v.offset_minutes) % 1440 + 1440) % 1440;
    // Adding 1440 before the second modulo keeps a negative result in range: 01:59:60+02:00 gives
    // 119 - 120 = -1, which becomes 1439, or 23:59 UTC, and is accepted.
    if (utc_minute_of_day != 23 * 60 + 59) return shellkit::fail("the 'second' component is out of range");
  }
  return {};
}

// Pads with leading zeros and never truncates. Expects a non-negative value, since a minus sign
// would count towards the width and end up behind the zeros.
void put(std::string& out, int value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  out += digits;
}

}  // namespace

shellkit::Result<DateTime> parse_rfc3339(std::string_view text) {
  Reader r(text);
  DateTime v;
  auto field = [&](int& out, std::size_t width, const char* name) -> shellkit::Status {
    auto d = TRY(r.digits(width, name));
    out = d;
    return {};
  };
  auto sep = [&](std::string_view choices, const char* what) -> shellkit::Status {
    TRY(r.literal(choices, what));
    return {};
  };

  TRY(field(v.year, 4, "year"));
  TRY(sep("-", "'-' after the year"));
  TRY(field(v.month, 2, "month"));
  TRY(sep("-", "'-' after the month"));
  TRY(field(v.day, 2, "day"));
  TRY(sep("Tt", "'T' between date and time"));
  TRY(field(v.hour, 2, "hour"));
  TRY(sep(":", "':' after the hour"));
  TRY(field(v.minute, 2, "minute"));
  TRY(sep(":", "':' after the minute"));
  TRY(field(v.second, 2, "second"));

  if (!r.at_end() && r.peek() == '.') {
    (void)r.literal(".", "'.'");
    std::size_t count = 0;
    std::uint32_t nanos = 0;
    // The loop condition has already seen a digit, so the one-digit read cannot fail and its
    // result is used unchecked.
    while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
      auto d = r.digits(1, "subsecond");
      // Digits after the ninth are consumed but ignored, which also keeps the value within 32
      // bits.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(*d);
      ++count;
    }
    if (count == 0) return shellkit::fail("the 'subsecond' component could not be parsed" + r.where());
    // Scales a short fraction up to nanoseconds: ".25" leaves 25 after two digits, and seven more
    // factors of ten make 250000000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    v.nanosecond = nanos;
  }

  auto sign = TRY(r.literal("Zz+-", "a UTC offset ('Z', '+HH:MM' or '-HH:MM')"));
  if (sign == '+' || sign == '-') {
    int oh = 0, om = 0;
    TRY(field(oh, 2, "offset hour"));
    TRY(sep(":", "':' in the UTC offset"));
    TRY(field(om, 2, "offset minute"));
    if (oh > 23) return shellkit::fail("the 'offset hour' component is out of range");
    // Tested before the two are combined, because the sum would hide it: "+01:60" would otherwise
    // pass as 120 minutes.
    if (om > 59) return shellkit::fail("the 'offset minute' component is out of range");
    // The sign covers hours and minutes alike: "-05:30" becomes -330. "-00:00" becomes 0, the same
    // as "Z".
    v.offset_minutes = (sign == '-' ? -1 : 1) * (oh * 60 + om);
  }
  if (!r.at_end()) return shellkit::fail("unexpected trailing characters" + r.where());
  // Runs last, so a syntax fault is reported ahead of a bad calendar value: "2024-13-01" fails for
  // its missing 'T', not for its month.
  TRY(check_ranges(v));
  return v;
}

shellkit::Result<std::string> format_rfc3339(const DateTime& v) {
  TRY(check_ranges(v));
  std::string out;
  // The longest output: 19 bytes of date and time, 10 of fraction and 6 of offset.
  out.reserve(35);
  put(out, v.year, 4);
  out += '-';
  put(out, v.month, 2);
  out += '-';
  put(out, v.day, 2);
  out += 'T';
  put(out, v.hour, 2);
  out += ':';
  put(out, v.minute, 2);
  out += ':';
  put(out, v.second, 2);
  if (v.nanosecond != 0) {
    std::string frac;
    put(frac, static_cast<int>(v.nanosecond), 9);
    // 250000000 is written as ".25", and 5 as ".000000005". The value is not zero here, so at
    // least one digit remains.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (v.offset_minutes == 0) {
    out += 'Z';
  } else {
    // The sign is split off first because division and remainder would both carry it: -330 is
    // written as '-', then 330 / 60 = 5 and 330 % 60 = 30, giving "-05:30".
    int m = v.offset_minutes < 0 ? -v.offset_minutes : v.offset_minutes;
    out += v.offset_minutes < 0 ? '-' : '+';
    put(out, m / 60, 2);
    out += ':';
    put(out, m % 60, 2);
  }
  return out;
}

}  // namespace ormi::updates
