// Text helpers shared by every part of the installer: trimming, UTF-8,
// Unicode lower-casing, lines, and the double-quoted form.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace installer {

// Unicode White_Space: the fixed list of characters the installer trims.
bool isWhiteSpace(char32_t c);

// U+0000 to U+001F and U+007F to U+009F; -1 stands for a stray byte, which
// is not one.
inline bool isControl(long c) { return (c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F); }

// Removes leading and trailing white space; bytes that are not well-formed
// UTF-8 count as ordinary characters.
std::string_view trim(std::string_view text);

bool isValidUTF8(std::string_view text);

// Simple Unicode lower-case mapping, code point by code point; bytes that
// are not well-formed UTF-8 are copied unchanged.
std::string lowerUnicode(std::string_view text);

// A host name as a resolver takes it (UTS #46 mapping): percent-decoded
// (bytes that do not form UTF-8 become U+FFFD), NFKC case folded, the
// ideographic and full-width full stops read as ".", default-ignorable
// characters (a soft hyphen) gone.
std::string hostAsResolved(std::string_view host);

// The double-quoted form: printable characters as they are, everything else
// with a backslash escape; always valid as a TOML basic string for text
// without control characters.
std::string doubleQuoted(std::string_view text);

// Text from a file, the environment or another program as a report shows
// it, so that none of it can drive the terminal or turn the line around:
// each C0 control and DEL as \xNN, each C1 control and bidirectional
// control as \u{NNNN}, each byte that is not well-formed UTF-8 as \xNN
// (lower-case hex digits); everything else as it is, a backslash too.
std::string withControlsEscaped(std::string_view text);

bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
bool contains(std::string_view text, std::string_view part);
// Whether the text holds any of the parts: one pass over it for all.
bool containsAnyOf(std::string_view text, std::initializer_list<std::string_view> parts);

// Whether the trimmed line may begin with one of `firsts`: false only when
// its first byte is plain ASCII, not white space and none of them. Lets the
// filters that look at every line of a large file skip most of them.
inline bool mayBeginWithOneOf(std::string_view line, std::string_view firsts) {
  if (line.empty()) return true;
  auto c = static_cast<unsigned char>(line[0]);
  if (c >= 0x80 || c == ' ' || (c >= '\t' && c <= '\r')) return true;
  // A loop, not find(): the set is a few characters and this runs per line.
  for (char first : firsts)
    if (first == static_cast<char>(c)) return true;
  return false;
}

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
// Returns whether any line was kept. Runs of kept lines are copied whole.
template <class Keep>
bool appendKeptLines(std::string_view text, Keep keep, std::string& out) {
  constexpr size_t none = std::string_view::npos;
  bool any = false;
  size_t runStart = none;
  size_t runEnd = 0;
  auto flush = [&] {
    if (runStart == none) return;
    if (any) out += '\n';
    out.append(text.substr(runStart, runEnd - runStart));
    any = true;
    runStart = none;
  };
  for (size_t pos = 0;;) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == none ? text.size() : nl;
    if (keep(text.substr(pos, end - pos))) {
      if (runStart == none) runStart = pos;
      runEnd = end;
    } else {
      flush();
    }
    if (nl == none) break;
    pos = nl + 1;
  }
  flush();
  return any;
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
