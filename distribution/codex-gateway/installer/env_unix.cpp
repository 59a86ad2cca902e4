#include "env_unix.hpp"

#include <cstdlib>

#include "config_toml.hpp"
#include "constants.hpp"
#include "files.hpp"
#include "output.hpp"
#include "process.hpp"
#include "shell_rc.hpp"

namespace installer {

namespace {

std::string envFilePath(std::string_view home) {
  return joinPath({home, ".config", "environment.d", "vorl-codex-gateway.conf"});
}

std::string getEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr ? value : "";
}

void writeEnvironmentD(std::string_view home, std::string_view baseURL, std::string_view key) {
  if (!hasEnvironmentD("/etc/environment", home)) return;
  std::string path = envFilePath(home);
  if (makeDirs(dirName(path), 0755)) return;
  std::string content = std::string(kBaseURLVar) + "=" + std::string(baseURL) + "\n" +
                        std::string(kAPIKeyVar) + "=" + std::string(key) + "\n";
  (void)writeFileInPlace(path, content, 0600);
}

}  // namespace

bool hasEnvironmentD(const std::string& etcEnvironment, std::string_view home) {
  return pathExists(etcEnvironment) || dirExists(joinPath({home, ".config"}));
}

MaybeError applyEnv(std::string_view baseURL, std::string_view key) {
  ::setenv(std::string(kBaseURLVar).c_str(), std::string(baseURL).c_str(), 1);
  ::setenv(std::string(kAPIKeyVar).c_str(), std::string(key).c_str(), 1);

  auto home = homeDir();
  if (!home.ok()) return home.error;

  if (auto err = writeCodexConfig(baseURL, key)) return err;
  auto configPath = codexConfigPath();
  writeStdout("Wrote openai_base_url to " +
              (configPath.ok() ? configPath.value : "~/.codex/config.toml") + "\n");

  writeEnvironmentD(home.value, baseURL, key);

  std::string rc = shellRC(home.value);
  if (auto err = writeExports(rc, baseURL, key)) return err;
  writeStdout("Wrote gateway exports to " + rc + "\n");

  runQuietly("launchctl", {"setenv", std::string(kBaseURLVar), std::string(baseURL)});
  runQuietly("launchctl", {"setenv", std::string(kAPIKeyVar), std::string(key)});
  return std::nullopt;
}

MaybeError clearEnv() {
  ::unsetenv(std::string(kBaseURLVar).c_str());
  ::unsetenv(std::string(kAPIKeyVar).c_str());
  (void)clearCodexConfig();

  auto home = homeDir();
  if (!home.ok()) return home.error;

  (void)removeFile(envFilePath(home.value));
  runQuietly("launchctl", {"unsetenv", std::string(kBaseURLVar)});
  runQuietly("launchctl", {"unsetenv", std::string(kAPIKeyVar)});
  return stripExports(shellRC(home.value));
}

Settings readEnv() {
  Settings settings{readCodexBaseURL(), ""};
  if (settings.baseURL.empty()) settings.baseURL = getEnv(kBaseURLVar);
  settings.key = getEnv(kAPIKeyVar);
  if (!settings.baseURL.empty() && !settings.key.empty()) return settings;

  auto home = homeDir();
  if (!home.ok()) return settings;
  RCValues rc = readFromRC(shellRC(home.value));
  if (rc.found) {
    if (settings.baseURL.empty()) settings.baseURL = rc.baseURL;
    if (settings.key.empty()) settings.key = rc.key;
  }
  return settings;
}

}  // namespace installer
