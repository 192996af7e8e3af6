#include <gtest/gtest.h>

#include "shell/deep_links.hpp"

namespace {

using nlohmann::json;
using ormi::shell::channel_from_link;
using ormi::shell::channel_page_url;
using ormi::shell::deep_link_script;
using ormi::shell::LinkBacklog;
using ormi::shell::links_from_payload;

TEST(LinkListener, ReadsAListOfUrlsOrNothing) {
  struct Case {
    const char* what;
    json payload;
    std::optional<std::vector<std::string>> links;
  };
  const Case cases[] = {
      {"one link", json::array({"ormi://channel/abc"}), std::vector<std::string>{"ormi://channel/abc"}},
      {"in order", json::array({"ormi://b", "https://a.example/x"}),
       std::vector<std::string>{"ormi://b", "https://a.example/x"}},
      // Texts are taken in their serialized form.
      {"normalized", json::array({"HTTPS://A.example"}), std::vector<std::string>{"https://a.example/"}},
      {"empty list", json::array(), std::vector<std::string>{}},
      {"a string", "ormi://channel/abc", std::nullopt},
      {"an object", {{"url", "ormi://x"}}, std::nullopt},
      {"null", nullptr, std::nullopt},
      {"a number inside", json::array({"ormi://x", 5}), std::nullopt},
      {"one that does not parse", json::array({"ormi://x", "not a url"}), std::nullopt},
      {"nested list", json::array({json::array({"ormi://x"})}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(links_from_payload(c.payload), c.links) << c.what;
}

TEST(LinkListener, SerializedLinksAreQuotablePrintableAscii) {
  // What can reach the page script: hostile text, serialized by the parser.
  const char* hostile[] = {
      "ormi://x/\n\r\t\xE2\x80\xA8\xE2\x80\xA9",  "ormi://x/</script><script>alert(1)</script>",
      "ormi:'; alert(1); '",                      "ormi://x/?q=\\'\"`${1}",
      "ormi://x/#\x01\x7f\xC2\x85",               "ormi://user:p\xE2\x80\xA8@host/",
  };
  for (const char* text : hostile) {
    auto links = links_from_payload(json::array({text}));
    ASSERT_TRUE(links) << text;
    for (unsigned char c : links->front()) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << links->front();
  }
}

TEST(PageEvent, ScriptEscapesBackslashesThenQuotes) {
  struct Case {
    const char* link;
    const char* detail;
  };
  const Case cases[] = {
      {"ormi://channel/abc", "ormi://channel/abc"},
      {"ormi://x/a'b", "ormi://x/a\\'b"},
      {"ormi://x/a\\b", "ormi://x/a\\\\b"},
      // A backslash before a quote: both escaped, so the quote cannot end the string.
      {"ormi://x/\\'", "ormi://x/\\\\\\'"},
      {"ormi://x/\"`", "ormi://x/\"`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deep_link_script(c.link),
              std::string("window.dispatchEvent(new CustomEvent('ormi-deeplink', { detail: '") + c.detail + "' }))");
  }
}

TEST(StartupLink, ChannelFromTheLink) {
  struct Case {
    const char* link;
    const char* channel;
  };
  const Case cases[] = {
      {"ormi://channel/abc/", "abc"},
      {"ormi://channel/abc", "abc"},
      {"ormi://other/x", "other/x"},
      {"ormi://channel/", ""},
      {"ormi://ormi://channel/channel/abc///", "abc"},
      // Prefixes in the other order, or differently cased, stay.
      {"ormi://channel/ormi://x", "ormi://x"},
      {"ORMI://channel/abc", "ORMI://channel/abc"},
      {"ormi://Channel/abc", "Channel/abc"},
      {"ormi:channel/abc", "ormi:channel/abc"},
      {"ormi://", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_from_link(c.link), c.channel) << c.link;
}

TEST(StartupLink, ServicePageForTheChannel) {
  const std::string origin = "https://127.0.0.1:47443";
  EXPECT_EQ(channel_page_url(origin, "abc"), "https://127.0.0.1:47443/app?ch=abc");
  EXPECT_EQ(channel_page_url(origin, ""), "https://127.0.0.1:47443/app?ch=");
  EXPECT_EQ(channel_page_url(origin, "other/x"), "https://127.0.0.1:47443/app?ch=other/x");
  // Joined as it stands: what the channel holds stays in the query or beyond.
  EXPECT_EQ(channel_page_url(origin, "a b\"<'"), "https://127.0.0.1:47443/app?ch=a%20b%22%3C%27");
  EXPECT_EQ(channel_page_url(origin, "a&ch=b#frag"), "https://127.0.0.1:47443/app?ch=a&ch=b#frag");
  EXPECT_FALSE(channel_page_url("not an origin", "abc"));
}

}  // namespace

// Links handed over faster than the main loop takes them wait in order, up to a
// count and a number of bytes; later ones are refused, and room comes back as
// links are taken.
TEST(LinkBacklog, KeepsOrderAndRefusesLinksPastItsBounds) {
  LinkBacklog backlog;
  for (std::size_t i = 0; i < LinkBacklog::max_links; ++i) ASSERT_TRUE(backlog.add("ormi://l/" + std::to_string(i)));
  EXPECT_FALSE(backlog.add("ormi://one-too-many"));
  auto first = backlog.take(2);
  EXPECT_EQ(first, (std::vector<std::string>{"ormi://l/0", "ormi://l/1"}));
  EXPECT_TRUE(backlog.add("ormi://after"));
  EXPECT_EQ(backlog.take(LinkBacklog::max_links).back(), "ormi://after");
  EXPECT_TRUE(backlog.empty());

  const std::string big(LinkBacklog::max_bytes / 4, 'x');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(backlog.add(big));
  EXPECT_FALSE(backlog.add("y"));
  backlog.take(1);
  EXPECT_TRUE(backlog.add("y"));
  EXPECT_FALSE(backlog.add(big));
}
