// Option parsing never crashes, and every outcome is a run, help, one of
// the four documented error messages about one of the arguments, one of
// the two about what -enforce does not go with, the one about -online, the
// two about -mobileconfig, or the one each about -user, -dry-run, -json
// and -codex-only.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "options.hpp"
#include "text.hpp"

using namespace installer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t nul; (nul = input.find('\0', start)) != std::string::npos; start = nul + 1)
    args.push_back(input.substr(start, nul - start));
  args.push_back(input.substr(start));

  auto parsed = parseOptions(args);
  if (parsed.outcome != ParsedOptions::Outcome::error) {
    FUZZ_CHECK(parsed.message.empty());
    return 0;
  }
  const std::string& m = parsed.message;
  bool namesAnArgument = false;
  for (const auto& arg : args) {
    if (arg.size() < 2) continue;
    std::string name = arg.substr(arg.rfind("--", 0) == 0 ? 2 : 1);
    name = name.substr(0, name.find('='));
    namesAnArgument |= m == "bad flag syntax: " + arg ||
                       m == "flag provided but not defined: -" + name ||
                       m == "flag needs an argument: -" + name;
    if (m.rfind("invalid boolean value ", 0) == 0) {
      std::string value = arg.substr(arg.find('=') + 1);
      namesAnArgument |=
          m == "invalid boolean value " + doubleQuoted(value) + " for -" + name + ": parse error";
    }
  }
  bool enforceGiven = false;
  for (const auto& arg : args) enforceGiven |= arg.find("enforce") != std::string::npos;
  bool aboutEnforce = m == "-enforce takes no key: install the key as each user" ||
                      m == "-enforce goes with -gateway, -silent and -uninstall only";
  bool onlineGiven = false;
  for (const auto& arg : args) onlineGiven |= arg.find("online") != std::string::npos;
  bool aboutOnline = m == "-online goes with an install or -verify only";
  bool profileGiven = false;
  for (const auto& arg : args) profileGiven |= arg.find("mobileconfig") != std::string::npos;
  bool aboutProfile = m == "-mobileconfig goes with -gateway and -silent only" ||
                      m == "-mobileconfig needs a file name, or - for standard output";
  auto given = [&](const std::string& name) {
    for (const auto& arg : args)
      if (arg.find(name) != std::string::npos) return true;
    return false;
  };
  bool aboutUser = m == "-user goes with an install, -uninstall or -verify only";
  bool aboutDryRun = m == "-dry-run goes with an install, -uninstall or -enforce only";
  bool aboutJson = m == "-json goes with -verify only";
  bool aboutCodexOnly = m == "-codex-only goes with an install only";
  FUZZ_CHECK(namesAnArgument || (aboutEnforce && enforceGiven) || (aboutOnline && onlineGiven) ||
             (aboutProfile && profileGiven) || (aboutUser && given("user")) ||
             (aboutDryRun && given("dry-run")) || (aboutJson && given("json")) ||
             (aboutCodexOnly && given("codex-only")));
  (void)usageText(args[0]);
  return 0;
}
