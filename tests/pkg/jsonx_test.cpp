/*
 * Checks JSON output and the helpers that read members from parsed documents. Output is compared
 * byte for byte, including escapes, member order and the repair of invalid UTF-8. The readers
 * return an error that is false on success and write to a variable supplied by the caller, so both
 * are checked.
 */
#include "pkg/jsonx/jsonx.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "pkg/jsonx/member.h"

using namespace ferrolane;

TEST(Jsonx, EscapesHTMLCharactersAndSeparators) {
  // The ordered type keeps b before a as inserted; the plain type used further down sorts its
  // keys.
  jsonx::ordered_json v = {{"b", "a<b>&c\xE2\x80\xA8\xE2\x80\xA9"}, {"a", "中文"}};
  EXPECT_EQ(jsonx::Marshal(v), "{\"b\":\"a\\u003cb\\u003e\\u0026c\\u2028\\u2029\",\"a\":\"中文\"}");
}

TEST(Jsonx, InvalidUTF8BecomesReplacementCharacter) {
  // The byte FF cannot occur in UTF-8, and the C3 below lacks its second byte. Each becomes
  // U+FFFD, encoded as EF BF BD.
  jsonx::json v = std::string("ok\xFF");
  EXPECT_EQ(jsonx::Marshal(v), "\"ok\xEF\xBF\xBD\"");
  EXPECT_EQ(jsonx::ValidUTF8("a\xC3"), "a\xEF\xBF\xBD");
}

TEST(Jsonx, IndentedFormHasBlankAfterColonAndEmptyObject) {
  jsonx::json v = {{"z", 1}, {"a", jsonx::json::object()}};
  EXPECT_EQ(jsonx::Marshal(v, 2), "{\n  \"a\": {},\n  \"z\": 1\n}");
}

TEST(Jsonx, FindMemberPrefersExactThenIgnoresCase) {
  // Proxy_ID comes first in the text, so taking the first case-insensitive match would return x
  // instead of y.
  auto v = jsonx::json::parse(R"({"Proxy_ID":"x","proxy_id":"y","CITY":"c"})");
  EXPECT_EQ(jsonx::FindMember(v, "proxy_id")->get<std::string>(), "y");
  EXPECT_EQ(jsonx::FindMember(v, "city")->get<std::string>(), "c");
  EXPECT_EQ(jsonx::FindMember(v, "none"), nullptr);
}

// Every decoder of outside JSON reads its members here: absent and null
// leave the field alone, another type fails naming the member.
TEST(Jsonx, ReadMemberIntegers) {
  const std::string wantInt = "json: cannot unmarshal member \"v\": want integer";
  struct Case {
    const char* doc;
    std::string err;
    std::int64_t value;
  } cases[] = {
      {R"({})", "", 7},
      {R"({"v":null})", "", 7},
      {R"({"V":-3})", "", -3},
      {R"({"v":9223372036854775807})", "", INT64_MAX},
      {R"({"v":9223372036854775808})", wantInt, 7},  // would wrap to a negative number
      {R"({"v":1.5})", wantInt, 7},
      {R"({"v":"1"})", wantInt, 7},
  };
  for (const auto& c : cases) {
    // Starts at 7, so a field left alone can be told from one set to zero.
    std::int64_t value = 7;
    EXPECT_EQ(jsonx::ReadMember(jsonx::json::parse(c.doc), "v", value).Message(), c.err) << c.doc;
    EXPECT_EQ(value, c.value) << c.doc;
  }
}

TEST(Jsonx, ReadMemberStringsAndBooleans) {
  auto doc = jsonx::json::parse(R"({"s":"x","b":true,"n":null,"i":1})");
  std::string s = "keep";
  bool b = false;
  // Null is a success that keeps the old text, hence the check before s is really read.
  EXPECT_FALSE(jsonx::ReadMember(doc, "n", s));
  EXPECT_EQ(s, "keep");
  EXPECT_FALSE(jsonx::ReadMember(doc, "s", s));
  EXPECT_FALSE(jsonx::ReadMember(doc, "b", b));
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(b);
  // The wrong-type reads come last, with the error naming the member and the type wanted.
  EXPECT_EQ(jsonx::ReadMember(doc, "i", s).Message(), "json: cannot unmarshal member \"i\": want string");
  EXPECT_EQ(jsonx::ReadMember(doc, "s", b).Message(), "json: cannot unmarshal member \"s\": want boolean");
}

TEST(Jsonx, NeedObjectNamesWhatItFound) {
  EXPECT_FALSE(jsonx::NeedObject(jsonx::json::object(), "Rec"));
  EXPECT_EQ(jsonx::NeedObject(jsonx::json::array(), "Rec").Message(), "json: cannot unmarshal array into Rec");
  EXPECT_EQ(jsonx::NeedObject(jsonx::json(nullptr), "Rec").Message(), "json: cannot unmarshal null into Rec");
}
