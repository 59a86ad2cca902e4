// The exports block in the POSIX shells' startup files (which files:
// startup_files.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "new_text.hpp"
#include "plan.hpp"
#include "system.hpp"

namespace installer {

// The edit that replaces the exports block: the old block goes, the user's
// own exports of the two variables are disabled in place, a new block goes
// at the end. Checked by the shell that reads the file.
[[nodiscard]] Result<FileEdit> writeExports(System& system, const std::string& path,
                                            std::string_view baseURL, std::string_view key);
// The same without a new block; none when the file does not exist.
[[nodiscard]] Result<FileEdit> stripExports(System& system, const std::string& path);
// Only our block's own lines go, the user's exports stay as they are; none
// when the file does not exist. A file that cannot be read is an error.
[[nodiscard]] Result<FileEdit> stripBlock(System& system, const std::string& path);

struct RCValues {
  std::string baseURL;
  std::string key;
  bool found = false;
};

RCValues readFromRC(System& system, const std::string& path);

// The pure pieces of the above, on a file's text.
enum class Disable { yes, no };

struct StrippedExports {
  struct LineEdit {
    size_t line;   // counted from 1 in the old text
    bool removed;  // else disabled
  };
  NewText text;  // pieces of the old text
  // Every line the edit removes or disables, in file order.
  std::vector<LineEdit> edits;
  size_t firstDisabled = 0;  // line number of the first line disabled, 0 for none
  bool changed() const { return !edits.empty(); }
};

// Removes our blocks and, with Disable::yes, disables every other export
// line of the two variables; only where a command could start, never inside
// a here-document or a quoted string. With `limit`, only the first `limit`
// of those edits are made, the lines after them kept as they are.
StrippedExports stripExportLines(std::string_view text, Disable disable = Disable::yes,
                                 size_t limit = SIZE_MAX);
std::string exportsBlock(std::string_view baseURL, std::string_view key);
RCValues exportsFrom(std::string_view text);
std::string shellQuote(std::string_view value);

}  // namespace installer
