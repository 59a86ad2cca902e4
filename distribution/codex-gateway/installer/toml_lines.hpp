// Reads a TOML text line by line far enough to tell, for each line, whether
// it begins in plain TOML or inside a value that an earlier line opened (a
// multi-line string, an array or an inline table), and whether a value goes
// on past its end. Malformed text never stops it: it reads on as well as it
// can.
#pragma once

#include <string_view>

namespace installer {

class TomlLines {
public:
  // Whether the next line begins in plain TOML: a key, a table header, a
  // comment or nothing.
  bool atTop() const { return string_ == String::none && depth_ == 0; }
  // Whether a table header has been seen.
  bool inTable() const { return inTable_; }

  // Takes the next line, without its line feed.
  void feed(std::string_view line);

private:
  enum class String { none, basic, literal };
  size_t closeMultiLine(std::string_view line, size_t at);
  void scanValue(std::string_view line, size_t at);

  String string_ = String::none;  // a multi-line string that is open
  int depth_ = 0;                 // open arrays and inline tables
  bool inTable_ = false;
};

}  // namespace installer
