/*
 * Checks how TRY unwraps a result inside functions that return a Result or a Status themselves.
 * Small helpers succeed or fail on request, and the chain functions call them through TRY, noting
 * their progress in an int the caller owns. The tests then compare that progress, the value and
 * the failure's message and kind, so an early return in the wrong place shows as well as a changed
 * error. Move-only values get a path of their own.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/core/result.hpp"

namespace {

using shellkit::ErrorKind;
using shellkit::Result;
using shellkit::Status;
using shellkit::fail;

Result<int> number(bool ok, ErrorKind kind = ErrorKind::failed) {
  if (!ok) return fail("no number here", kind);
  return 41;
}

Status step(bool ok, ErrorKind kind = ErrorKind::failed) {
  if (!ok) return fail("the step failed", kind);
  return {};
}

// Each TRY either hands its value on or leaves the function with that failure:
// `reached` tells how far the function got.
Result<std::string> chain(bool first, bool second, ErrorKind kind, int& reached) {
  // The tests pass in -1, so a 0 afterwards shows that the function was entered and left at the
  // first TRY.
  reached = 0;
  int n = TRY(number(first, kind));
  reached = 1;
  // A Status carries no value, so here TRY stands as a plain statement.
  TRY(step(second, kind));
  reached = 2;
  return std::to_string(n + 1);
}

// The failure of a Result<int> leaves through a Status: the value type changes on the way, the
// message and kind must not.
Status chain_status(bool first, int& reached) {
  reached = 0;
  TRY(number(first, ErrorKind::no_room));
  reached = 1;
  return {};
}

Result<std::unique_ptr<int>> boxed(int v) { return std::make_unique<int>(v); }

Result<int> unbox() {
  std::unique_ptr<int> p = TRY(boxed(7));  // a move-only value comes out whole
  Result<std::unique_ptr<int>> named = boxed(8);
  // A unique_ptr cannot be copied out of a named result, so the move has to be spelled out.
  std::unique_ptr<int> q = TRY(std::move(named));
  const Result<int> kept = number(true);
  int r = TRY(kept);  // a named result is read, not emptied
  // Reading kept again after its TRY shows that it still holds 41.
  return *p + *q + r + kept.value();
}

TEST(Try, GivesTheValueOrPassesTheFailureOnUnchanged) {
  struct Case {
    bool first, second;
    ErrorKind kind;
    int reached;
    const char* message;  // nullptr: success
  };
  const Case cases[] = {
      {true, true, ErrorKind::failed, 2, nullptr},
      {false, true, ErrorKind::failed, 0, "no number here"},
      {false, true, ErrorKind::handed_over, 0, "no number here"},
      {true, false, ErrorKind::no_room, 1, "the step failed"},
  };
  for (const auto& c : cases) {
    int reached = -1;
    auto r = chain(c.first, c.second, c.kind, reached);
    EXPECT_EQ(reached, c.reached);
    if (!c.message) {
      ASSERT_TRUE(r) << r.message();
      // 41 from number, plus one, as text.
      EXPECT_EQ(*r, "42");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.message(), c.message);
      EXPECT_TRUE(r.failed_with(c.kind));
    }
  }
}

TEST(Try, WorksInFunctionsThatGiveAStatusAndOnMoveOnlyValues) {
  int reached = -1;
  EXPECT_TRUE(chain_status(true, reached));
  EXPECT_EQ(reached, 1);
  auto s = chain_status(false, reached);
  EXPECT_EQ(reached, 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.message(), "no number here");
  EXPECT_TRUE(s.failed_with(ErrorKind::no_room));

  auto sum = unbox();
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, 7 + 8 + 41 + 41);
}

}  // namespace
