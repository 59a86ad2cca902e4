#include "text.hpp"

#include <gtest/gtest.h>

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
  EXPECT_EQ(lowerUnicode("\u00c9\u0130\xff"), "\u00e9i\xff");
}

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
