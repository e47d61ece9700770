/*
 * Checks how a failure picks up context as it passes back through nested Result-returning calls,
 * and how debug_quote escapes text.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace tarnwick {
namespace {

Result<int> inner(bool good) {
  if (!good) return fail("Missing the 'id' column");
  return 7;
}

Result<int> outer(bool good) {
  // On failure the macro returns the wrapped error at once, so v + 1 is never reached; on success
  // v is 7 and outer returns 8.
  TW_ASSIGN_OR_RETURN(int v, with_context(inner(good), "validation failed for nodes table"));
  return v + 1;
}

TEST(ErrorTest, ContextChainRendersOutermostFirst) {
  auto r = with_context(outer(false), "outermost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Missing the 'id' column");
  EXPECT_EQ(r.error().to_string(), "outermost: validation failed for nodes table: Missing the 'id' column");
  EXPECT_EQ(*outer(true), 8);
}

TEST(ErrorTest, DebugQuoteEscapes) {
  EXPECT_EQ(debug_quote("a"), "\"a\"");
  EXPECT_EQ(debug_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(debug_quote("x\ny\x01"), "\"x\\ny\\u{1}\"");
  EXPECT_EQ(debug_quote("é"), "\"é\"");
}

}  // namespace
}  // namespace tarnwick
