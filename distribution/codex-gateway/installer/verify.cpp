#include "verify.hpp"

#include "config_toml.hpp"
#include "constants.hpp"
#include "env_unix.hpp"
#include "gui_darwin.hpp"
#include "output.hpp"
#include "text.hpp"
#include "toml_check.hpp"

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

  if (url.empty()) {
    report.text += "FAIL: openai_base_url is not set. Run the installer.\n";
    report.status = 1;
  } else if (contains(lowerUnicode(url), kOpenAIHost)) {
    report.text += "FAIL: still pointed at OpenAI. Re-run the installer.\n";
    report.status = 1;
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

// What a file says of the provider; nothing for a file that cannot be read.
std::optional<ProviderSetting> settingIn(System& system, const std::string& path) {
  auto text = system.readFile(path);
  if (!text.ok()) return std::nullopt;
  return providerSetting(text.value->view());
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
  if (auto setting = settingIn(system, required); setting && setting->checked) {
    if (!setting->fault.empty()) {
      lines.push_back(notTOML(required, setting->fault));
    } else if (setting->provider == kProviderID) {
      if (setting->gatewayBaseURL == baseURL) {
        files.holdEveryUser = true;
        lines.push_back("OK: " + required +
                        " holds every user of this machine to the gateway provider.");
      } else {
        lines.push_back("FAIL: " + required + " sends the gateway provider's requests to " +
                        setting->gatewayBaseURL.value_or("a URL it does not set") +
                        "; Codex will not use the gateway.");
      }
    } else if (setting->provider) {
      lines.push_back(selectsAnother(required, *setting->provider));
    }
  }
  if (auto setting = settingIn(system, managed); setting && setting->checked) {
    if (!setting->fault.empty())
      lines.push_back(notTOML(managed, setting->fault));
    else if (!files.holdEveryUser && setting->provider && *setting->provider != kProviderID)
      lines.push_back(selectsAnother(managed, *setting->provider));
  }
  return files;
}

// Codex refuses a config.toml that is not TOML, and one that chooses another
// provider bypasses the gateway, unless the machine's requirement holds it.
std::optional<std::string> configLine(System& system, bool requirementHolds) {
  auto path = codexConfigPath(system);
  if (!path.ok()) return std::nullopt;
  auto setting = settingIn(system, path.value);
  if (!setting || !setting->checked) return std::nullopt;
  if (!setting->fault.empty()) return notTOML(path.value, setting->fault);
  if (requirementHolds || setting->provider == kProviderID) return std::nullopt;
  if (!setting->provider)
    return "FAIL: " + path.value +
           " does not select the gateway provider (model_provider not set).";
  return "FAIL: " + path.value + " does not select the gateway provider (model_provider = \"" +
         *setting->provider + "\").";
}

}  // namespace

int runVerify(System& system, bool dialogMode) {
  Settings settings = readEnv(system);
  MachineFiles machine = machineFiles(system, settings.baseURL);
  std::vector<std::string> lines;
  if (auto line = configLine(system, machine.holdEveryUser)) lines.push_back(*line);
  lines.insert(lines.end(), machine.lines.begin(), machine.lines.end());
  Report report = verifyReport(settings.baseURL, settings.key, lines);
  if (dialogMode)
    notifyGUI(std::string(kDialogTitle) + " \u2014 verify", report.text, report.status != 0);
  else
    writeStdout(report.text + "\n");
  return report.status;
}

}  // namespace installer
