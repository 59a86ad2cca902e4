// The command line: options with one or two leading dashes, values
// after "=" or in the next argument, switches that take a value only after
// "=", and the usage text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

// The -api-key value that reads the key from standard input.
inline constexpr std::string_view kKeyFromStdin = "-";

struct Options {
  std::string gateway;        // starts as the default gateway URL
  bool gatewayGiven = false;  // -gateway was on the command line, empty or not
  std::string apiKey;
  bool apiKeyGiven = false;  // -api-key was on the command line, empty or not
  bool codexOnly = false;
  bool dryRun = false;
  bool enforce = false;
  // -json: -verify's report as one JSON object.
  bool json = false;
  bool online = false;
  // -mobileconfig: where the configuration profile goes ("-": standard
  // output); none when it was not given.
  std::optional<std::string> mobileconfig;
  bool uninstall = false;
  // -user: the user that root acts for; none when it was not given.
  std::optional<std::string> user;
  bool silent = false;
  bool verify = false;
  bool version = false;
};

struct ParsedOptions {
  enum class Outcome { run, help, error };
  Outcome outcome = Outcome::run;
  Options options;
  // For Outcome::error: the message line, without its line feed.
  std::string message;
};

// Reads the arguments that follow the program's name.
ParsedOptions parseOptions(const std::vector<std::string>& args);

// `superuser` names who -enforce needs, `userNote` what -user needs.
std::string usageText(std::string_view program, std::string_view superuser = "root",
                      std::string_view userNote = "needs root");

}  // namespace installer
