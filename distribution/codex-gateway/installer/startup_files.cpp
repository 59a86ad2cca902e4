#include "startup_files.hpp"

#include <algorithm>

#include "constants.hpp"
#include "paths.hpp"
#include "text.hpp"

namespace installer {

namespace {

void addOnce(std::vector<std::string>& paths, const std::string& path) {
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
}

}  // namespace

StartupFiles chooseStartupFiles(const ShellEnvironment& env, std::string_view home,
                                const std::function<bool(const std::string&)>& exists) {
  StartupFiles files;
  auto inHome = [&](std::string_view name) { return joinPath({home, name}); };
  std::string_view zshDir = env.zdotdir.empty() ? home : std::string_view(env.zdotdir);
  std::string zshrc = joinPath({zshDir, ".zshrc"});
  std::string bashrc = inHome(".bashrc");

  if (contains(env.shell, "zsh") || exists(zshrc))
    files.primary = zshrc;
  else if (contains(env.shell, "bash") || exists(bashrc))
    files.primary = bashrc;
  else
    files.primary = inHome(".profile");
  files.written.push_back(files.primary);

  // Every zsh reads .zshenv, also for `zsh -c` and login shells.
  if (files.primary == zshrc) files.written.push_back(joinPath({zshDir, ".zshenv"}));
  // Login bash (macOS terminals, `bash -l`) reads the first of these that
  // exists and never .bashrc by itself. A new .bash_profile would hide
  // .profile from bash, so only .profile is ever made.
  if (contains(env.shell, "bash") || files.primary == bashrc) {
    addOnce(files.written, bashrc);
    std::string login = inHome(".profile");
    for (std::string_view name : {".bash_profile", ".bash_login"}) {
      if (exists(inHome(name))) {
        login = inHome(name);
        break;
      }
    }
    addOnce(files.written, login);
  }

  for (std::string_view dir : {home, zshDir}) {
    addOnce(files.candidates, joinPath({dir, ".zshrc"}));
    addOnce(files.candidates, joinPath({dir, ".zshenv"}));
  }
  for (std::string_view name : {".bashrc", ".bash_profile", ".bash_login", ".profile"})
    addOnce(files.candidates, inHome(name));

  bool absolute = !env.xdgConfigHome.empty() && env.xdgConfigHome[0] == '/';
  std::string config = absolute ? cleanPath(env.xdgConfigHome) : inHome(".config");
  files.fishFile = joinPath({config, "fish", "conf.d", kFishFile});
  files.writesFish = contains(env.shell, "fish");
  return files;
}

StartupFiles startupFiles(const System& system, std::string_view home) {
  ShellEnvironment env{system.getEnv("SHELL").value_or(""), system.getEnv("ZDOTDIR").value_or(""),
                       system.getEnv("XDG_CONFIG_HOME").value_or("")};
  return chooseStartupFiles(
      env, home, [&](const std::string& path) { return system.kind(path) != FileKind::missing; });
}

std::string shellRC(const System& system, std::string_view home) {
  return startupFiles(system, home).primary;
}

}  // namespace installer
