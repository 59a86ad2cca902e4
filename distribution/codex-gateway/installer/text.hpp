// Text helpers shared by every part of the installer: trimming, UTF-8,
// Unicode lower-casing, lines, and the double-quoted form.
#pragma once

#include <string>
#include <string_view>

namespace installer {

// Unicode White_Space: the fixed list of characters the installer trims.
bool isWhiteSpace(char32_t c);

// Removes leading and trailing white space; bytes that are not well-formed
// UTF-8 count as ordinary characters.
std::string_view trim(std::string_view text);

bool isValidUTF8(std::string_view text);

// Simple Unicode lower-case mapping, code point by code point; bytes that
// are not well-formed UTF-8 are copied unchanged.
std::string lowerUnicode(std::string_view text);

// The double-quoted form: printable characters as they are, everything else
// with a backslash escape; always valid as a TOML basic string for text
// without control characters.
std::string doubleQuoted(std::string_view text);

bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
bool contains(std::string_view text, std::string_view part);

// The lines of a text one at a time, split at every "\n"; a final newline
// yields a last empty line. Nothing is copied.
class LineReader {
public:
  explicit LineReader(std::string_view text) : rest_(text) {}
  bool next(std::string_view& line);

private:
  std::string_view rest_;
  bool done_ = false;
};

// Appends the lines for which keep(line) holds to out, joined by "\n".
// Returns whether any line was kept.
template <class Keep>
bool appendKeptLines(std::string_view text, Keep keep, std::string& out) {
  LineReader lines(text);
  bool first = true;
  for (std::string_view line; lines.next(line);) {
    if (!keep(line)) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return !first;
}

// Calls visit(codePoint, bytes) for each character; a byte that is not part
// of a well-formed sequence is passed as one character with codePoint -1.
template <class Visit>
void forEachCodePoint(std::string_view text, Visit visit);

// Length of the well-formed UTF-8 sequence at the start of text, or 0.
size_t decodeUTF8(std::string_view text, char32_t& codePoint);

template <class Visit>
void forEachCodePoint(std::string_view text, Visit visit) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    size_t n = decodeUTF8(text.substr(i), c);
    if (n == 0) {
      visit(static_cast<long>(-1), text.substr(i, 1));
      ++i;
    } else {
      visit(static_cast<long>(c), text.substr(i, n));
      i += n;
    }
  }
}

}  // namespace installer
