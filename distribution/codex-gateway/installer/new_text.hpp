// The new bytes of a file as a list of pieces: runs of its old text, which
// are not copied, and the few new strings an edit adds.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

class NewText {
public:
  NewText() = default;
  NewText(const NewText&) = delete;
  NewText& operator=(const NewText&) = delete;
  NewText(NewText&&) = default;
  NewText& operator=(NewText&&) = default;

  // A run of text that outlives this object, as a rule the old text.
  void keep(std::string_view run);
  // New text, held here.
  void add(std::string text);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::vector<std::string_view>& pieces() const { return pieces_; }
  std::string str() const;

private:
  std::deque<std::string> owned_;  // a deque keeps its strings where they are
  std::vector<std::string_view> pieces_;
  size_t size_ = 0;
};

// The lines of a NewText, as LineReader reads the whole text, without
// putting it together: a line within one piece is a view of it, and only
// one that runs over pieces is copied.
class NewTextLines {
public:
  explicit NewTextLines(const NewText& text) : pieces_(text.pieces()) {}
  bool next(std::string_view& line);

private:
  const std::vector<std::string_view>& pieces_;
  size_t next_ = 0;        // the next piece to read from
  std::string_view rest_;  // what is left of the piece before it
  std::string joined_;     // a line over pieces
  bool done_ = false;
};

// Whether the text holds `part`, also where it runs over pieces.
bool holds(const NewText& text, std::string_view part);

// Lines of an old text that survive an edit, joined with "\n", as pieces of
// that text: a line and the line feed after it stay one run.
class LineJoiner {
public:
  // `first` goes in front of the first line, when there is one.
  LineJoiner(NewText& out, std::string_view first) : out_(out), first_(first) {}

  void keep(std::string_view line) { keepInserting(line, 0, {}); }
  // The line with `insert` put in at byte `at`.
  void keepInserting(std::string_view line, size_t at, std::string_view insert);
  // The line without the `length` bytes from byte `at`.
  void keepCutting(std::string_view line, size_t at, size_t length);
  bool any() const { return any_; }
  // How many lines have been kept so far: the number of the last one.
  size_t lines() const { return lines_; }

private:
  NewText& out_;
  std::string_view first_;
  std::string_view last_;
  bool any_ = false;
  size_t lines_ = 0;
};

}  // namespace installer
