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
                    const std::optional<std::string>& configFault) {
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
  if (configFault) {
    report.text += "\n" + *configFault;
    report.status = 1;
  }
  return report;
}

namespace {

// Codex refuses a config.toml that is not TOML, and one that chooses another
// provider bypasses the gateway whatever else is set.
std::optional<std::string> configFault(System& system) {
  auto path = codexConfigPath(system);
  if (!path.ok()) return std::nullopt;
  auto text = system.readFile(path.value);
  if (!text.ok()) return std::nullopt;
  return codexConfigFault(path.value, text.value->view());
}

}  // namespace

int runVerify(System& system, bool dialogMode) {
  Settings settings = readEnv(system);
  Report report = verifyReport(settings.baseURL, settings.key, configFault(system));
  if (dialogMode)
    notifyGUI(std::string(kDialogTitle) + " \u2014 verify", report.text, report.status != 0);
  else
    writeStdout(report.text + "\n");
  return report.status;
}

}  // namespace installer
