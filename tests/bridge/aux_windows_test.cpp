#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "bridge/aux_windows.hpp"
#include "bridge/opener_plugin.hpp"
#include "config/record.hpp"

namespace {

using shellkit::Status;
using shellkit::WindowSpec;

std::uint64_t number_of(const std::string& label) { return std::stoull(label.substr(4)); }

TEST(AuxWindows, EveryAttemptSpendsANumberEvenWhenCreationFails) {
  std::vector<std::string> created;
  auto ok = [&](const WindowSpec& s) -> Status {
    created.push_back(s.label);
    return {};
  };
  auto broken = [](const WindowSpec&) -> Status { return shellkit::fail("no display"); };
  std::string first = ormi::bridge::open_aux_window(ok);
  std::string failed = ormi::bridge::open_aux_window(broken);
  std::string next = ormi::bridge::open_aux_window(ok);
  EXPECT_EQ(first.rfind("aux-", 0), 0u);
  EXPECT_EQ(number_of(failed), number_of(first) + 1);
  EXPECT_EQ(number_of(next), number_of(failed) + 1) << "the failed label is never reused";
  EXPECT_EQ(created, (std::vector<std::string>{first, next}));
}

TEST(AuxWindows, SpecRepeatsTheMainWindowsLook) {
  WindowSpec s = ormi::bridge::aux_window_spec("aux-7");
  EXPECT_EQ(s.label, "aux-7");
  EXPECT_EQ(s.page, "index.html");
  EXPECT_EQ(s.title, "ORMI");
  EXPECT_EQ(s.width, 1280);
  EXPECT_EQ(s.height, 820);
  EXPECT_EQ(*s.min_size, std::make_pair(380, 500));
  EXPECT_EQ(s.user_agent, ormi::config::user_agent);
  EXPECT_TRUE(s.visible);
  EXPECT_FALSE(s.center);
}

TEST(AuxWindows, ConcurrentRequestsGetDistinctLabels) {
  std::mutex m;
  std::set<std::string> labels;
  auto record = [&](const WindowSpec& s) -> Status {
    std::lock_guard lk(m);
    labels.insert(s.label);
    return {};
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) ormi::bridge::open_aux_window(record);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(labels.size(), 1600u);
}

TEST(OpenerScope, AllowAndDenyPatterns) {
  nlohmann::json scope = {{"allow", {{{"url", "http://**"}}, {{"url", "https://**"}}}}, {"deny", nlohmann::json::array()}};
  shellkit::AccessDecision access{true, {&scope}};
  EXPECT_TRUE(ormi::bridge::url_in_scope("https://example.com/x", access));
  EXPECT_TRUE(ormi::bridge::url_in_scope("http://a", access));
  EXPECT_FALSE(ormi::bridge::url_in_scope("mailto:a@b.c", access));
  EXPECT_FALSE(ormi::bridge::url_in_scope("file:///etc/passwd", access));
  EXPECT_FALSE(ormi::bridge::url_in_scope("tel:123", access));
  nlohmann::json deny = {{"allow", {{{"url", "https://**"}}}}, {"deny", {{{"url", "https://evil.test/*"}}}}};
  shellkit::AccessDecision denied{true, {&deny}};
  EXPECT_FALSE(ormi::bridge::url_in_scope("https://evil.test/x", denied));
  EXPECT_FALSE(ormi::bridge::url_in_scope("https://a", shellkit::AccessDecision{true, {}})) << "no scope, no URL";
}

}  // namespace
