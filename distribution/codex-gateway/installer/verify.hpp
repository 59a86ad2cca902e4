// The verify run: reads back the settings in force and reports on them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report.hpp"
#include "system.hpp"

namespace installer {

// Whether -verify asks the gateway too (-online).
enum class AskGateway { no, yes };

// What the admin expects the settings to be (-gateway, -api-key), each as
// the rules left it: the URL normalised, the key judged.
struct Expected {
  std::optional<std::string> gateway;
  std::optional<std::string> key;
};

// Where the report goes: standard output, a dialog, or standard output as
// one JSON object.
enum class ReportForm { text, dialog, json };

// fileLines: the lines about Codex's files (config.toml, then the machine's
// requirements.toml and managed_config.toml), added after the others; any
// that begins with "FAIL" fails the report.
Report verifyReport(std::string_view baseURL, std::string_view key,
                    const std::vector<std::string>& fileLines = {});

// The whole report of a verify run: the five lines, then what Codex's files
// and a configuration profile's forced values say, then (AskGateway::yes)
// the gateway's answer, then whether the gateway and the key are the ones
// expected.
Report verifyRun(System& system, AskGateway ask, const Expected& expected = {});

// Shows the report in its form and returns the exit status.
int runVerify(System& system, ReportForm form, AskGateway ask = AskGateway::no,
              const Expected& expected = {});

}  // namespace installer
