/*
 * Pins how an error gathers context and how the two propagation macros hand it on.
 * parse_positive() is the source of failures; doubled() either unwraps its value or returns early
 * with added context, while check() returns early with the error unchanged. The tests compare the
 * rendered text.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

namespace trelm {
namespace {

Result<int> parse_positive(int value) {
  if (value <= 0) return fail("not positive: {}", value);
  return value;
}

Result<int> doubled(int value) {
  int v = TRELM_TRY_CTX(parse_positive(value), "reading the count");
  return v * 2;
}

Status check(int value) {
  TRELM_TRY_VOID(parse_positive(value));
  return {};
}

TEST(Error, RendersMessageAndCausesJoined) {
  Error e("top", {"middle", "bottom"});
  EXPECT_EQ(e.to_string(), "top: middle: bottom");
  EXPECT_EQ(Error("alone").to_string(), "alone");
}

TEST(Error, ContextPushesTheOldMessageDown) {
  // The second context() call puts "writing config" in front of "disk full" in the causes, which
  // is why the newest context is read first.
  Error e = Error("disk full").context("writing config").context("init failed");
  EXPECT_EQ(e.message(), "init failed");
  ASSERT_EQ(e.causes().size(), 2u);
  EXPECT_EQ(e.to_string(), "init failed: writing config: disk full");
  EXPECT_EQ(Error("a").caused_by("b").to_string(), "a: b");
}

TEST(Error, TryPropagatesWithContextAndPassesValues) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "reading the count: not positive: -1");
  EXPECT_TRUE(check(1));
  EXPECT_EQ(check(0).error().to_string(), "not positive: 0");
  EXPECT_EQ(with_context(parse_positive(-2), "outer").error().to_string(), "outer: not positive: -2");
  EXPECT_EQ(with_context(parse_positive(3), "outer").value(), 3);
}

}  // namespace
}  // namespace trelm
