// Reads a POSIX shell script line by line far enough to tell, for each line,
// whether a command could start at its beginning: not inside the body of a
// here-document, not inside a quoted string that an earlier line opened,
// not on a line that a backslash continued. Inside a command substitution,
// `…` or $(…), commands start as they do outside it. Malformed text never stops it:
// it reads on as well as it can, and the shell's own syntax check has the
// last word on what an edit may do.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

class ShellLines {
public:
  bool atCommandStart() const;
  // Whether the line read last ends with a backslash that carries its
  // command on to the next line, where a command could otherwise start.
  bool continues() const;

  // Takes the next line, without its line feed.
  void feed(std::string_view line);

  // The same state: whatever follows is read the same way.
  bool operator==(const ShellLines&) const = default;

private:
  // What an open construct is: code (the script itself, or a command
  // substitution: $(…) or `…`), a quoted string, $((…)) or ${…}.
  enum class Frame { code, substitution, backtick, single, dbl, arithmetic, parameter };
  struct HereDoc {
    std::string word;
    bool stripTabs = false;
    bool operator==(const HereDoc&) const = default;
  };

  bool inCode() const;
  void scan(std::string_view line);
  size_t hereDocAt(std::string_view line, size_t at);

  std::vector<Frame> frames_{Frame::code};
  std::vector<int> depths_{0};     // open parentheses in each frame
  std::vector<HereDoc> declared_;  // on the line being read
  std::deque<HereDoc> bodies_;     // whose lines come now, the first one read first
  bool continued_ = false;
};

}  // namespace installer
