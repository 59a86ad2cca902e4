// The driver: reads the options, chooses how to talk to the user and which
// run to make, and ends the process with its status.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "constants.hpp"
#include "enforce.hpp"
#include "env_unix.hpp"
#include "error.hpp"
#include "gui_darwin.hpp"
#include "home_owner.hpp"
#include "mobileconfig.hpp"
#include "online.hpp"
#include "options.hpp"
#include "output.hpp"
#include "process.hpp"
#include "prompt.hpp"
#include "real_system.hpp"
#include "startup.hpp"
#include "text.hpp"
#include "validate.hpp"
#include "verify.hpp"

using namespace installer;

namespace {

enum class Mode { silent, terminal, dialog };

constexpr std::string_view kKeyLabel = "Tenant key (sk_vorl_* with messages scope)";
constexpr std::string_view kKeyRequired =
    "-api-key is required (or run without -silent to be prompted)";

[[noreturn]] void fail(const Error& error, bool dialogMode) {
  if (dialogMode)
    notifyGUI(kDialogTitle, "error: " + error.message, true);
  else
    writeStderr("error: " + error.message + "\n");
  std::exit(1);
}

std::string installSummary(std::string_view baseURL) {
  return "Installed (Preview).\n"
         "\n"
         "~/.codex/config.toml openai_base_url=" +
         std::string(baseURL) +
         "\n"
         "OPENAI_API_KEY=sk_vorl_\u2026 (hidden)\n"
         "\n"
         "Next:\n"
         "1. Fully quit Codex (CLI / IDE / desktop).\n"
         "2. Reopen Codex.\n"
         "3. Run this installer with -verify.\n"
         "\n"
         "Must NOT call " +
         std::string(kOpenAIHost) +
         " directly.\n"
         "Gateway host needs OPENAI_API_KEY for upstream.";
}

DryRun dryRunOf(const Options& options) { return options.dryRun ? DryRun::yes : DryRun::no; }

void show(Mode mode, const std::string& message) {
  if (mode == Mode::dialog)
    notifyGUI(kDialogTitle, message, false);
  else
    writeStdout(message + "\n");
}

void uninstall(System& system, Mode mode, DryRun dryRun) {
  if (auto err = clearEnv(system, dryRun)) fail(*err, mode == Mode::dialog);
  if (dryRun == DryRun::no)
    show(mode, "Uninstalled. Fully quit Codex so it drops the old configuration.");
}

void install(System& system, Mode mode, const Options& options) {
  bool dialog = mode == Mode::dialog;
  std::string baseURL(trim(options.gateway));
  std::string key(trim(options.apiKey));
  // "-api-key -" keeps the key out of the process list: it comes as the first
  // line of standard input, before any question reads from there.
  if (options.apiKey == kKeyFromStdin) {
    key = readSecretLine();
    if (key.empty()) fail(Error{std::string(kKeyRequired)}, dialog);
  }

  if (dialog) {
    auto answer = promptGUI("OpenAI base URL (must end with /v1)", baseURL);
    if (!answer.ok()) fail(*answer.error, dialog);
    baseURL = answer.value;
    if (key.empty()) {
      auto secret = promptSecretGUI(kKeyLabel);
      if (!secret.ok()) fail(*secret.error, dialog);
      key = secret.value;
    }
  } else if (mode == Mode::terminal) {
    writeStdout(
        "vorlhub \u2014 Codex gateway installer (Preview)\n"
        "Points Codex at the vorl privacy gateway, not " +
        std::string(kOpenAIHost) + ".\n\n");
    baseURL = prompt("OpenAI base URL", baseURL);
    if (key.empty()) key = promptSecret(kKeyLabel);
  }

  if (key.empty()) fail(Error{std::string(kKeyRequired)}, dialog);
  auto normalized = normalizeOpenAIBase(baseURL);
  if (!normalized.ok()) fail(*normalized.error, dialog);
  if (auto err = validateKey(key)) fail(*err, dialog);
  if (options.online) {
    GatewayAnswer answer = askGateway(system, normalized.value, key);
    if (auto err = onlineRefusal(answer, normalized.value)) fail(*err, dialog);
  }
  DryRun dryRun = dryRunOf(options);
  CodexOnly codexOnly = options.codexOnly ? CodexOnly::yes : CodexOnly::no;
  if (auto err = applyEnv(system, normalized.value, key, dryRun, codexOnly)) fail(*err, dialog);
  if (dryRun == DryRun::yes) return;

  if (dialog)
    notifyGUI(kDialogTitle, installSummary(normalized.value), false);
  else
    writeStdout("\n" + installSummary(normalized.value) + "\n");
}

// What -verify is to find, judged by the rules before anything is read, as
// an install judges them: the URL, then the key.
Expected verifyExpects(const Options& options, bool dialog) {
  Expected expected;
  std::optional<std::string> key;
  // The key comes first off standard input, before anything else reads it.
  if (options.apiKeyGiven)
    key = options.apiKey == kKeyFromStdin ? readSecretLine() : std::string(trim(options.apiKey));
  if (options.gatewayGiven) {
    auto normalized = normalizeOpenAIBase(options.gateway);
    if (!normalized.ok()) fail(*normalized.error, dialog);
    expected.gateway = normalized.value;
  }
  if (key) {
    if (auto err = validateKey(*key)) fail(*err, dialog);
    expected.key = key;
  }
  return expected;
}

// -enforce runs as root for the whole machine: it never becomes a home's
// owner, shows no dialog and asks nothing.
int enforce(System& system, const Options& options) {
  auto failed = [](const Error& error) {
    writeStderr("error: " + error.message + "\n");
    return 1;
  };
  if (auto err = needsRoot(system)) return failed(*err);
  DryRun dryRun = dryRunOf(options);
  if (options.uninstall) {
    if (auto err = removeRequirement(system, dryRun)) return failed(*err);
    return 0;
  }
  auto normalized = normalizeOpenAIBase(trim(options.gateway));
  if (!normalized.ok()) return failed(*normalized.error);
  if (auto err = applyRequirement(system, normalized.value, dryRun)) return failed(*err);
  return 0;
}

// -mobileconfig writes a file for other machines, as whoever runs it: it
// asks nothing and touches nothing of this one's.
int mobileconfig(System& system, const Options& options) {
  auto normalized = normalizeOpenAIBase(trim(options.gateway));
  MaybeError err = normalized.ok()
                       ? writeConfigurationProfile(system, *options.mobileconfig, normalized.value)
                       : normalized.error;
  if (!err) return 0;
  writeStderr("error: " + err->message + "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  prepareProcess();
  CommandLine line = commandLine(argc, argv);
  std::string program = line.program.value_or(std::string(kProgramName));
  RealSystem system;

  ParsedOptions parsed = parseOptions(line.args);
  std::string usage = usageText(program, system.superuser(), userOptionNote());
  if (parsed.outcome == ParsedOptions::Outcome::help) {
    writeStderr(usage);
    return 0;
  }
  if (parsed.outcome == ParsedOptions::Outcome::error) {
    writeStderr(parsed.message + "\n" + usage);
    return 2;
  }
  const Options& options = parsed.options;
  if (options.version) {
    writeStdout(std::string(kProgramName) + " " + std::string(kVersion) + "\n");
    return 0;
  }

  if (options.enforce) return enforce(system, options);
  if (options.mobileconfig) return mobileconfig(system, options);

  Mode mode = Mode::dialog;
  if (options.silent) {
    mode = Mode::silent;
  } else {
    if (system.getEnv("VORL_INSTALLER_CLI") == "1") mode = Mode::terminal;
    // No machine but a Mac can show our dialogs: elsewhere the terminal asks.
    if (mode == Mode::dialog && !foundInPath("osascript")) mode = Mode::terminal;
  }

  // With -json nothing goes to a dialog: the report and its errors go to the
  // standard streams, for the script that reads them.
  bool dialog = mode == Mode::dialog && !options.json;
  Expected expected;
  if (options.verify) expected = verifyExpects(options, dialog);
  if (options.user) {
    auto mustExist = options.verify ? HomeMustExist::no : HomeMustExist::yes;
    if (auto err = actForUser(system, *options.user, mustExist)) fail(*err, dialog);
  } else {
    if (!options.verify) {
      if (auto err = homeMustExistForRoot(system)) fail(*err, dialog);
    }
    if (auto err = actAsHomeOwner(system)) fail(*err, dialog);
    if (!options.verify) {
      if (auto err = foreignFoldersForRoot(system)) fail(*err, dialog);
    }
  }
  if (options.verify) {
    ReportForm form = options.json ? ReportForm::json
                      : dialog     ? ReportForm::dialog
                                   : ReportForm::text;
    return runVerify(system, form, options.online ? AskGateway::yes : AskGateway::no, expected);
  }
  if (options.uninstall) {
    uninstall(system, mode, dryRunOf(options));
    return 0;
  }
  install(system, mode, options);
  return 0;
}
