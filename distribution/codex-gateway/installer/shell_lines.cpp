#include "shell_lines.hpp"

#include <algorithm>
#include <array>

namespace installer {

namespace {

// Characters that end a word and may begin an operator.
bool isMeta(char c) {
  return c == ' ' || c == '\t' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' ||
         c == '(' || c == ')';
}

// The characters that may change the state in code; every other one is
// passed over in a tight loop, so that a large file costs little.
constexpr std::array<bool, 256> kCodeSpecial = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : std::string_view("'\"`\\$<#()")) table[c] = true;
  return table;
}();

}  // namespace

bool ShellLines::isCode(Frame frame) {
  return frame == Frame::code || frame == Frame::substitution || frame == Frame::backtick;
}

bool ShellLines::atCommandStart() const { return !continued_ && inCode(); }

// A here-document named on the command takes the lines after it, however
// the command ends.
bool ShellLines::continues() const { return continued_ && declared_.empty() && inCode(); }

// Commands start in the script itself and inside a command substitution of
// either form, also one inside a quoted string: only a here-document's body
// and the quoted text itself are data.
bool ShellLines::inCode() const { return bodies_.empty() && isCode(frames_.back()); }

// The construct right inside the innermost code: what has to close before a
// command could start again. A here-document named on a command that a
// backslash continues takes the lines after its end.
size_t ShellLines::openedOn() const {
  if (!bodies_.empty()) return bodies_.front().openedOn;
  if (!declared_.empty()) return declared_.front().openedOn;
  size_t code = frames_.size() - 1;
  while (!isCode(frames_[code])) --code;
  return code + 1 < frames_.size() ? openedOn_[code + 1] : 0;
}

bool ShellLines::operator==(const ShellLines& other) const {
  auto sameDocs = [](const auto& a, const auto& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
      return x.word == y.word && x.stripTabs == y.stripTabs;
    });
  };
  return frames_ == other.frames_ && depths_ == other.depths_ && continued_ == other.continued_ &&
         sameDocs(declared_, other.declared_) && sameDocs(bodies_, other.bodies_);
}

void ShellLines::feed(std::string_view line) { feed(line, line_ + 1); }

void ShellLines::feed(std::string_view line, size_t number) {
  line_ = number;
  if (!bodies_.empty()) {
    const HereDoc& body = bodies_.front();
    std::string_view text = line;
    if (body.stripTabs) text.remove_prefix(std::min(text.find_first_not_of('\t'), text.size()));
    if (text == body.word) bodies_.pop_front();
    return;
  }
  continued_ = false;
  scan(line);
  // A here-document's body begins on the line after the command that names
  // it has ended.
  if (!continued_) {
    for (auto& doc : declared_) bodies_.push_back(std::move(doc));
    declared_.clear();
  }
}

// The word after "<<" at `at` (after "-" and blanks), its quotes taken off,
// kept for the lines to come; where reading goes on.
size_t ShellLines::hereDocAt(std::string_view line, size_t at) {
  HereDoc doc;
  doc.openedOn = line_;
  if (at < line.size() && line[at] == '-') {
    doc.stripTabs = true;
    ++at;
  }
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  while (at < line.size() && !isMeta(line[at])) {
    char c = line[at];
    if (c == '\\' && at + 1 < line.size()) {
      doc.word += line[at + 1];
      at += 2;
    } else if (c == '\'' || c == '"') {
      size_t close = line.find(c, at + 1);
      if (close == std::string_view::npos) close = line.size();
      doc.word += line.substr(at + 1, close - at - 1);
      at = close + 1;
    } else {
      doc.word += c;
      ++at;
    }
  }
  if (!doc.word.empty()) declared_.push_back(std::move(doc));
  return at;
}

void ShellLines::scan(std::string_view line) {
  bool wordStart = true;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    char next = i + 1 < line.size() ? line[i + 1] : '\0';
    Frame frame = frames_.back();
    auto push = [&](Frame f) {
      frames_.push_back(f);
      depths_.push_back(0);
      openedOn_.push_back(line_);
    };
    auto pop = [&] {
      if (frames_.size() > 1) {
        frames_.pop_back();
        depths_.pop_back();
        openedOn_.pop_back();
      }
    };
    if (c == '\\' && frame != Frame::single) {
      if (i + 1 == line.size()) continued_ = true;
      ++i;
      wordStart = false;
      continue;
    }
    switch (frame) {
    case Frame::single:
      if (c == '\'') pop();
      continue;
    case Frame::dbl:
    case Frame::parameter:
      if ((frame == Frame::dbl && c == '"') || (frame == Frame::parameter && c == '}')) {
        pop();
      } else if (c == '$' && next == '(') {
        push(line.substr(i + 1, 2) == "((" ? Frame::arithmetic : Frame::substitution);
        i += frames_.back() == Frame::arithmetic ? 2 : 1;
        wordStart = true;
      } else if (c == '$' && next == '{') {
        push(Frame::parameter);
        ++i;
      } else if (c == '`') {
        push(Frame::backtick);
        wordStart = true;
      } else if (frame != Frame::dbl && (c == '\'' || c == '"')) {
        push(c == '\'' ? Frame::single : Frame::dbl);
      }
      continue;
    case Frame::arithmetic:
      if (c == '(') {
        ++depths_.back();
      } else if (c == ')') {
        if (depths_.back() > 0) {
          --depths_.back();
        } else if (next == ')') {
          pop();
          ++i;
        }
      }
      continue;
    case Frame::code:
    case Frame::substitution:
    case Frame::backtick:
      break;
    }
    if (!kCodeSpecial[static_cast<unsigned char>(c)]) {
      wordStart = isMeta(c);
      continue;
    }
    bool atWord = wordStart;
    wordStart = false;
    switch (c) {
    case '#':
      if (!atWord) break;
      // A comment runs to the end of the line; in backquotes the shell
      // finds the closing one before it reads any comment.
      if (frame != Frame::backtick) return;
      while (i < line.size() && line[i] != '`') i += line[i] == '\\' ? 2 : 1;
      if (i >= line.size()) return;
      pop();
      break;
    case '\'':
      push(Frame::single);
      break;
    case '"':
      push(Frame::dbl);
      break;
    case '`':
      if (frame == Frame::backtick) {
        pop();
      } else {
        push(Frame::backtick);
        wordStart = true;
      }
      break;
    case '$':
      if (next == '(') {
        push(line.substr(i + 1, 2) == "((" ? Frame::arithmetic : Frame::substitution);
        i += frames_.back() == Frame::arithmetic ? 2 : 1;
        wordStart = true;
      } else if (next == '{') {
        push(Frame::parameter);
        ++i;
      }
      break;
    case '(':
      if (next == '(') {
        push(Frame::arithmetic);
        ++i;
      } else {
        ++depths_.back();
      }
      wordStart = true;
      break;
    case ')':
      if (depths_.back() > 0)
        --depths_.back();
      else if (frame == Frame::substitution)
        pop();
      wordStart = true;
      break;
    case '<':
      if (next == '<' && (i + 2 >= line.size() || line[i + 2] != '<')) {
        i = hereDocAt(line, i + 2) - 1;
      } else if (next == '<') {
        i += 2;  // a here-string
      }
      wordStart = true;
      break;
    default:
      break;
    }
  }
}

}  // namespace installer
