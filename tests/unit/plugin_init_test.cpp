#include <gtest/gtest.h>

#include <optional>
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

// Records its initialisation and its exit, and fails its init with the error given.
class EndingPlugin : public shellkit::Plugin {
 public:
  EndingPlugin(std::string name, std::optional<shellkit::Error> failure, std::vector<std::string>& journal)
      : name_(std::move(name)), failure_(std::move(failure)), journal_(journal) {}
  std::string_view name() const override { return name_; }
  shellkit::Status init(shellkit::App&) override {
    journal_.push_back("init " + name_);
    if (failure_) return *failure_;
    return {};
  }
  void exit(shellkit::App&) override { journal_.push_back("exit " + name_); }

 private:
  std::string name_;
  std::optional<shellkit::Error> failure_;
  std::vector<std::string>& journal_;
};

// A hand-over is told by its kind, not its words: the plugins that started let
// go of what they hold, and the start-up may end quietly. Any other failure,
// whatever it says, is a failure.
TEST(Builder, AHandOverIsToldByItsKind) {
  struct Case {
    const char* what;
    shellkit::Error failure;
    bool handed_over;
    std::vector<std::string> journal;
  };
  const Case cases[] = {
      {"handed over", shellkit::handed_over(), true, {"init a", "init b", "exit a"}},
      {"a failure in the same words", shellkit::fail("handed over"), false, {"init a", "init b"}},
      {"another failure", shellkit::fail("no bus"), false, {"init a", "init b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> journal;
    shellkit::Builder builder;
    builder.plugin(std::make_unique<EndingPlugin>("a", std::nullopt, journal));
    builder.plugin(std::make_unique<EndingPlugin>("b", c.failure, journal));
    builder.plugin(std::make_unique<EndingPlugin>("c", std::nullopt, journal));
    auto app = builder.build(shellkit::Context{});
    ASSERT_FALSE(app.has_value()) << c.what;
    EXPECT_EQ(app.message(), c.failure.message) << c.what;
    EXPECT_EQ(shellkit::is_handed_over(app.error()), c.handed_over) << c.what;
    EXPECT_EQ(journal, c.journal) << c.what;
  }
}

}  // namespace
