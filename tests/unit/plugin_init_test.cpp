/*
 * Checks that building an application initialises plugins in the order they were added and stops
 * at the first failure, whose message becomes the build's error. Each plugin writes its name to a
 * journal owned by the test before it succeeds or fails, so the journal shows exactly which ones
 * were reached.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/app.hpp"

namespace {

// Records its initialisation in a shared journal and fails it on request.
class JournalPlugin : public shellkit::Plugin {
 public:
  JournalPlugin(std::string name, bool fails, std::vector<std::string>& journal)
      : name_(std::move(name)), fails_(fails), journal_(journal) {}
  std::string_view name() const override { return name_; }
  shellkit::Status init(shellkit::App&) override {
    // Written before the failure check, so a plugin that fails is in the journal too.
    journal_.push_back(name_);
    if (fails_) return shellkit::fail(name_ + " could not start");
    return {};
  }

 private:
  std::string name_;
  bool fails_;
  std::vector<std::string>& journal_;
};

TEST(Builder, TheFirstPluginThatFailsToInitialiseFailsTheBuild) {
  struct Case {
    const char* what;
    std::vector<bool> fails;  // per plugin a, b, c
    std::vector<std::string> initialised;
    const char* error;
  };
  const Case cases[] = {
      {"the first fails", {true, false, false}, {"a"}, "a could not start"},
      {"the second fails", {false, true, false}, {"a", "b"}, "b could not start"},
      {"two fail: the first of them counts", {false, true, true}, {"a", "b"}, "b could not start"},
  };
  for (const auto& c : cases) {
    // Declared before the builder, and so destroyed after it: the plugins keep a reference to this
    // vector.
    std::vector<std::string> journal;
    shellkit::Builder builder;
    const char* names[] = {"a", "b", "c"};
    for (std::size_t i = 0; i < 3; ++i) builder.plugin(std::make_unique<JournalPlugin>(names[i], c.fails[i], journal));
    // Plugins are initialised before the toolkit: no display is needed to fail.
    auto app = builder.build(shellkit::Context{});
    ASSERT_FALSE(app.has_value()) << c.what;
    EXPECT_EQ(app.message(), c.error) << c.what;
    EXPECT_EQ(journal, c.initialised) << c.what;
  }
}

}  // namespace
