#include "pkg/jsonx/jsonx.h"

#include <gtest/gtest.h>

using namespace ferrolane;

TEST(Jsonx, EscapesHTMLCharactersAndSeparators) {
  jsonx::ordered_json v = {{"b", "a<b>&c\xE2\x80\xA8\xE2\x80\xA9"}, {"a", "中文"}};
  EXPECT_EQ(jsonx::Marshal(v), "{\"b\":\"a\\u003cb\\u003e\\u0026c\\u2028\\u2029\",\"a\":\"中文\"}");
}

TEST(Jsonx, InvalidUTF8BecomesReplacementCharacter) {
  jsonx::json v = std::string("ok\xFF");
  EXPECT_EQ(jsonx::Marshal(v), "\"ok\xEF\xBF\xBD\"");
  EXPECT_EQ(jsonx::ValidUTF8("a\xC3"), "a\xEF\xBF\xBD");
}

TEST(Jsonx, IndentedFormHasBlankAfterColonAndEmptyObject) {
  jsonx::json v = {{"z", 1}, {"a", jsonx::json::object()}};
  EXPECT_EQ(jsonx::Marshal(v, 2), "{\n  \"a\": {},\n  \"z\": 1\n}");
}

TEST(Jsonx, FindMemberPrefersExactThenIgnoresCase) {
  auto v = jsonx::json::parse(R"({"Proxy_ID":"x","proxy_id":"y","CITY":"c"})");
  EXPECT_EQ(jsonx::FindMember(v, "proxy_id")->get<std::string>(), "y");
  EXPECT_EQ(jsonx::FindMember(v, "city")->get<std::string>(), "c");
  EXPECT_EQ(jsonx::FindMember(v, "none"), nullptr);
}
