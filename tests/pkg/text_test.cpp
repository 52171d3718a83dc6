/*
 * Checks Quote against a table of inputs: the result is wrapped in double quotes, with control
 * characters, invisible Unicode characters and invalid bytes escaped, while printable UTF-8 passes
 * through.
 */
#include "pkg/text/quote.h"

#include <gtest/gtest.h>

#include <string>

using ferrolane::text::Quote;

TEST(Text, QuoteEscapesLikeTheDaemonsMessages) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"up", "\"up\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n\a\x01\x7f", "\"\\t\\r\\n\\a\\x01\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable UTF-8 stays
      {"\xff" "x\xc3", "\"\\xffx\\xc3\""},  // invalid bytes one by one
      {"\xc2\xa0\xe2\x80\x8b", "\"\\u00a0\\u200b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << Quote(c.in);
}
