#include "text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace installer;

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\r\nkey\r\n", "key"},
      {"  a b  ", "a b"},
      {"\u00a0\u2028x\u3000\u0085", "x"},
      {"\u200bx", "\u200bx"},          // zero width space is not White_Space
      {"\xff x \xff", "\xff x \xff"},  // stray bytes are ordinary characters
      {"\u2000\u200a\u202f\u205f\u1680y\u2029", "y"},
      {"x\x80\x80\x80\u0085", "x\x80\x80\x80"},
      {"\xe2\x80 x \x80", "\xe2\x80 x \x80"},
      {"\xf0\u2005", "\xf0"},
      {"\u0085", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.want) << c.in;
}

TEST(DoubleQuoted, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://gw/v1", R"("https://gw/v1")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\u00e9 \u65e5\u672c", "\"caf\u00e9 \u65e5\u672c\""},
      {"\u00a0\u0085\u2028", R"("\u00a0\u0085\u2028")"},
      {"\u00ad", R"("\u00ad")"},          // format character
      {"\U0001F600", "\"\U0001F600\""},   // a symbol prints as it is
      {"\U000E0001", R"("\U000e0001")"},  // a tag character does not
      {"\xff\xc3", R"("\xff\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(doubleQuoted(c.in), c.want) << c.in;
}

TEST(WithControlsEscaped, LeavesNothingThatDrivesATerminal) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://gw/v1 (not OpenAI).", "https://gw/v1 (not OpenAI)."},
      {"\x1b]0;x\x07\x1b[2J", R"(\x1b]0;x\x07\x1b[2J)"},
      {std::string("\x00\t\n\r\x7f", 5), R"(\x00\x09\x0a\x0d\x7f)"},
      {"plain but for a DEL\x7f", R"(plain but for a DEL\x7f)"},
      {"\u0085\u009b", R"(\u{0085}\u{009b})"},  // C1, as UTF-8
      {"a\u202eb\u2066c\u2069\u200e\u200f\u061c",
       R"(a\u{202e}b\u{2066}c\u{2069}\u{200e}\u{200f}\u{061c})"},
      {"\xff\x9b\xc3", R"(\xff\x9b\xc3)"},         // bytes that are no UTF-8, a C1 byte among them
      {R"(C:\x1b is text)", R"(C:\x1b is text)"},  // a backslash stays
      {"caf\u00e9 \u2026 \u2014 \u00a0\U0001F600", "caf\u00e9 \u2026 \u2014 \u00a0\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(withControlsEscaped(c.in), c.want) << c.want;
}

TEST(LowerUnicode, MapsLettersAndKeepsStrayBytes) {
  EXPECT_EQ(lowerUnicode("API.OpenAI.COM"), "api.openai.com");
  // U+0130 becomes a plain "i", so two bytes shrink to one: the result can be shorter than the
  // input.
  EXPECT_EQ(lowerUnicode("\u00c9\u0130\xff"), "\u00e9i\xff");
}

// A text with n line feeds gives n + 1 lines, so "" gives one empty line and "\n" gives two. A
// carriage return stays part of its line.
TEST(Lines, EveryNewlineEndsALine) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {""}},
      {"\n", {"", ""}},
      {"a", {"a"}},
      {"a\r\nb\n\nc", {"a\r", "b", "", "c"}},
  };
  for (const auto& c : cases) {
    LineReader reader(c.text);
    std::vector<std::string> got;
    for (std::string_view line; reader.next(line);) got.emplace_back(line);
    EXPECT_EQ(got, c.lines);
    std::string joined;
    appendKeptLines(
        c.text, [](std::string_view) { return true; }, joined);
    EXPECT_EQ(joined, c.text);
  }
}

namespace {

// A fixed seed, so that a failure is seen again.
std::mt19937 seeded(uint32_t seed) { return std::mt19937(seed); }

}  // namespace

// Every place a part can stand, near either end of a text and on either
// side of where sixteen bytes are compared at once, over an alphabet small
// enough that first and last bytes match often: the search finds what a
// plain find() finds.
TEST(ContainsAnyOf, FindsWhatFindFinds) {
  std::mt19937 random = seeded(7);
  auto word = [&](size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += "ab\n\xff"[random() % 4];
    return text;
  };
  for (int round = 0; round < 4000; ++round) {
    std::string text = word(random() % 80);
    std::string parts[3] = {word(1 + random() % 20), word(1 + random() % 5),
                            word(1 + random() % 3)};
    size_t count = 1 + random() % 3;
    bool found = false;
    for (size_t i = 0; i < count; ++i) found |= text.find(parts[i]) != std::string::npos;
    std::string_view a = parts[0];
    std::string_view b = parts[1];
    std::string_view c = parts[2];
    bool said = count == 1   ? containsAnyOf(text, {a})
                : count == 2 ? containsAnyOf(text, {a, b})
                             : containsAnyOf(text, {a, b, c});
    ASSERT_EQ(said, found) << "round " << round;
    ASSERT_EQ(contains(text, a), text.find(a) != std::string::npos) << "round " << round;
  }
  // A part alone in a large text, at each place near its ends.
  std::string large(1 << 16, 'x');
  for (size_t at : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, large.size() - 21,
                    large.size() - 20, large.size() - 5, large.size() - 1}) {
    std::string text = large;
    std::string part = at + 21 <= text.size() ? "vorlhub Codex gateway" : "y";
    text.replace(at, part.size(), part);
    EXPECT_TRUE(containsAnyOf(text, {"OPENAI_", part})) << at;
    EXPECT_FALSE(containsAnyOf(text, {"OPENAI_", "vorlhub Codex gateways"})) << at;
  }
  EXPECT_TRUE(containsAnyOf("", {""}));
  EXPECT_FALSE(containsAnyOf("", {"a"}));
  EXPECT_FALSE(containsAnyOf("abc", {}));
  EXPECT_TRUE(containsAnyOf("abc", {"x", "y", "z", "c"}));
  EXPECT_FALSE(containsAnyOf("abc", {"x", "y", "z", "ca"}));
}
