/*
 * Exercises the RFC 3339 reader and writer against literal DateTime values and against each other.
 * Text goes through parse_rfc3339 into a DateTime, and format_rfc3339 turns that into one
 * canonical spelling, which must parse back to an equal value. Malformed text given to the parser
 * and out-of-range fields given to the formatter must both end in an empty result.
 */
#include "updates/rfc3339.hpp"

#include <gtest/gtest.h>

namespace ormi::updates {
namespace {

TEST(Rfc3339, ReadsFields) {
  auto r = parse_rfc3339("2024-02-29T23:05:09.123456789-07:30");
  ASSERT_TRUE(r.has_value()) << r.message();
  // The last field is the UTC offset in signed minutes: -07:30 is -(7 * 60 + 30) = -450, so the
  // sign covers the minutes too.
  EXPECT_EQ(*r, (DateTime{2024, 2, 29, 23, 5, 9, 123456789, -(7 * 60 + 30)}));
  auto z = parse_rfc3339("1999-12-31t00:00:00z");
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(*z, (DateTime{1999, 12, 31, 0, 0, 0, 0, 0}));
}

TEST(Rfc3339, FractionsKeepNanosecondsAndDropTheRest) {
  struct Case {
    const char* text;
    std::uint32_t nanos;
  };
  // Fraction digits count by position, so .5 is 500000000 ns and .000001 is 1000 ns.
  for (Case c : std::initializer_list<Case>{{"2024-01-01T00:00:00.5Z", 500000000},
                                            {"2024-01-01T00:00:00.000001Z", 1000},
                                            {"2024-01-01T00:00:00.1234567891234Z", 123456789}}) {
    auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->nanosecond, c.nanos) << c.text;
  }
}

TEST(Rfc3339, WritesBack) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The written form uses upper-case T and Z, Z for either zero offset, and no trailing zeros in
  // the fraction. Second 60 is judged in UTC: 18:59:60-05:00 is 23:59:60Z.
  for (Case c : std::initializer_list<Case>{
           {"2024-05-01T12:30:00Z", "2024-05-01T12:30:00Z"},
           {"2024-05-01t12:30:00z", "2024-05-01T12:30:00Z"},
           {"2024-05-01T12:30:00+00:00", "2024-05-01T12:30:00Z"},
           {"2024-05-01T12:30:00-00:00", "2024-05-01T12:30:00Z"},
           {"2024-05-01T12:30:00.250+02:00", "2024-05-01T12:30:00.25+02:00"},
           {"2024-05-01T12:30:00.000Z", "2024-05-01T12:30:00Z"},
           {"0001-01-01T00:00:00.000000001-23:59", "0001-01-01T00:00:00.000000001-23:59"},
           {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
           {"2016-12-31T18:59:60-05:00", "2016-12-31T18:59:60-05:00"},
       }) {
    auto r = parse_rfc3339(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.message();
    auto text = format_rfc3339(*r);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.out);
    // What is written reads back to the same value.
    auto again = parse_rfc3339(*text);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *r);
  }
}

TEST(Rfc3339, RejectsWhatIsNotStrictRfc3339) {
  // 12:30:60Z fails because a leap second ends a UTC day. 1900 is not a leap year, since a century
  // must be divisible by 400, as 2000 is.
  for (const char* text : {"", "2024-05-01", "2024-05-01T12:30Z", "2024-05-01 12:30:00Z", "2024-05-01T12:30:00",
                           "24-05-01T12:30:00Z", "2024-5-01T12:30:00Z", "2024-05-01T12:30:00.Z",
                           "2024-05-01T12:30:00+0200", "2024-05-01T12:30:00+02", "2024-05-01T12:30:00Z ",
                           " 2024-05-01T12:30:00Z", "2024-13-01T00:00:00Z", "2024-00-01T00:00:00Z",
                           "2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2024-04-31T00:00:00Z",
                           "2024-05-00T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T12:60:00Z",
                           "2024-05-01T12:30:61Z", "2024-05-01T12:30:60Z", "2024-05-01T12:30:00+24:00",
                           "2024-05-01T12:30:00+02:60", "Wed, 01 May 2024 12:30:00 GMT", "2024-05-01T12:30:00UTC",
                           "+2024-05-01T12:30:00Z", "2024-05-01T12:30:00.5.5Z"}) {
    auto r = parse_rfc3339(text);
    EXPECT_FALSE(r.has_value()) << '"' << text << '"';
  }
  EXPECT_TRUE(parse_rfc3339("2000-02-29T00:00:00Z").has_value());
}

TEST(Rfc3339, MessagesNameTheComponent) {
  EXPECT_EQ(parse_rfc3339("2024-13-01T00:00:00Z").message(), "the 'month' component is out of range");
  EXPECT_EQ(parse_rfc3339("yesterday").message(), "the 'year' component could not be parsed at byte 0");
  EXPECT_EQ(parse_rfc3339("2024-05-01T12:30:00").message(),
            "expected a UTC offset ('Z', '+HH:MM' or '-HH:MM') (unexpected end of input)");
}

TEST(Rfc3339, FormatRefusesValuesOutOfRange) {
  // The formatter checks its input itself: a year has four digits, nanoseconds end at 999999999
  // and the offset stays below 24 * 60 = 1440 minutes.
  EXPECT_FALSE(format_rfc3339(DateTime{10000, 1, 1, 0, 0, 0, 0, 0}).has_value());
  EXPECT_FALSE(format_rfc3339(DateTime{2024, 2, 30, 0, 0, 0, 0, 0}).has_value());
  EXPECT_FALSE(format_rfc3339(DateTime{2024, 1, 1, 0, 0, 0, 1'000'000'000u, 0}).has_value());
  EXPECT_FALSE(format_rfc3339(DateTime{2024, 1, 1, 0, 0, 0, 0, 24 * 60}).has_value());
}

}  // namespace
}  // namespace ormi::updates
