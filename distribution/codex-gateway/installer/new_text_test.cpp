#include "new_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text.hpp"

using namespace installer;

namespace {

std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  LineReader reader(text);
  for (std::string_view line; reader.next(line);) lines.emplace_back(line);
  return lines;
}

std::vector<std::string> linesOf(const NewText& text) {
  std::vector<std::string> lines;
  NewTextLines reader(text);
  for (std::string_view line; reader.next(line);) lines.emplace_back(line);
  return lines;
}

}  // namespace

// A text cut into pieces at any two places (an empty piece among them) reads
// as the whole one does, and holds a word wherever the whole one does.
TEST(NewTextLines, PiecesReadAsTheWholeText) {
  const std::string texts[] = {
      "", "\n", "a", "a\n", "\n\nb", "one\ntwo\n\nCODEX_HOME=x\n", "x CODEX_HOME"};
  for (const auto& whole : texts) {
    for (size_t first = 0; first <= whole.size(); ++first) {
      for (size_t second = first; second <= whole.size(); ++second) {
        // Separate strings, so that no two pieces are one run.
        const std::string parts[] = {whole.substr(0, first), whole.substr(first, second - first),
                                     whole.substr(second)};
        NewText text;
        for (const auto& part : parts) text.keep(part);
        std::string at =
            "\"" + whole + "\" cut at " + std::to_string(first) + ", " + std::to_string(second);
        EXPECT_EQ(linesOf(text), linesOf(whole)) << at;
        EXPECT_EQ(holds(text, "CODEX_HOME"), contains(whole, "CODEX_HOME")) << at;
        EXPECT_EQ(holds(text, "\n\n"), contains(whole, "\n\n")) << at;
      }
    }
  }
}
