// The exports block in the POSIX shells' startup files (which files:
// startup_files.hpp).
#pragma once

#include <string>
#include <string_view>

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
// when the file does not exist or cannot be read.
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
  NewText text;              // pieces of the old text
  size_t firstRemoved = 0;   // line number of the first block removed, 0 for none
  size_t firstDisabled = 0;  // line number of the first line disabled, 0 for none
  bool changed() const { return firstRemoved != 0 || firstDisabled != 0; }
};

// Removes our blocks and, with Disable::yes, disables every other export
// line of the two variables.
StrippedExports stripExportLines(std::string_view text, Disable disable = Disable::yes);
std::string exportsBlock(std::string_view baseURL, std::string_view key);
RCValues exportsFrom(std::string_view text);
std::string shellQuote(std::string_view value);

}  // namespace installer
