// The exports block reads back as the exact values written, after any text
// of the user's, for every value without a line feed; stripping it again
// changes nothing; without a block of ours no line of the user's goes, each
// is kept or disabled in place; the install is refused where the block
// would be data. Where the block lands where a command could start, a
// second install writes the same bytes and an uninstall gives the
// user's text back as it was (one whose last line, as the install writes it,
// ends with a backslash continuing its command, and no line end, gets one).
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "new_text.hpp"
#include "shell_lines.hpp"
#include "shell_rc.hpp"
#include "text.hpp"

using namespace installer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t a = input.find('\0');
  size_t b = a == std::string::npos ? a : input.find('\0', a + 1);
  std::string user = input.substr(0, a);
  std::string url = a == std::string::npos ? "" : input.substr(a + 1, b - a - 1);
  std::string key = b == std::string::npos ? "" : input.substr(b + 1);

  StrippedExports result = stripExportLines(user);
  std::string stripped = result.text.str();
  FUZZ_CHECK(stripExportLines(stripped).text.str() == stripped);

  // The install refuses exactly where the block would be data: by the
  // strip's reading of what it writes out, and by a reading of that alone,
  // which passes over a text that cannot open data.
  ShellLines shell;
  LineReader end(stripped);
  for (std::string_view line; end.next(line);) shell.feed(line);
  bool inData = !shell.atCommandStart() && !shell.continues();
  FUZZ_CHECK((openedAtTheEnd(stripped) != 0) == inData);
  FUZZ_CHECK(!result.endOpenedOn || (*result.endOpenedOn != 0) == inData);

  bool hasMarker = false;
  LineReader lines(user);
  for (std::string_view line; lines.next(line);)
    hasMarker |= trim(line) == "# vorlhub Codex gateway";
  if (!hasMarker) {
    LineReader in(user);
    LineReader out(stripped);
    std::string_view kept;
    for (std::string_view line; in.next(line);) {
      FUZZ_CHECK(out.next(kept));
      auto lead = line.substr(0, static_cast<size_t>(trim(line).data() - line.data()));
      FUZZ_CHECK(kept == line || std::string(kept) == std::string(lead) +
                                                          ": # vorlhub Codex gateway disabled: " +
                                                          std::string(line.substr(lead.size())));
    }
    FUZZ_CHECK(!out.next(kept));
  }

  if (url.find('\n') != std::string::npos || key.find('\n') != std::string::npos) return 0;
  auto values = exportsFrom(stripped + exportsBlock(url, key));
  FUZZ_CHECK(values.baseURL == url);
  FUZZ_CHECK(values.key == key);
  FUZZ_CHECK(values.found == (!url.empty() || !key.empty()));

  // Lines of ours in the user's text are not the user's to get back.
  if (contains(user, "vorlhub")) return 0;
  NewText rest;
  rest.keep(stripped);
  std::string installed = stripped + exportsBlockAfter(rest, url, key);
  if (inData) return 0;  // refused
  NewText again;
  std::string strippedAgain = stripExportLines(installed).text.str();
  again.keep(strippedAgain);
  FUZZ_CHECK(strippedAgain + exportsBlockAfter(again, url, key) == installed);
  // As the install writes it out: a user's export that ends with a
  // backslash is a comment there, and continues nothing.
  bool gainsLineEnd = !endsWith(user, "\n") && lastLineContinues(rest);
  FUZZ_CHECK(stripExportLines(installed, UserExports::giveBack).text.str() ==
             user + (gainsLineEnd ? "\n" : ""));
  return 0;
}
