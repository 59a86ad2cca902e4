// The driver: reads the options, chooses how to talk to the user and which
// run to make, and ends the process with its status.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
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
int enforce(const Options& options) {
  RealSystem system;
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
int mobileconfig(const Options& options) {
  RealSystem system;
  auto normalized = normalizeOpenAIBase(trim(options.gateway));
  MaybeError err = normalized.ok()
                       ? writeConfigurationProfile(system, *options.mobileconfig, normalized.value)
                       : normalized.error;
  if (!err) return 0;
  writeStderr("error: " + err->message + "\n");
  return 1;
}

// A descriptor 0, 1 or 2 that we inherited closed would otherwise be reused
// by the first file we open, and our messages would land in it.
void openMissingStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) {
      int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null >= 0 && null != fd) ::close(null);
    }
  }
}

// A large file is read where it lies (real_system.cpp), and faults when
// another program cuts it short while the run reads it. Its pages are never
// read by us once the first file is written (writing from them fails
// instead), so the run has written nothing when this comes.
void fileCutShort(int /*signal*/) {
  static constexpr char kText[] =
      "error: a file changed while the installer read it; run it again\n";
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, kText, sizeof kText - 1);
  ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  openMissingStandardStreams();
  struct sigaction bus {};
  if (::sigaction(SIGBUS, nullptr, &bus) == 0 && bus.sa_handler != SIG_IGN) {
    bus.sa_handler = fileCutShort;
    (void)::sigaction(SIGBUS, &bus, nullptr);
  }
  // Write errors on our own output are ignored; a closed pipe must not stop
  // a half-done install. A SIGPIPE ignored here is reset for our children.
  (void)::signal(SIGPIPE, SIG_IGN);
  // A write past the file size limit must fail with its error, so that the
  // old bytes go back, rather than kill us half-way. Reset for our children.
  (void)::signal(SIGXFSZ, SIG_IGN);

  std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : std::string(kProgramName);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  ParsedOptions parsed = parseOptions(args);
  if (parsed.outcome == ParsedOptions::Outcome::help) {
    writeStderr(usageText(program));
    return 0;
  }
  if (parsed.outcome == ParsedOptions::Outcome::error) {
    writeStderr(parsed.message + "\n" + usageText(program));
    return 2;
  }
  const Options& options = parsed.options;
  if (options.version) {
    writeStdout(std::string(kProgramName) + " " + std::string(kVersion) + "\n");
    return 0;
  }

  if (options.enforce) return enforce(options);
  if (options.mobileconfig) return mobileconfig(options);

  Mode mode = Mode::dialog;
  if (options.silent) {
    mode = Mode::silent;
  } else {
    const char* cli = std::getenv("VORL_INSTALLER_CLI");
    if (cli != nullptr && std::string_view(cli) == "1") mode = Mode::terminal;
    // No machine but a Mac can show our dialogs: elsewhere the terminal asks.
    if (mode == Mode::dialog && !foundInPath("osascript")) mode = Mode::terminal;
  }

  RealSystem system;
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
