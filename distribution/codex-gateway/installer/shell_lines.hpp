// Reads a POSIX shell script line by line far enough to tell, for each line,
// whether a command could start at its beginning: not inside the body of a
// here-document, not inside a quoted string that an earlier line opened,
// not on a line that a backslash continued. Inside a command substitution,
// `…` or $(…), commands start as they do outside it. Malformed text never stops it:
// it reads on as well as it can, and the shell's own syntax check has the
// last word on what an edit may do.
#pragma once

#include <cstddef>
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

  // Where no command could start, and none after the command a backslash
  // continues either (in a here-document's body, or named for the lines
  // after that command; in a quoted string, ${…} or $((…))), the line that
  // opened what the next line would be read in, as feed numbered it; 0
  // elsewhere.
  size_t openedOn() const;

  // Takes the next line, without its line feed, numbered one more than the
  // line before, or as `number` says (a text read as an edit writes it out
  // names the lines of the file it came from).
  void feed(std::string_view line);
  void feed(std::string_view line, size_t number);

  // The same state: whatever follows is read the same way, wherever what is
  // open was opened.
  bool operator==(const ShellLines& other) const;

private:
  // What an open construct is: code (the script itself, or a command
  // substitution: $(…) or `…`), a quoted string, $((…)) or ${…}.
  enum class Frame { code, substitution, backtick, single, dbl, arithmetic, parameter };
  struct HereDoc {
    std::string word;
    bool stripTabs = false;
    size_t openedOn = 0;  // the line of its "<<"
  };

  static bool isCode(Frame frame);
  bool inCode() const;
  void scan(std::string_view line);
  size_t hereDocAt(std::string_view line, size_t at);

  std::vector<Frame> frames_{Frame::code};
  std::vector<int> depths_{0};       // open parentheses in each frame
  std::vector<size_t> openedOn_{0};  // the line that opened each frame
  std::vector<HereDoc> declared_;    // on the line being read
  std::deque<HereDoc> bodies_;       // whose lines come now, the first one read first
  bool continued_ = false;
  size_t line_ = 0;  // the number of the line read last
};

}  // namespace installer
