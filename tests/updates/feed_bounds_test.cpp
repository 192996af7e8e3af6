// Feeds that try to exhaust the reader, and where the updater finds its file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "updates/manifest.hpp"
#include "updates/update_check.hpp"

namespace ormi::updates {
namespace {

std::string nested(std::size_t depth, char open, char close, std::string_view inner = "1") {
  std::string out;
  out.reserve(depth * 2 + inner.size() + 64);
  out += R"({"version": "1.0.0", "url": "https://a/", "signature": "s", "x": )";
  for (std::size_t i = 0; i < depth; ++i) {
    out += open;
    if (open == '{') out += R"("k":)";
  }
  out += inner;
  out.append(depth, close);
  out += "}";
  return out;
}

TEST(FeedBounds, DeepNestingIsRefusedBeforeATreeIsBuilt) {
  const std::string refused = "error decoding response body: nested deeper than 128 levels";
  struct Case {
    const char* name;
    std::string body;
    bool accepted;
  };
  const Case cases[] = {
      {"a million arrays", nested(1000000, '[', ']'), false},
      {"a million objects", nested(1000000, '{', '}'), false},
      {"a million unclosed arrays", std::string(1000000, '['), false},
      {"127 levels inside the manifest", nested(127, '[', ']'), true},
      {"128 levels inside the manifest", nested(128, '[', ']'), false},
      {"brackets inside strings do not count", nested(2, '[', ']', '"' + std::string(5000, '[') + '"'), true},
  };
  for (const auto& c : cases) {
    auto doc = decode_json_body(c.body);
    EXPECT_EQ(static_cast<bool>(doc), c.accepted) << c.name;
    if (!doc) {
      EXPECT_EQ(doc.message(), refused) << c.name;
    } else {
      EXPECT_TRUE(read_manifest(*doc)) << c.name;
    }
  }
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(InstallPath, AnEmptyAppImageVariableCountsAsUnset) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  struct Case {
    const char* value;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {nullptr, self},
      {"", self},
      {"/opt/apps/ORMI.AppImage", "/opt/apps/ORMI.AppImage"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("APPIMAGE", c.value);
    auto path = install_path();
    ASSERT_TRUE(path) << path.message();
    EXPECT_EQ(*path, c.expected) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace ormi::updates
