#include "toml_lines.hpp"

#include <array>

namespace installer {

namespace {

constexpr size_t npos = std::string_view::npos;

// The characters that can open or close a value that spans lines, or end
// what is TOML on a line.
constexpr auto kSpecial = [] {
  std::array<bool, 256> special{};
  for (unsigned char c : std::string_view("\"'[]{}#")) special[c] = true;
  return special;
}();

size_t findSpecial(std::string_view line, size_t at) {
  for (; at < line.size(); ++at)
    if (kSpecial[static_cast<unsigned char>(line[at])]) return at;
  return npos;
}

size_t skipBlanks(std::string_view line, size_t at) {
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  return at;
}

// The end of a one-line string that opens at `at`, or the end of the line.
size_t endOfString(std::string_view line, size_t at, char quote) {
  for (size_t i = at + 1; i < line.size(); ++i) {
    if (quote == '"' && line[i] == '\\') {
      ++i;
    } else if (line[i] == quote) {
      return i + 1;
    }
  }
  return line.size();
}

}  // namespace

// Looks for the end of the open multi-line string from `at`; returns the
// position after it, or npos when the string goes on past this line.
size_t TomlLines::closeMultiLine(std::string_view line, size_t at) {
  char quote = string_ == String::basic ? '"' : '\'';
  for (size_t i = at; i < line.size(); ++i) {
    if (quote == '"' && line[i] == '\\') {
      ++i;
      continue;
    }
    if (line.compare(i, 3, quote == '"' ? "\"\"\"" : "'''") != 0) continue;
    // Up to two quotes of the content may stand right before the closing three.
    size_t end = i + 3;
    while (end < line.size() && end < i + 5 && line[end] == quote) ++end;
    string_ = String::none;
    return end;
  }
  return npos;
}

void TomlLines::scanValue(std::string_view line, size_t at) {
  for (size_t i = at; i < line.size();) {
    i = findSpecial(line, i);
    if (i == npos) return;
    char c = line[i];
    if (c == '#') return;
    if (c == '"' || c == '\'') {
      if (line.compare(i, 3, c == '"' ? "\"\"\"" : "'''") == 0) {
        string_ = c == '"' ? String::basic : String::literal;
        i = closeMultiLine(line, i + 3);
        if (i == npos) return;
      } else {
        i = endOfString(line, i, c);
      }
      continue;
    }
    if (c == '[' || c == '{')
      ++depth_;
    else if (depth_ > 0)
      --depth_;
    ++i;
  }
}

void TomlLines::feed(std::string_view line) {
  size_t at = 0;
  if (string_ != String::none) {
    at = closeMultiLine(line, 0);
    if (at == npos) return;
  }
  if (depth_ > 0 || at > 0) {
    scanValue(line, at);
    return;
  }
  at = skipBlanks(line, 0);
  if (at == line.size() || line[at] == '#') return;
  if (line[at] == '[') {  // a table header: it cannot span lines
    inTable_ = true;
    return;
  }
  // A key, bare, quoted or dotted, then "=" and the value.
  while (at < line.size() && line[at] != '=') {
    if (line[at] == '"' || line[at] == '\'')
      at = endOfString(line, at, line[at]);
    else if (line[at] == '#')
      return;
    else
      ++at;
  }
  if (at < line.size()) scanValue(line, at + 1);
}

}  // namespace installer
