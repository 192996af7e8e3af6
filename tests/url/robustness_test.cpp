// Inputs of megabytes in the shapes that would expose super-linear work in
// the parser: each must finish (the test has a time limit in CTest) and give
// the URL or the failure the Standard gives.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/url/url.hpp"

namespace {

namespace url = shellkit::url;

std::string repeat(std::string_view part, std::size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

constexpr std::size_t kMillion = 1'000'000;

TEST(UrlRobustness, LongPathsAndDotSegments) {
  auto up = url::parse("http://h/" + repeat("../", kMillion) + "x");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->href(), "http://h/x");

  auto deep = url::parse("http://h/" + repeat("a/", 2 * kMillion));
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->path_segments().size(), 2 * kMillion + 1);

  auto encoded_dots = url::parse("http://h/" + repeat("a/%2e%2E/", kMillion));
  ASSERT_TRUE(encoded_dots);
  EXPECT_EQ(encoded_dots->href(), "http://h/");

  auto file = url::parse("file:///C:" + repeat("/..", kMillion));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->href(), "file:///C:/");

  // A long first segment must not be rescanned by every "..".
  auto long_first = url::parse("file:///" + std::string(2 * kMillion, 'a') + repeat("/b/..", kMillion));
  ASSERT_TRUE(long_first);
  EXPECT_EQ(long_first->pathname().size(), 2 + 2 * kMillion);

  auto deep_base = url::parse("http://h/" + repeat("d/", kMillion));
  ASSERT_TRUE(deep_base);
  auto relative = url::parse(repeat("../", kMillion), &*deep_base);
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->href(), "http://h/");
}

TEST(UrlRobustness, LongAuthorities) {
  auto users = url::parse("http://" + repeat("a@", kMillion) + "h/");
  ASSERT_TRUE(users);
  EXPECT_EQ(users->username().size(), kMillion + 3 * (kMillion - 1));

  auto at_signs = url::parse("http://" + repeat("@", kMillion) + "h");
  ASSERT_TRUE(at_signs);
  EXPECT_EQ(at_signs->hostname(), "h");

  auto colons = url::parse("http://" + repeat(":", kMillion) + "@h/");
  ASSERT_TRUE(colons);
  EXPECT_EQ(colons->password().size(), 3 * (kMillion - 1));

  auto domain = url::parse("http://" + repeat("a.", kMillion) + "com/");
  ASSERT_TRUE(domain);
  EXPECT_EQ(domain->hostname().size(), 2 * kMillion + 3);

  EXPECT_FALSE(url::parse("http://" + repeat("1.", kMillion) + "1/"));
  EXPECT_FALSE(url::parse("http://0x" + repeat("f", kMillion) + "/"));
  EXPECT_FALSE(url::parse("http://" + repeat("9", kMillion) + "/"));
  EXPECT_FALSE(url::parse("http://[" + repeat("1:", kMillion) + "]/"));
  EXPECT_FALSE(url::parse("http://[" + repeat("[", kMillion) + "/"));
  EXPECT_FALSE(url::parse("http://" + repeat("\xc3\xbc", kMillion) + "/"));
  EXPECT_FALSE(url::parse("http://" + repeat("%41", kMillion) + "%/"));

  auto port = url::parse("http://h:" + repeat("0", kMillion) + "80/");
  ASSERT_TRUE(port);
  EXPECT_EQ(port->href(), "http://h/");
  EXPECT_FALSE(url::parse("http://h:" + repeat("9", kMillion)));
}

TEST(UrlRobustness, LongQueriesFragmentsAndOpaquePaths) {
  auto query = url::parse("http://h/?" + repeat("a b", kMillion));
  ASSERT_TRUE(query);
  EXPECT_EQ(query->search().size(), 1 + 5 * kMillion);

  auto fragment = url::parse("http://h/#" + repeat("\"", kMillion));
  ASSERT_TRUE(fragment);
  EXPECT_EQ(fragment->hash().size(), 1 + 3 * kMillion);

  auto opaque = url::parse("a:" + repeat("x", 4 * kMillion));
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->pathname().size(), 4 * kMillion);
}

TEST(UrlRobustness, ControlsNulsAndInvalidUtf8) {
  auto padded = url::parse(repeat("\t", kMillion) + "http://h/" + repeat(" ", kMillion));
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->href(), "http://h/");

  auto tabs = url::parse("http://h/" + repeat("a\t\n\r", kMillion));
  ASSERT_TRUE(tabs);
  EXPECT_EQ(tabs->pathname().size(), 1 + kMillion);

  auto nuls = url::parse("http://h/" + std::string(kMillion, '\0') + "x");
  ASSERT_TRUE(nuls);
  EXPECT_EQ(nuls->pathname().size(), 2 + 3 * kMillion);

  auto invalid = url::parse("http://h/" + repeat("\xff", kMillion));
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->pathname().size(), 1 + 9 * kMillion);

  // Bytes of every value from a fixed generator.
  std::string noise(4 * kMillion, '\0');
  std::uint32_t state = 12345;
  for (char& c : noise) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  (void)url::parse(noise);
  auto base = url::parse("http://h/a/b");
  (void)url::parse(noise, &*base);
  auto relative = url::parse("/" + noise, &*base);
  ASSERT_TRUE(relative);
  EXPECT_TRUE(url::parse(relative->href()));
}

}  // namespace
