// The verify run: reads back the settings in force and reports on them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system.hpp"

namespace installer {

struct Report {
  // Each line as shown, what it holds of a file, the environment or another
  // program escaped (withControlsEscaped): a user's file must not write to
  // the terminal of root running -verify -user.
  std::vector<std::string> lines;
  std::string text;  // the lines, no line feed after the last
  int status = 0;    // 0 when both checks pass, else 1
  // The base URL and the key prefix checks passed, whatever the files say.
  bool checksPassed = false;
};

// Adds a line to the report, escaped; a line that begins with "FAIL" fails
// it.
void addLine(Report& report, std::string_view line);

// Whether -verify asks the gateway too (-online).
enum class AskGateway { no, yes };

// fileLines: the lines about Codex's files (config.toml, then the machine's
// requirements.toml and managed_config.toml), added after the others; any
// that begins with "FAIL" fails the report.
Report verifyReport(std::string_view baseURL, std::string_view key,
                    const std::vector<std::string>& fileLines = {});

// The whole report of a verify run: the five lines, then what Codex's files
// and a configuration profile's forced values say, then (AskGateway::yes)
// the gateway's answer.
Report verifyRun(System& system, AskGateway ask);

// Shows the report on standard output, or in a dialog in dialog mode, and
// returns the exit status. With AskGateway::yes its last line is the
// gateway's answer, when the report's own checks passed.
int runVerify(System& system, bool dialogMode, AskGateway ask = AskGateway::no);

}  // namespace installer
