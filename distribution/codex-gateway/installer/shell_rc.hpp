// The exports block in the POSIX shells' startup files (which files:
// startup_files.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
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
// at the end (in .bashrc, before the first line). Checked by the shell that
// reads the file.
[[nodiscard]] Result<FileEdit> writeExports(System& system, const std::string& path,
                                            std::string_view baseURL, std::string_view key);
// Uninstall's edit: our block out, and every export that install disabled
// given back where the file still parses (the others named in the edit's
// notes); none when the file does not exist.
[[nodiscard]] Result<FileEdit> stripExports(System& system, const std::string& path);
// Only our block's own lines go, the user's lines stay as they are; none
// when the file does not exist. A file that cannot be read is an error.
[[nodiscard]] Result<FileEdit> stripBlock(System& system, const std::string& path);

struct RCValues {
  std::string baseURL;
  std::string key;
  bool found = false;
};

RCValues readFromRC(System& system, const std::string& path);

// The pure pieces of the above, on a file's text.

// What becomes of the user's own exports of the two variables.
enum class UserExports { disable, keep, giveBack };

struct StrippedExports {
  struct LineEdit {
    size_t line;   // counted from 1 in the old text
    bool removed;  // else disabled
  };
  NewText text;  // pieces of the old text
  // Every line the edit removes or disables, in file order.
  std::vector<LineEdit> edits;
  size_t firstDisabled = 0;  // line number of the first line disabled, 0 for none
  // The first line disabled whose old text reads on into the lines after
  // it (a quote it opens closes on a later one), so that a line of the
  // user's after it would be read as code where it was data, or the other
  // way round; 0 for none.
  size_t changesLaterLines = 0;
  // The same where a line of the user's after it is read the other way
  // round, not only where the text ends (where our block would go).
  size_t misreadsUserLine = 0;
  // UserExports::giveBack: the lines given back (counted in the old text)
  // and those left disabled (counted in the new text).
  std::vector<size_t> givenBack;
  std::vector<size_t> leftDisabled;
  // Where the new text ends inside a here-document's body or a quoted
  // string (where no command could start), the line of the old text that
  // opened it; 0 where it ends where one could. None where the text was
  // kept whole without being read.
  std::optional<size_t> endOpenedOn;
  bool changed() const { return !edits.empty() || !givenBack.empty(); }
};

// Removes our blocks, each with the empty line that install put with it,
// and does to the user's exports what `users` says; only where a command
// could start, never inside a here-document or a quoted string. With
// `limit`, only the first `limit` removals and disablings are made, the
// lines after them kept as they are; the lines of `leaveDisabled` are not
// given back.
StrippedExports stripExportLines(std::string_view text, UserExports users = UserExports::disable,
                                 size_t limit = SIZE_MAX,
                                 const std::set<size_t>& leaveDisabled = {});
// The block as appended: an empty line, then its lines.
std::string exportsBlock(std::string_view baseURL, std::string_view key);
// The block as appended to `text`: where the text's last line ends with a
// backslash that continues its command, one more empty line first, which
// goes with the block when it is taken out (such a text without a final
// line end gets one back).
std::string exportsBlockAfter(const NewText& text, std::string_view baseURL, std::string_view key);
bool lastLineContinues(const NewText& text);
// Where a text ends inside a here-document's body or a quoted string, the
// line that opened it; 0 where a command could start after it.
size_t openedAtTheEnd(std::string_view text);
// What install makes of a .bashrc's text once the old block is out: the
// block before the first line, then one empty line and the rest.
NewText bashrcWithBlock(const NewText& rest, std::string_view baseURL, std::string_view key);
RCValues exportsFrom(std::string_view text);
std::string shellQuote(std::string_view value);

}  // namespace installer
