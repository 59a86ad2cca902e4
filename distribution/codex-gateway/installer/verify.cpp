#include "verify.hpp"

#include <cerrno>

#include "base64.hpp"
#include "codex_home_lines.hpp"
#include "codex_verdict.hpp"
#include "config_toml.hpp"
#include "constants.hpp"
#include "env_unix.hpp"
#include "file_reads.hpp"
#include "gui_darwin.hpp"
#include "key_file.hpp"
#include "online.hpp"
#include "output.hpp"
#include "paths.hpp"
#include "plan.hpp"
#include "startup_files.hpp"
#include "text.hpp"
#include "toml_check.hpp"
#include "validate.hpp"

namespace installer {

Report verifyReport(std::string_view baseURL, std::string_view key,
                    const std::vector<std::string>& fileLines) {
  Report report;
  std::string url(baseURL);
  report.baseURL = url;
  report.add("openai_base_url / OPENAI_BASE_URL = " + (url.empty() ? "(not set)" : url));

  bool keyOK = startsWith(key, kKeyPrefix);
  report.add(key.empty() ? "OPENAI_API_KEY  = (not set)"
             : keyOK     ? "OPENAI_API_KEY  = sk_vorl_\u2026 (set)"
                         : "OPENAI_API_KEY  = (unexpected prefix)");

  report.checksPassed = keyOK;
  if (url.empty()) {
    report.checksPassed = false;
    report.add("FAIL: openai_base_url is not set. Run the installer.");
  } else if (leadsToOpenAI(url)) {
    report.add("FAIL: still pointed at OpenAI. Re-run the installer.");
    report.checksPassed = false;
  } else {
    report.add("OK: base URL is " + url + " (not OpenAI).");
  }

  report.add(keyOK ? "OK: tenant key prefix looks correct (must include messages scope)."
                   : "FAIL: tenant key missing or not sk_vorl_*.");
  report.add(
      "Note: Codex gateway path is Preview (scrub-forward); durable messages "
      "enforcement remains the Anthropic Supported path.");
  for (const auto& line : fileLines) report.add(line);
  return report;
}

namespace {

std::string unreadableReason(const std::string& path, const Error& error);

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

FileRead readSetting(FileReads& reads, const std::string& path) {
  FileRead file;
  const auto& text = reads.read(path);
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

std::string selectsAnother(const std::string& name, const ProviderSetting& setting) {
  return "FAIL: " + name +
         " selects another model provider (model_provider = " + setting.providerShown +
         "); Codex will not use the gateway.";
}

std::string sendsElsewhere(const std::string& name, const std::string& where) {
  return "FAIL: " + name + " sends the gateway provider's requests to " + where +
         "; Codex will not use the gateway.";
}

// A machine's file that defines the gateway provider at another URL than
// the one in force, whether or not it selects the provider: measured with
// Codex 0.169.0 and 0.177.4, the prompts of every user whose config.toml
// selects it went to that URL (from managed_config.toml with the tenant
// key, from requirements.toml without).
std::optional<std::string> redefinedLine(const std::string& name, const ProviderSetting& setting,
                                         std::string_view baseURL) {
  if (!setting.gatewayBaseURL || baseURL.empty() || *setting.gatewayBaseURL == baseURL)
    return std::nullopt;
  return sendsElsewhere(name, *setting.gatewayBaseURL);
}

// What a requirement of the machine's says of the provider: its line, and
// whether it holds every user to the gateway at the URL in force.
struct Judged {
  std::optional<std::string> line;
  bool holds = false;
};

Judged judgeRequirement(const std::string& name, const ProviderSetting& setting,
                        std::string_view baseURL) {
  if (setting.provider == kProviderID) {
    // Before the user's install no URL is in force: a requirement of the
    // gateway provider holds every user to it all the same.
    if (setting.gatewayBaseURL && (baseURL.empty() || setting.gatewayBaseURL == baseURL))
      return {"OK: " + name + " holds every user of this machine to the gateway provider.", true};
    return {sendsElsewhere(name, setting.gatewayBaseURL.value_or("a URL it does not set")), false};
  }
  if (setting.provider) return {selectsAnother(name, setting), false};
  return {redefinedLine(name, setting, baseURL), false};
}

// A managed config's line where no requirement holds: another provider,
// or ours at another URL.
std::optional<std::string> managedLine(const std::string& name, const ProviderSetting& setting,
                                       std::string_view baseURL) {
  if (setting.provider && *setting.provider != kProviderID) return selectsAnother(name, setting);
  return redefinedLine(name, setting, baseURL);
}

// What a requirement holds beside the provider that stops Codex or takes it
// to another gateway, whatever the provider says (Codex 0.177: its own
// gateway enrollment and the allow-list): its line, or nothing.
std::optional<std::string> policyLine(const std::string& name, const ProviderSetting& setting,
                                      bool providerDefined, const std::string& superuser) {
  if (setting.enrollsGateway)
    return "FAIL: " + name +
           " enrolls this machine in another gateway ([gateway]); Codex will not use this one.";
  if (!setting.allowedProviders) return std::nullopt;
  if (!setting.allowsGatewayProvider)
    return "FAIL: " + name + " does not allow the gateway provider (allowed_model_providers = " +
           *setting.allowedProviders + "); Codex will not start.";
  if (!providerDefined)
    return "FAIL: " + name +
           " allows the gateway provider but no requirement defines it; Codex will not start. "
           "Run -enforce as " +
           superuser + ".";
  return std::nullopt;
}

// A value that a configuration profile forces on Codex, where device
// management installed one: named "<plist> (<key>)".
struct ProfileValue {
  std::string name;
  std::string fault;  // not base64, or not TOML
  ProviderSetting setting;
};

struct Profiles {
  std::vector<ProfileValue> requirements;  // the user's before the machine's
  std::vector<ProfileValue> configs;
};

// Codex reads the values through CFPreferences; `defaults` reads the same
// forced values, the user's and then the machine's.
Profiles readProfiles(System& system) {
  Profiles profiles;
  const std::string dir(kManagedPreferencesDir);
  if (system.kind(dir) != FileKind::directory) return profiles;
  const std::string file = std::string(kCodexPreferenceDomain) + ".plist";
  std::vector<std::string> plists;
  if (auto user = system.userName()) plists.push_back(joinPath({dir, *user, file}));
  plists.push_back(joinPath({dir, file}));
  for (const auto& plist : plists) {
    if (system.kind(plist) == FileKind::missing) continue;
    std::string domain = plist.substr(0, plist.size() - std::string_view(".plist").size());
    for (std::string_view key : {kRequirementsPreference, kManagedConfigPreference}) {
      Finished read =
          system.runReading("defaults", {"read", domain, std::string(key)}, std::nullopt);
      if (!read.started || read.status != 0) continue;  // not set
      ProfileValue value;
      value.name = plist + " (" + std::string(key) + ")";
      if (auto text = base64Decode(trim(read.out))) {
        value.setting = providerSetting(*text);
        if (!value.setting.checked) continue;
        value.fault = value.setting.fault;
      } else {
        value.fault = "not base64";
      }
      (key == kRequirementsPreference ? profiles.requirements : profiles.configs)
          .push_back(std::move(value));
    }
  }
  return profiles;
}

std::string notValid(const ProfileValue& value) {
  return "FAIL: " + value.name + " is not valid (" + value.fault + "); Codex will not start.";
}

// The profile's requirements, judged as requirements.toml: the first that
// sets a provider is the one in force, and it holds over the file's.
struct ProfileRequirement {
  std::vector<std::string> lines;
  bool setsProvider = false;
  bool holds = false;
};

ProfileRequirement profileRequirement(const Profiles& profiles, std::string_view baseURL,
                                      bool providerDefined, const std::string& superuser) {
  ProfileRequirement required;
  for (const auto& value : profiles.requirements) {
    if (!value.fault.empty()) {
      required.lines.push_back(notValid(value));
      continue;
    }
    Judged judged;
    if (auto line = policyLine(value.name, value.setting, providerDefined, superuser))
      judged.line = *line;
    else
      judged = judgeRequirement(value.name, value.setting, baseURL);
    if (judged.line) required.lines.push_back(*judged.line);
    if (value.setting.provider && !required.setsProvider) {
      required.setsProvider = true;
      required.holds = judged.holds;
    }
  }
  return required;
}

struct MachineFiles {
  std::vector<std::string> lines;
  // requirements.toml holds every user to the gateway provider at the base
  // URL in force.
  bool holdEveryUser = false;
};

// The lines about the machine's files, which hold over every user's
// config.toml: requirements.toml over everything, managed_config.toml over
// all but it, and a profile's requirements over both.
MachineFiles machineFiles(System& system, FileReads& reads, const FileRead& requirements,
                          std::string_view baseURL, const ProfileRequirement& profile,
                          bool providerDefined) {
  MachineFiles files;
  auto& lines = files.lines;
  MachineCodexFiles paths = system.machineCodexFiles();
  const std::string& required = paths.requirements;
  const std::string& managed = paths.managedConfig;
  if (const FileRead& file = requirements; file.judged()) {
    if (auto line = cannotStart(required, file)) {
      lines.push_back(*line);
    } else if (auto policy =
                   policyLine(required, file.setting, providerDefined, system.superuser())) {
      // It stops Codex whatever holds above it.
      lines.push_back(*policy);
    } else if (!profile.setsProvider) {
      Judged judged = judgeRequirement(required, file.setting, baseURL);
      if (judged.line) lines.push_back(*judged.line);
      files.holdEveryUser = judged.holds;
    }
  }
  bool held = files.holdEveryUser || profile.holds;
  if (FileRead file = managed.empty() ? FileRead() : readSetting(reads, managed); file.judged()) {
    auto line = cannotStart(managed, file);
    if (!line && !held) line = managedLine(managed, file.setting, baseURL);
    if (line) lines.push_back(*line);
  }
  return files;
}

// Why a file cannot be read, as system errors word it.
std::string unreadableReason(const std::string& path, const Error& error) {
  std::string said = path + ": ";
  size_t at = error.message.find(said);
  return error.code != 0           ? errnoText(error.code)
         : at != std::string::npos ? error.message.substr(at + said.size())
                                   : error.message;
}

// What the key file beside config.toml gives Codex: the report's lines for
// it, and the key it holds.
struct KeyFileRead {
  std::vector<std::string> lines;
  std::optional<std::string> key;  // its first line, when it has the prefix
};

KeyFileRead keyFileLines(System& system, FileReads& reads, const std::string& configPath,
                         const Settings& settings) {
  KeyFileRead file;
  std::string path = keyFilePath(configPath);
  const auto& text = reads.read(path);
  if (!text.ok()) {
    int code = text.error->code;
    if (code == ENOENT || code == ENOTDIR)
      file.lines.push_back("FAIL: " + path +
                           " does not exist: Codex has no tenant key to send. Run the installer.");
    else
      file.lines.push_back("FAIL: " + path + " cannot be read by this user (" +
                           unreadableReason(path, *text.error) +
                           "); Codex has no tenant key to send.");
    return file;
  }
  std::string_view first = keyIn(text.value->view());
  auto mode = text.value->facts ? std::optional(text.value->facts->mode) : system.modeOf(path);
  if (!startsWith(first, kKeyPrefix)) {
    file.lines.push_back("FAIL: " + path +
                         " holds no sk_vorl_* tenant key; Codex has no tenant key to send.");
  } else if (mode && (*mode & 077) != 0) {
    file.key = std::string(first);
    file.lines.push_back("FAIL: " + path + " can be read by other users (" +
                         system.othersAccess(path, *mode) +
                         "); run the installer to make it private.");
  } else {
    file.key = std::string(first);
    file.lines.push_back("OK: " + path +
                         " holds the tenant key that Codex sends (sk_vorl_\u2026), readable by "
                         "this user alone.");
  }
  if (settings.keyFromEnvironment && settings.key != first)
    file.lines.push_back(
        "Note: OPENAI_API_KEY in this environment is not the key Codex sends; open a new "
        "terminal.");
  return file;
}

// An uninstall of an earlier build renamed a folder of the user's that
// stood where the key file goes, and nothing gives it back.
std::optional<std::string> movedAsideLine(System& system, const std::string& keyFile) {
  std::string aside =
      joinPath({dirName(keyFile), "." + std::string(kKeyFileName) + std::string(kOldSuffix)});
  if (system.entryKind(aside) != FileKind::directory) return std::nullopt;
  return "Note: " + aside + " is a folder an earlier uninstall moved there: move it back by hand.";
}

// Codex refuses a config.toml that is not TOML, and without one, or with
// one that chooses another provider, it bypasses the gateway (it reads no
// OPENAI_BASE_URL of the environment), unless the machine's requirement
// holds it.
std::optional<std::string> configLine(System& system, FileReads& reads, bool requirementHolds) {
  auto path = codexConfigPath(system);
  if (!path.ok()) return std::nullopt;
  FileRead file = readSetting(reads, path.value);
  if (!file.exists) {
    if (requirementHolds) return std::nullopt;
    return "FAIL: " + path.value + " does not exist; Codex will not use the gateway.";
  }
  if (!file.judged()) return std::nullopt;
  if (auto line = cannotStart(path.value, file)) return line;
  const ProviderSetting& setting = file.setting;
  if (requirementHolds || setting.provider == kProviderID) return std::nullopt;
  if (!setting.provider)
    return "FAIL: " + path.value +
           " does not select the gateway provider (model_provider not set).";
  return "FAIL: " + path.value +
         " does not select the gateway provider (model_provider = " + setting.providerShown + ").";
}

// The gateway in force against the one the admin expects, both as the
// rules normalise them where they can: "https://gw" is "https://gw/v1".
std::string expectedGatewayLine(const std::string& inForce, const std::string& expected) {
  std::string compared = inForce;
  if (auto normalized = normalizeOpenAIBase(inForce); !inForce.empty() && normalized.ok())
    compared = normalized.value;
  if (!inForce.empty() && compared == expected)
    return "OK: the gateway is the expected " + expected + ".";
  return "FAIL: the gateway is " + (inForce.empty() ? std::string("(not set)") : inForce) +
         ", not the expected " + expected + ".";
}

}  // namespace

Report verifyRun(System& system, AskGateway ask, const Expected& expected) {
  FileReads reads(system);
  auto home = homeDir(system);
  // Chosen once, for the key's last resort and for the lines of each.
  std::optional<StartupFiles> startup;
  if (home.ok() && system.hasShellStartupFiles()) startup = startupFiles(system, home.value);
  Settings settings = readEnv(system, reads, startup ? startup->primary : "");
  Profiles profiles = readProfiles(system);
  FileRead requirements = readSetting(reads, system.machineCodexFiles().requirements);
  // Whether a requirement in force defines the gateway provider: the file,
  // or a profile's value.
  bool providerDefined = requirements.setting.definesGatewayProvider;
  for (const auto& value : profiles.requirements)
    providerDefined |= value.fault.empty() && value.setting.definesGatewayProvider;
  ProfileRequirement profile =
      profileRequirement(profiles, settings.baseURL, providerDefined, system.superuser());
  MachineFiles machine =
      machineFiles(system, reads, requirements, settings.baseURL, profile, providerDefined);
  bool held = machine.holdEveryUser || profile.holds;
  std::vector<std::string> lines;
  if (auto line = configLine(system, reads, held)) lines.push_back(*line);
  KeyFileRead keyFile;
  if (auto config = codexConfigPath(system); config.ok()) {
    keyFile = keyFileLines(system, reads, config.value, settings);
    lines.push_back(keyFile.lines.front());
    if (startup) {
      auto textAt = [&](const std::string& path) -> std::optional<FileText> {
        const auto& text = reads.read(path);
        if (!text.ok()) return std::nullopt;
        FileText file{{}, text.value};
        file.text.keep(file.bytes->view());
        return file;
      };
      for (const auto& setting :
           codexHomeElsewhere(system, *startup, home.value, dirName(config.value), textAt))
        lines.push_back(codexHomeVerifyLine(setting));
    }
    lines.insert(lines.end(), keyFile.lines.begin() + 1, keyFile.lines.end());
    if (auto line = movedAsideLine(system, keyFilePath(config.value))) lines.push_back(*line);
  }
  lines.insert(lines.end(), machine.lines.begin(), machine.lines.end());
  lines.insert(lines.end(), profile.lines.begin(), profile.lines.end());
  for (const auto& value : profiles.configs) {
    if (!value.fault.empty())
      lines.push_back(notValid(value));
    else if (auto line =
                 held ? std::nullopt : managedLine(value.name, value.setting, settings.baseURL))
      lines.push_back(*line);
  }
  // Codex's own verdict last but for the gateway's: it reads what the lines
  // above cannot.
  if (auto verdict = askCodex(system)) {
    lines.push_back(verdict->line);
    if (verdict->loads)
      lines.push_back(
          otherHostsLine(verdict->otherHosts, held ? HeldToGateway::yes : HeldToGateway::no));
  }
  Report report = verifyReport(settings.baseURL, settings.key, lines);
  // Only what the report's own checks passed goes out: never a URL the
  // rules refuse, never a key without the prefix.
  if (ask == AskGateway::yes && report.checksPassed && normalizeOpenAIBase(settings.baseURL).ok()) {
    // The key Codex sends, where the file holds one.
    report.add(onlineLine(askGateway(system, settings.baseURL, keyFile.key.value_or(settings.key)),
                          settings.baseURL));
  }
  if (expected.gateway) report.add(expectedGatewayLine(settings.baseURL, *expected.gateway));
  // A key file without a tenant key already has its FAIL line.
  if (expected.key && keyFile.key)
    report.add(*keyFile.key == *expected.key
                   ? "OK: the key file holds the expected tenant key."
                   : "FAIL: the key file holds another tenant key than the one given.");
  return report;
}

int runVerify(System& system, ReportForm form, AskGateway ask, const Expected& expected) {
  Report report = verifyRun(system, ask, expected);
  switch (form) {
  case ReportForm::dialog:
    notifyGUI(std::string(kDialogTitle) + " \u2014 verify", report.text(), report.status != 0);
    break;
  case ReportForm::text:
    writeStdout(report.text() + "\n");
    break;
  case ReportForm::json: {
    // The folder the report's files were read from: where a system has no
    // HOME, its own profile folder.
    auto home = homeDir(system);
    writeStdout(reportJSON(report, home.ok() ? std::optional(home.value) : std::nullopt) + "\n");
    break;
  }
  }
  return report.status;
}

}  // namespace installer
