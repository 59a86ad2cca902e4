#include "options.hpp"

#include <array>

#include "constants.hpp"
#include "text.hpp"

namespace installer {

namespace {

enum class Kind { text, flag };

struct OptionInfo {
  std::string_view name;
  Kind kind;
  std::string_view help;
};

// In the order the usage text lists them.
constexpr std::array<OptionInfo, 13> kOptions{{
    {"api-key", Kind::text,
     "tenant key (sk_vorl_* with messages scope); - reads it from standard input"},
    {"codex-only", Kind::flag,
     "write only Codex's files (config.toml and the key file), no shell startup files or "
     "environment"},
    {"dry-run", Kind::flag, "show what would change, write nothing"},
    {"enforce", Kind::flag, "hold every user of this machine to the gateway"},
    {"gateway", Kind::text, "vorl OpenAI-compatible base URL (\u2026/v1)"},
    {"json", Kind::flag, "print -verify's report as JSON"},
    {"mobileconfig", Kind::text,
     "write a macOS configuration profile that holds every user of the Macs it is installed on "
     "to the gateway"},
    {"online", Kind::flag, "ask the gateway whether it takes the key (needs curl)"},
    {"silent", Kind::flag, "non-interactive; requires -api-key"},
    {"uninstall", Kind::flag, "remove Codex gateway configuration for this user"},
    {"user", Kind::text, "act for this user: their home and login shell"},
    {"verify", Kind::flag, "print current configuration and exit"},
    {"version", Kind::flag, "print the version and exit"},
}};

const OptionInfo* findOption(std::string_view name) {
  for (const auto& option : kOptions)
    if (option.name == name) return &option;
  return nullptr;
}

bool parseSwitch(std::string_view value, bool& on) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"})
    if (value == yes) return on = true, true;
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"})
    if (value == no) return on = false, true;
  return false;
}

ParsedOptions failure(std::string message) {
  ParsedOptions parsed;
  parsed.outcome = ParsedOptions::Outcome::error;
  parsed.message = std::move(message);
  return parsed;
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  Options& options = parsed.options;
  options.gateway = kDefaultGatewayURL;

  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") break;
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return failure("bad flag syntax: " + std::string(arg));

    std::string_view value;
    size_t eq = name.find('=');
    bool hasValue = eq != std::string_view::npos;
    if (hasValue) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const OptionInfo* option = findOption(name);
    if (option == nullptr) {
      if (name == "h" || name == "help") {
        parsed.outcome = ParsedOptions::Outcome::help;
        return parsed;
      }
      return failure("flag provided but not defined: -" + std::string(name));
    }

    if (option->kind == Kind::flag) {
      bool on = true;
      if (hasValue && !parseSwitch(value, on)) {
        return failure("invalid boolean value " + doubleQuoted(value) + " for -" +
                       std::string(name) + ": parse error");
      }
      (name == "silent"       ? options.silent
       : name == "verify"     ? options.verify
       : name == "version"    ? options.version
       : name == "enforce"    ? options.enforce
       : name == "online"     ? options.online
       : name == "dry-run"    ? options.dryRun
       : name == "json"       ? options.json
       : name == "codex-only" ? options.codexOnly
                              : options.uninstall) = on;
      continue;
    }

    if (!hasValue) {
      if (i + 1 == args.size()) return failure("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    if (name == "mobileconfig")
      options.mobileconfig = value;
    else if (name == "user")
      options.user = value;
    else
      (name == "gateway" ? options.gateway : options.apiKey) = value;
    if (name == "api-key") options.apiKeyGiven = true;
    if (name == "gateway") options.gatewayGiven = true;
  }
  // -mobileconfig writes a file for the Macs of a fleet, with no key and
  // nothing of this machine's.
  if (options.mobileconfig && !options.version) {
    if (options.apiKeyGiven || options.verify || options.uninstall || options.enforce)
      return failure("-mobileconfig goes with -gateway and -silent only");
    if (options.mobileconfig->empty())
      return failure("-mobileconfig needs a file name, or - for standard output");
  }
  // -online asks about the key an install writes or -verify finds.
  if (options.online && !options.version &&
      (options.uninstall || options.enforce || options.mobileconfig))
    return failure("-online goes with an install or -verify only");
  // -enforce holds the machine to the gateway for every user: it has no
  // key of its own to install, and nothing to verify by itself.
  if (options.enforce && !options.version) {
    if (options.apiKeyGiven) return failure("-enforce takes no key: install the key as each user");
    if (options.verify) return failure("-enforce goes with -gateway, -silent and -uninstall only");
  }
  // -user is root acting for one user: a machine-wide run has none.
  if (options.user && !options.version && (options.enforce || options.mobileconfig))
    return failure("-user goes with an install, -uninstall or -verify only");
  // -dry-run shows what a run would write: -verify writes nothing anyway.
  if (options.dryRun && !options.version && (options.verify || options.mobileconfig))
    return failure("-dry-run goes with an install, -uninstall or -enforce only");
  // -json is the form of -verify's report; no other run makes one.
  if (options.json && !options.version && !options.verify)
    return failure("-json goes with -verify only");
  // -codex-only says which stores an install writes: an uninstall takes
  // every one back, and the other runs write none of them.
  if (options.codexOnly && !options.version &&
      (options.uninstall || options.verify || options.enforce || options.mobileconfig))
    return failure("-codex-only goes with an install only");
  return parsed;
}

std::string usageText(std::string_view program, std::string_view superuser,
                      std::string_view userNote) {
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const auto& option : kOptions) {
    text += "  -";
    text += option.name;
    if (option.kind == Kind::text) text += " string";
    text += "\n    \t";
    text += option.help;
    if (option.name == "gateway") text += " (default " + doubleQuoted(kDefaultGatewayURL) + ")";
    if (option.name == "enforce") text += " (needs " + std::string(superuser) + ")";
    if (option.name == "user") text += " (" + std::string(userNote) + ")";
    text += '\n';
  }
  return text;
}

}  // namespace installer
