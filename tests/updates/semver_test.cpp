/*
 * Checks parsing, printing and ordering of semantic versions. Two orders are kept apart:
 * compare_precedence ignores build metadata, while the comparison operators use it to break ties.
 * Most tests go through v(), which parses a text that is expected to be valid; the tests of
 * refused input call parse_version directly.
 */
#include "platform/core/semver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace shellkit {
namespace {

Version v(std::string_view text) {
  // A failed parse is reported without ending the test, and the caller goes on with a default
  // Version.
  auto r = parse_version(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.message());
  return r ? *r : Version{};
}

TEST(Semver, ReadsTheParts) {
  Version x = v("1.22.333-alpha.7+build.0042");
  EXPECT_EQ(x.major, 1u);
  EXPECT_EQ(x.minor, 22u);
  EXPECT_EQ(x.patch, 333u);
  EXPECT_EQ(x.pre_release, (std::vector<std::string>{"alpha", "7"}));
  // Build identifiers keep their leading zeros as text, whereas a numeric pre-release identifier
  // such as 01 is refused.
  EXPECT_EQ(x.build, (std::vector<std::string>{"build", "0042"}));
  EXPECT_EQ(x.to_string(), "1.22.333-alpha.7+build.0042");
  // The largest 64-bit value, 2^64 - 1, still fits. One more, 18446744073709551616, is among the
  // refused forms below.
  EXPECT_EQ(v("18446744073709551615.0.0").major, 18446744073709551615u);
}

TEST(Semver, WritesBackWhatItReads) {
  for (const char* text : {"0.0.0", "0.2.9", "1.0.0-0.3.7", "1.0.0-x.7.z.92", "1.0.0-x-y-z.--", "1.0.0+20130313144700",
                           "1.0.0-beta+exp.sha.5114f85", "1.0.0+21AF26D3----117B344092BD"}) {
    EXPECT_EQ(v(text).to_string(), text);
  }
}

TEST(Semver, RejectsInvalidForms) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "V1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2.3-",
                           "1.2.3+", "1.2.3-01", "1.2.3-alpha..1", "1.2.3-alpha.", "1.2.3+build..1", "1.2.3-al_pha",
                           "1.2.3+bü", " 1.2.3", "1.2.3 ", "1.2.3-rc 1", "-1.2.3", "1.-2.3", "1.2.3x",
                           "18446744073709551616.0.0", "1..3", "1.2.3++x"}) {
    auto r = parse_version(text);
    EXPECT_FALSE(r.has_value()) << '"' << text << '"';
    if (!r) {
      EXPECT_FALSE(r.message().empty());
    }
  }
}

TEST(Semver, MessagesNameTheFault) {
  EXPECT_EQ(parse_version("1.2").message(), "unexpected end of input after minor version number");
  EXPECT_EQ(parse_version("V1.0.0").message(), "unexpected character 'V' while parsing major version number");
  EXPECT_EQ(parse_version("1.2.3-01").message(), "invalid leading zero in pre-release identifier");
}

TEST(Semver, PrecedenceFollowsTheStandardsExampleChain) {
  // Each version ranks strictly below the next.
  std::vector<std::string> chain = {"0.2.9",       "0.2.10",       "0.3.0-alpha",      "0.3.0-alpha.1",
                                    "0.3.0-alpha.beta", "0.3.0-beta", "0.3.0-beta.1", "0.3.0-beta.2",
                                    "0.3.0-beta.11", "0.3.0-rc.1",  "0.3.0",        "0.3.1",
                                    "0.10.0",       "1.0.0-0",      "1.0.0-9",      "1.0.0-10",
                                    "1.0.0-A",      "1.0.0-a",      "1.0.0",        "2.0.0",
                                    "10.0.0"};
  // Neighbours are compared both ways, so a comparison that answers "less" for everything fails.
  // The chain covers numeric against textual order (0.2.9 before 0.2.10, beta.2 before beta.11),
  // numbers before words, and a pre-release before its release.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    EXPECT_TRUE(compare_precedence(v(chain[i]), v(chain[i + 1])) < 0) << chain[i] << " < " << chain[i + 1];
    EXPECT_TRUE(compare_precedence(v(chain[i + 1]), v(chain[i])) > 0) << chain[i + 1] << " > " << chain[i];
    EXPECT_LT(v(chain[i]), v(chain[i + 1]));
  }
  // Sorting a shuffled copy gives the chain back.
  std::vector<Version> shuffled;
  for (const auto& s : chain) shuffled.push_back(v(s));
  // The fixed seed gives the same shuffle on each run with the same standard library, so a failure
  // can be repeated.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  std::sort(shuffled.begin(), shuffled.end());
  for (std::size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(shuffled[i].to_string(), chain[i]);
}

TEST(Semver, BuildMetadataOnlyBreaksTies) {
  EXPECT_TRUE(compare_precedence(v("1.0.0+a"), v("1.0.0+b")) == 0);
  EXPECT_TRUE(compare_precedence(v("1.0.0"), v("1.0.0+b")) == 0);
  // It never outweighs precedence.
  EXPECT_LT(v("1.0.0-rc.1+zzz"), v("1.0.0"));
  EXPECT_LT(v("1.0.0+999"), v("1.0.1"));

  struct Case {
    const char* lower;
    const char* higher;
  };
  // Build identifiers compare from left to right. Numbers go by value, so 2 is below 10; with
  // equal values the one with more leading zeros is higher, so 1 is below 01. Numbers are below
  // words, words go by ASCII, so A is below a, and a list that merely continues another is higher.
  for (Case c : std::initializer_list<Case>{{"1.0.0", "1.0.0+0"},
                                            {"1.0.0+2", "1.0.0+10"},
                                            {"1.0.0+1", "1.0.0+01"},
                                            {"1.0.0+99", "1.0.0+a"},
                                            {"1.0.0+a", "1.0.0+a.1"},
                                            {"1.0.0+A", "1.0.0+a"},
                                            {"1.0.0-rc.1+b.2", "1.0.0-rc.1+b.10"}}) {
    EXPECT_LT(v(c.lower), v(c.higher)) << c.lower << " < " << c.higher;
    EXPECT_GT(v(c.higher), v(c.lower)) << c.higher << " > " << c.lower;
  }
  EXPECT_EQ(v("1.0.0+x.7"), v("1.0.0+x.7"));
  EXPECT_NE(v("1.0.0+x.7"), v("1.0.0+x.8"));
}

}  // namespace
}  // namespace shellkit
