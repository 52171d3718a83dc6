/*
 * Tests the YAML parser, the emitter and the scalar rules they share. Layout tests parse a text,
 * emit the tree and compare bytes, while others inspect the parsed nodes or the error message.
 * Style tests tie the two ends together: TextStyle picks how a new string is written, and a
 * randomised round trip checks that emitted text parses back as the same string. The last test
 * covers reading numbers and booleans from text.
 */
#include "pkg/yaml/yaml.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

using namespace ferrolane;

namespace {

// Binary mode keeps line ends as they are on disk, which a byte comparison needs. A file that
// cannot be opened yields an empty string, so callers have to check for that.
std::string ReadTestdata(const std::string& name) {
  std::ifstream f(std::string(FL_SOURCE_DIR) + "/tests/config/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Errors are returned as text, so a failing comparison shows the message in place of the expected
// YAML.
std::string Reemit(const std::string& text) {
  auto [tree, err] = yaml::Parse(text);
  if (err) return "parse error: " + err.Message();
  auto [out, emitErr] = yaml::Emit(tree);
  if (emitErr) return "emit error: " + emitErr.Message();
  return out;
}

}  // namespace

TEST(Yaml, UnchangedTreeOfFourSpaceFileEmitsSameBytes) {
  std::string text = ReadTestdata("commented.yaml");
  // Without this a missing file could pass unnoticed, as empty text compared with empty output.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(Reemit(text), text);
}

TEST(Yaml, ParseKeepsStylesTagsAnchorsAndComments) {
  auto [tree, err] = yaml::Parse(
      "# head\n"
      "a: &x 'one' # line a\n"
      "b: !!str 2\n"
      "c: *x\n"
      "d: [1, {e: f}]\n"
      "g: |\n"
      "    text\n"
      "    # foot of g\n"
      "h: >-\n"
      "    folded\n");
  ASSERT_FALSE(err) << err.Message();
  // The parse result is a list of documents, and a document's first child is its root node.
  const yaml::Node& root = *tree.docs.at(0)->content.at(0);
  ASSERT_EQ(root.kind, yaml::Kind::Mapping);
  // A mapping keeps keys and values alternately in content: pair i has its key at 2i and its value
  // at 2i + 1. Six pairs give 12 nodes, and the value of "d", the fourth pair, is content[7].
  ASSERT_EQ(root.content.size(), 12u);
  const auto& a = *root.content[1];
  // A comment above an entry is attached to its key, one at the end of the line to its value.
  EXPECT_EQ(root.content[0]->head, std::vector<std::string>{"# head"});
  EXPECT_EQ(a.style, yaml::Style::SingleQuoted);
  EXPECT_EQ(a.anchor, "x");
  EXPECT_EQ(a.line, "# line a");
  // The short form !!str is stored expanded, and it makes the 2 resolve as a string where an
  // untagged 2 would be an integer.
  EXPECT_EQ(root.content[3]->tag, "tag:yaml.org,2002:str");
  EXPECT_EQ(yaml::Resolve(*root.content[3]), yaml::Resolved::Str);
  ASSERT_EQ(root.content[5]->kind, yaml::Kind::Alias);
  // The alias node has no text of its own to compare here; Deref leads to the anchored scalar,
  // whose value is without its quotes.
  EXPECT_EQ(yaml::Deref(root.content[5].get())->value, "one");
  EXPECT_TRUE(root.content[7]->flow);
  EXPECT_EQ(root.content[7]->content[1]->kind, yaml::Kind::Mapping);
  // Indented like the text, the "comment" is text of the literal scalar.
  EXPECT_EQ(root.content[9]->style, yaml::Style::Literal);
  EXPECT_EQ(root.content[9]->value, "text\n# foot of g\n");
  EXPECT_EQ(root.content[11]->style, yaml::Style::Folded);
  // The "-" in ">-" strips the final line break, whereas the literal scalar above keeps its own.
  EXPECT_EQ(root.content[11]->value, "folded");
}

// Re-emitting: 4-space indentation, comments where they were, styles kept.
TEST(Yaml, EmitLayout) {
  // In the block scalar case, "|2-" becomes "|4-": the number is the indentation to remove, and it
  // is needed because the text itself starts with two spaces. The folded "x", "y", blank line, "z"
  // reads as "x y\nz\n", so it comes back with "x y" on one line.
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"two spaces become four, comments follow their entries",
       "a:\n  b:\n    c: 1\n    # foot of c\n  # foot of b\n\n# head of d\nd: 1\n",
       "a:\n    b:\n        c: 1\n        # foot of c\n    # foot of b\n\n# head of d\nd: 1\n"},
      {"lists under keys and list-item mappings",
       "k:\n- a: 1\n  b:\n  - x\n- - y\n  - z\n",
       "k:\n    - a: 1\n      b:\n        - x\n    - - y\n      - z\n"},
      {"windows line ends and no final line feed", "a: 1 # one\r\nb:\r\n  - x\r\nc: |\r\n  t\r\n  u", "a: 1 # one\nb:\n    - x\nc: |-\n    t\n    u\n"},
      {"comment after a lone dash and after a key", "- # about item\n  k: v\n- k2: # about value\n    x: 1\n",
       "- # about item\n  k: v\n- k2: # about value\n    x: 1\n"},
      {"flow collections with and without comments",
       "f: {a: 1, b: [x, y], c: }\ng: [\n  a, # after a\n  # before b\n  b\n]\n",
       "f: {a: 1, b: [x, y], c: }\ng: [\n    a, # after a\n    # before b\n    b,\n]\n"},
      {"block scalars keep what they read as", "a: |2-\n    lead\n  next\nb: |+\n  kept\n\nc: >\n  x\n  y\n\n  z\n",
       "a: |4-\n      lead\n    next\nb: |+\n    kept\n\nc: >\n    x y\n\n    z\n"},
      {"anchors, aliases, tags, merge keys", "b: &b {k: 1}\nc:\n  <<: *b\n  t: !custom v\n  s: !!str 5\n",
       "b: &b {k: 1}\nc:\n    <<: *b\n    t: !custom v\n    s: !!str 5\n"},
      {"documents and markers", "%YAML 1.1\n--- # first\na: 1\n...\n---\n- b\n",
       "--- # first\na: 1\n...\n---\n- b\n"},
      {"comment-only and empty files", "# nothing here\n\n# yet\n", "# nothing here\n\n# yet\n"},
      {"comments closing list items are written once, at the item's column",
       "a:\n  - k: v\n    # foot of k\n  # foot of the item\n  - - x\n    # inner\n  # outer\n",
       "a:\n    - k: v\n      # foot of k\n    # foot of the item\n    - - x\n      # inner\n    # outer\n"},
      {"keys needing the explicit form", "? [a, b]\n: v\n? |\n  multi\n: w\n",
       "? [a, b]\n: v\n\"multi\\n\": w\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Reemit(c.in), c.want) << c.name;
    // The expected text must itself come out unchanged; otherwise saving a file repeatedly would
    // keep altering it.
    EXPECT_EQ(Reemit(c.want), c.want) << c.name << " (second pass)";
  }
}

TEST(Yaml, BadInputIsAnErrorNotACrash) {
  // Lines and columns count from 1, byte offsets from 0: in "a: \xff" the bad byte is byte 3. The
  // control character case passes a length of 7 because the literal would otherwise end at its
  // NUL.
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"unclosed flow", "a: [x\n", "line 2, column 1: did not find expected ',' or ']'"},
      {"bad indentation", "a:\n  b: 1\n c: 2\n", "line 3, column 2: did not find expected key"},
      {"unknown alias", "a: *nope\n", "line 1, column 4: unknown anchor 'nope' referenced"},
      {"alias inside its anchor", "a: &x [1, *x]\n", "line 1, column 11: anchor 'x' value contains itself"},
      {"invalid UTF-8", "a: \xff\n", "byte 3: invalid leading UTF-8 octet"},
      {"control character", std::string("a: b\0c\n", 7), "byte 4: control characters are not allowed"},
      {"deep nesting", std::string(100000, '['), "nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    auto [tree, err] = yaml::Parse(c.in);
    ASSERT_TRUE(err) << c.name;
    // want is searched for as a part of the message, so a prefix in front of it does not matter.
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.name << ": " << err.Message();
  }
}

TEST(Yaml, TextStyleForNewValues) {
  using yaml::Style;
  // Three groups: text that would read as another type (numbers, dates, booleans including YAML
  // 1.1 words such as "No" and "1:20") gets double quotes; text that clashes with YAML syntax gets
  // single quotes; text with line breaks becomes literal, unless something like a carriage return
  // or a space before the break calls for double quotes.
  struct Case {
    std::string text;
    Style want;
  } cases[] = {
      {"plain text", Style::Plain},      {"ключ-中文", Style::Plain},     {"a,b[c]", Style::Plain},
      {"", Style::DoubleQuoted},         {"123", Style::DoubleQuoted},   {"-7", Style::DoubleQuoted},
      {"true", Style::DoubleQuoted},     {"No", Style::DoubleQuoted},    {"y", Style::DoubleQuoted},
      {"OFF", Style::DoubleQuoted},      {"~", Style::DoubleQuoted},     {"Null", Style::DoubleQuoted},
      {"0x1F", Style::DoubleQuoted},     {"0o17", Style::DoubleQuoted},  {"0b101", Style::DoubleQuoted},
      {"1_000", Style::DoubleQuoted},    {"1e3", Style::DoubleQuoted},   {".inf", Style::DoubleQuoted},
      {"-.NaN", Style::DoubleQuoted},    {"1:20", Style::DoubleQuoted},  {"2024-01-02", Style::DoubleQuoted},
      {"<<", Style::DoubleQuoted},       {"?x", Style::Plain},           {"R&D <lab>", Style::Plain},
      // Not plain: single quotes, doubled inside.
      {"a: b", Style::SingleQuoted},     {"a #b", Style::SingleQuoted},  {"a:", Style::SingleQuoted},
      {" lead", Style::SingleQuoted},    {"trail ", Style::SingleQuoted}, {"#x", Style::SingleQuoted},
      {"&a", Style::SingleQuoted},       {"*a", Style::SingleQuoted},    {"!t", Style::SingleQuoted},
      {"|x", Style::SingleQuoted},       {">x", Style::SingleQuoted},    {"'q'", Style::SingleQuoted},
      {"\"q\"", Style::SingleQuoted},    {"%x", Style::SingleQuoted},    {"@x", Style::SingleQuoted},
      {"`x", Style::SingleQuoted},       {"[x", Style::SingleQuoted},    {"{x", Style::SingleQuoted},
      {"--- x", Style::SingleQuoted},    {"it's: x", Style::SingleQuoted},
      // Characters single quotes cannot carry.
      {"a\tb", Style::DoubleQuoted},     {"a\nb", Style::Literal},       {" a\n", Style::Literal},
      {"a\r\nb", Style::DoubleQuoted},   {"a \nb", Style::DoubleQuoted}, {"a\x01", Style::DoubleQuoted},
      {"a\xE2\x80\xA8" "b", Style::DoubleQuoted},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml::TextStyle(c.text), c.want) << '"' << c.text << '"';
}

// Whatever style a scalar carries, what is written reads back as the same
// text of the same type: the writer falls back to double quotes when the
// recorded style cannot hold the text.
TEST(Yaml, EveryStyleRoundTripsRandomText) {
  // Pieces are syntax characters, blanks, line breaks of several kinds and words that look like
  // other types, so that joining a few soon gives awkward scalars.
  const std::vector<std::string> pieces = {"a", "Z", " ", "  ", "\t", "\n", "\n\n", ":", ": ", "#", " #", "-", "- ",
                                           "'", "\"", "\\", ",", "[", "}", "&", "*", "!", "|", ">", "%", "@", "`",
                                           "é", "中", "\xF0\x9F\x98\x80", "\r", "\r\n", "\x7F", "\xC2\x85",
                                           "\xE2\x80\xA8", "\xEF\xBB\xBF", "0x1F", "true", "~", "1e3", "no", "---"};
  // A fixed seed repeats the same texts on each run, since the standard defines this generator's
  // sequence.
  std::mt19937 rng(20240521);
  for (int i = 0; i < 3000; i++) {
    std::string text;
    // 0 to 6 pieces, so the empty string is tried too.
    int n = static_cast<int>(rng() % 7);
    for (int k = 0; k < n; k++) text += pieces[rng() % pieces.size()];
    for (auto style : {yaml::Style::Plain, yaml::Style::SingleQuoted, yaml::Style::DoubleQuoted,
                       yaml::Style::Literal, yaml::Style::Folded}) {
      // A plain scalar such as true reads back as a boolean, so the Str check below could not hold
      // for it; plain is tried just where TextStyle would choose it.
      if (style == yaml::Style::Plain && yaml::TextStyle(text) != yaml::Style::Plain) continue;
      auto map = yaml::NewMapping();
      // The key after the text shows whether a scalar swallows what follows or ends too early. The
      // second copy, as the last item of the list, tests the end of the document, where trailing
      // line breaks are easily lost.
      map->content = {yaml::NewScalar("k"), yaml::NewScalar(text, style), yaml::NewScalar("next"),
                      yaml::NewScalar("x")};
      auto seq = yaml::NewSequence();
      seq->content = {map, yaml::NewScalar(text, style)};
      auto [out, err] = yaml::EmitNode(seq);
      ASSERT_FALSE(err) << err.Message();
      auto [back, perr] = yaml::Parse(out);
      ASSERT_FALSE(perr) << perr.Message() << "\n" << out;
      const auto& root = *back.docs.at(0)->content.at(0);
      const auto& v1 = *root.content.at(0)->content.at(1);
      const auto& v2 = *root.content.at(1);
      EXPECT_EQ(v1.value, text) << out;
      EXPECT_EQ(v2.value, text) << out;
      EXPECT_EQ(yaml::Resolve(v1), yaml::Resolved::Str) << out;
      EXPECT_EQ(root.content.at(0)->content.at(3)->value, "x") << out;
      // Stops at the first bad text instead of reporting failures for the rest of the 3000 rounds.
      if (testing::Test::HasFailure()) return;
    }
  }
}

TEST(Yaml, NumbersAndBooleans) {
  EXPECT_EQ(yaml::ParseInt("0x1F"), 31);
  // The sign comes before the base prefix: 0o17 is 8 + 7 = 15, negated.
  EXPECT_EQ(yaml::ParseInt("-0o17"), -15);
  EXPECT_EQ(yaml::ParseInt("0b101"), 5);
  EXPECT_EQ(yaml::ParseInt("+1_000"), 1000);
  // A leading zero alone does not mean octal.
  EXPECT_EQ(yaml::ParseInt("012"), 12);
  // The magnitude is one more than INT64_MAX, so it does not fit a positive int64 before the sign
  // is applied.
  EXPECT_EQ(yaml::ParseInt("-9223372036854775808"), INT64_MIN);
  bool overflow = false;
  // An absent result stands for both a number out of range and text that is no integer; the flag
  // tells that it was the range.
  EXPECT_EQ(yaml::ParseInt("9223372036854775808", &overflow), std::nullopt);
  EXPECT_TRUE(overflow);
  EXPECT_EQ(yaml::ParseInt("1.5"), std::nullopt);
  EXPECT_EQ(yaml::ParseInt("0x"), std::nullopt);
  // The underscore is dropped: 10 * 10^2 = 1000.
  EXPECT_EQ(yaml::ParseFloat("1_0e2"), 1000.0);
  // The second argument decides whether a word like "Yes" counts as a boolean; "FALSE" does even
  // without it.
  EXPECT_EQ(yaml::ParseBool("Yes", true), true);
  EXPECT_EQ(yaml::ParseBool("Yes", false), std::nullopt);
  EXPECT_EQ(yaml::ParseBool("FALSE", false), false);
}
