#include "verify.hpp"

#include <cerrno>

#include "config_toml.hpp"
#include "constants.hpp"
#include "env_unix.hpp"
#include "gui_darwin.hpp"
#include "online.hpp"
#include "output.hpp"
#include "text.hpp"
#include "toml_check.hpp"
#include "validate.hpp"

namespace installer {

Report verifyReport(std::string_view baseURL, std::string_view key,
                    const std::vector<std::string>& fileLines) {
  Report report;
  std::string url(baseURL);
  report.text = "openai_base_url / OPENAI_BASE_URL = " + (url.empty() ? "(not set)" : url) + "\n";

  bool keyOK = startsWith(key, kKeyPrefix);
  report.text += key.empty() ? "OPENAI_API_KEY  = (not set)\n"
                 : keyOK     ? "OPENAI_API_KEY  = sk_vorl_\u2026 (set)\n"
                             : "OPENAI_API_KEY  = (unexpected prefix)\n";

  report.checksPassed = keyOK;
  if (url.empty()) {
    report.checksPassed = false;
    report.text += "FAIL: openai_base_url is not set. Run the installer.\n";
    report.status = 1;
  } else if (contains(lowerUnicode(url), kOpenAIHost)) {
    report.text += "FAIL: still pointed at OpenAI. Re-run the installer.\n";
    report.status = 1;
    report.checksPassed = false;
  } else {
    report.text += "OK: base URL is " + url + " (not OpenAI).\n";
  }

  if (keyOK) {
    report.text += "OK: tenant key prefix looks correct (must include messages scope).\n";
  } else {
    report.text += "FAIL: tenant key missing or not sk_vorl_*.\n";
    report.status = 1;
  }
  report.text +=
      "Note: Codex gateway path is Preview (scrub-forward); durable messages "
      "enforcement remains the Anthropic Supported path.";
  for (const auto& line : fileLines) {
    report.text += "\n" + line;
    if (startsWith(line, "FAIL")) report.status = 1;
  }
  return report;
}

namespace {

std::string notTOML(const std::string& path, const std::string& fault) {
  return "FAIL: " + path + " is not valid TOML (" + fault + "); Codex will not start.";
}

// A file Codex reads, as this user finds it.
struct FileRead {
  bool exists = false;
  // Why this user cannot read it; empty when they can.
  std::string unreadable;
  ProviderSetting setting;
  // There is something to say of it: it cannot be read, or it was parsed
  // (a file too large for that is passed over).
  bool judged() const { return exists && (!unreadable.empty() || setting.checked); }
};

FileRead readSetting(System& system, const std::string& path) {
  FileRead file;
  auto text = system.readFile(path);
  if (text.ok()) {
    file.exists = true;
    file.setting = providerSetting(text.value->view());
    return file;
  }
  const Error& error = *text.error;
  if (error.code == ENOENT || error.code == ENOTDIR) return file;
  file.exists = true;
  std::string said = path + ": ";
  size_t at = error.message.find(said);
  file.unreadable = error.code != 0           ? errnoText(error.code)
                    : at != std::string::npos ? error.message.substr(at + said.size())
                                              : error.message;
  return file;
}

// Codex stops at a file it must read and cannot, and at one that is not
// TOML: the line for that, or nothing.
std::optional<std::string> cannotStart(const std::string& path, const FileRead& file) {
  if (!file.unreadable.empty())
    return "FAIL: " + path + " cannot be read by this user (" + file.unreadable +
           "); Codex will not start.";
  if (!file.setting.fault.empty()) return notTOML(path, file.setting.fault);
  return std::nullopt;
}

struct MachineFiles {
  std::vector<std::string> lines;
  // requirements.toml holds every user to the gateway provider at the base
  // URL in force.
  bool holdEveryUser = false;
};

// The lines about the machine's files, which hold over every user's
// config.toml: requirements.toml over everything, managed_config.toml over
// all but it.
MachineFiles machineFiles(System& system, std::string_view baseURL) {
  MachineFiles files;
  auto& lines = files.lines;
  const std::string required(kRequirementsPath);
  const std::string managed(kManagedConfigPath);
  auto selectsAnother = [](const std::string& path, const std::string& provider) {
    return "FAIL: " + path + " selects another model provider (model_provider = \"" + provider +
           "\"); Codex will not use the gateway.";
  };
  if (FileRead file = readSetting(system, required); file.judged()) {
    const ProviderSetting& setting = file.setting;
    if (auto line = cannotStart(required, file)) {
      lines.push_back(*line);
    } else if (setting.provider == kProviderID) {
      // Before the user's install no URL is in force: a requirement of the
      // gateway provider holds every user to it all the same.
      if (setting.gatewayBaseURL && (baseURL.empty() || setting.gatewayBaseURL == baseURL)) {
        files.holdEveryUser = true;
        lines.push_back("OK: " + required +
                        " holds every user of this machine to the gateway provider.");
      } else {
        lines.push_back("FAIL: " + required + " sends the gateway provider's requests to " +
                        setting.gatewayBaseURL.value_or("a URL it does not set") +
                        "; Codex will not use the gateway.");
      }
    } else if (setting.provider) {
      lines.push_back(selectsAnother(required, *setting.provider));
    }
  }
  if (FileRead file = readSetting(system, managed); file.judged()) {
    if (auto line = cannotStart(managed, file))
      lines.push_back(*line);
    else if (!files.holdEveryUser && file.setting.provider && *file.setting.provider != kProviderID)
      lines.push_back(selectsAnother(managed, *file.setting.provider));
  }
  return files;
}

// Codex refuses a config.toml that is not TOML, and one that chooses another
// provider bypasses the gateway, unless the machine's requirement holds it.
std::optional<std::string> configLine(System& system, bool requirementHolds) {
  auto path = codexConfigPath(system);
  if (!path.ok()) return std::nullopt;
  FileRead file = readSetting(system, path.value);
  if (!file.judged()) return std::nullopt;
  if (auto line = cannotStart(path.value, file)) return line;
  const ProviderSetting& setting = file.setting;
  if (requirementHolds || setting.provider == kProviderID) return std::nullopt;
  if (!setting.provider)
    return "FAIL: " + path.value +
           " does not select the gateway provider (model_provider not set).";
  return "FAIL: " + path.value + " does not select the gateway provider (model_provider = \"" +
         *setting.provider + "\").";
}

}  // namespace

int runVerify(System& system, bool dialogMode, AskGateway ask) {
  Settings settings = readEnv(system);
  MachineFiles machine = machineFiles(system, settings.baseURL);
  std::vector<std::string> lines;
  if (auto line = configLine(system, machine.holdEveryUser)) lines.push_back(*line);
  lines.insert(lines.end(), machine.lines.begin(), machine.lines.end());
  Report report = verifyReport(settings.baseURL, settings.key, lines);
  // Only what the report's own checks passed goes out: never a URL the
  // rules refuse, never a key without the prefix.
  if (ask == AskGateway::yes && report.checksPassed && normalizeOpenAIBase(settings.baseURL).ok()) {
    std::string line =
        onlineLine(askGateway(system, settings.baseURL, settings.key), settings.baseURL);
    report.text += "\n" + line;
    if (startsWith(line, "FAIL")) report.status = 1;
  }
  if (dialogMode)
    notifyGUI(std::string(kDialogTitle) + " \u2014 verify", report.text, report.status != 0);
  else
    writeStdout(report.text + "\n");
  return report.status;
}

}  // namespace installer
