// -verify's report: lines that each carry their level, shown as text (on
// standard output or in a dialog) or as one JSON object for scripts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

// What a line says: "OK", "FAIL", "Note", or none for the two lines that
// show the settings read.
enum class Level { none, ok, fail, note };

struct ReportLine {
  Level level = Level::none;
  std::string text;  // the line as shown, without its line end
};

struct Report {
  std::vector<ReportLine> lines;
  int status = 0;  // 1 once any line is a FAIL
  // The base URL and the key prefix checks passed, whatever the files say.
  bool checksPassed = false;
  std::string baseURL;  // in force, as read; empty where none is

  // Adds a line as shown: every control character and stray byte in it
  // escaped (withControlsEscaped). Its level is what it begins with: "OK: ",
  // "FAIL: " or "Note: ".
  void add(std::string_view line);
  // The lines joined by line feeds, none after the last.
  std::string text() const;
};

// The report as one JSON object on one line, without a line end: the
// version, the status, HOME and the base URL in force (null where there is
// none), and each line with its level.
std::string reportJSON(const Report& report, const std::optional<std::string>& home);

}  // namespace installer
