// The verify run: reads back the settings in force and reports on them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "system.hpp"

namespace installer {

struct Report {
  std::string text;  // five lines, no line feed after the last
  int status = 0;    // 0 when both checks pass, else 1
};

// configFault: a FAIL line about config.toml, added after the others.
Report verifyReport(std::string_view baseURL, std::string_view key,
                    const std::optional<std::string>& configFault = std::nullopt);

// Shows the report on standard output, or in a dialog in dialog mode, and
// returns the exit status.
int runVerify(System& system, bool dialogMode);

}  // namespace installer
