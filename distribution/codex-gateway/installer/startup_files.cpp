#include "startup_files.hpp"

#include <algorithm>
#include <map>

#include "constants.hpp"
#include "paths.hpp"
#include "text.hpp"

namespace installer {

namespace {

void addOnce(std::vector<std::string>& paths, const std::string& path) {
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
}

// Each file under the first name it was given: planned twice under two
// names, the second write would undo the first.
class FileNames {
public:
  explicit FileNames(const std::function<std::string(const std::string&)>& identify)
      : identify_(identify) {}
  std::string operator()(const std::string& path) {
    std::string id = identify_ ? identify_(path) : path;
    return names_.try_emplace(id, path).first->second;
  }

private:
  const std::function<std::string(const std::string&)>& identify_;
  std::map<std::string, std::string> names_;
};

}  // namespace

StartupFiles chooseStartupFiles(const ShellEnvironment& env, std::string_view home,
                                const std::function<bool(const std::string&)>& exists,
                                const std::function<std::string(const std::string&)>& identify) {
  StartupFiles files;
  FileNames named(identify);
  auto inHome = [&](std::string_view name) { return joinPath({home, name}); };
  std::string_view zshDir = env.zdotdir.empty() ? home : std::string_view(env.zdotdir);
  std::string zshrc = joinPath({zshDir, ".zshrc"});
  std::string bashrc = inHome(".bashrc");

  bool zsh = contains(env.shell, "zsh") || exists(zshrc);
  bool bash = !zsh && (contains(env.shell, "bash") || exists(bashrc));
  files.primary = named(zsh ? zshrc : bash ? bashrc : inHome(".profile"));
  files.written.push_back(files.primary);

  // Every zsh reads .zshenv, also for `zsh -c` and login shells.
  if (zsh) addOnce(files.written, named(joinPath({zshDir, ".zshenv"})));
  // Login bash (macOS terminals, `bash -l`) reads the first of these that
  // exists and never .bashrc by itself. A new .bash_profile would hide
  // .profile from bash, so only .profile is ever made.
  if (contains(env.shell, "bash") || bash) {
    addOnce(files.written, named(bashrc));
    std::string login = inHome(".profile");
    for (std::string_view file : {".bash_profile", ".bash_login"}) {
      if (exists(inHome(file))) {
        login = inHome(file);
        break;
      }
    }
    addOnce(files.written, named(login));
  }

  for (std::string_view dir : {home, zshDir}) {
    addOnce(files.candidates, named(joinPath({dir, ".zshrc"})));
    addOnce(files.candidates, named(joinPath({dir, ".zshenv"})));
  }
  for (std::string_view file : {".bashrc", ".bash_profile", ".bash_login", ".profile"})
    addOnce(files.candidates, named(inHome(file)));

  bool absolute = !env.xdgConfigHome.empty() && env.xdgConfigHome[0] == '/';
  std::string config = absolute ? cleanPath(env.xdgConfigHome) : inHome(".config");
  files.fishFile = joinPath({config, "fish", "conf.d", kFishFile});
  files.writesFish = contains(env.shell, "fish");
  return files;
}

namespace {

ShellEnvironment shellEnvironment(const System& system) {
  return {system.getEnv("SHELL").value_or(""), system.getEnv("ZDOTDIR").value_or(""),
          system.getEnv("XDG_CONFIG_HOME").value_or("")};
}

}  // namespace

StartupFiles startupFiles(const System& system, std::string_view home) {
  // The rules ask of some files more than once: each is looked up once.
  std::map<std::string, bool> exists;
  std::map<std::string, std::string> identities;
  return chooseStartupFiles(
      shellEnvironment(system), home,
      [&](const std::string& path) {
        auto [it, added] = exists.try_emplace(path, false);
        if (added) it->second = system.kind(path) != FileKind::missing;
        return it->second;
      },
      [&](const std::string& path) {
        auto [it, added] = identities.try_emplace(path);
        if (added) it->second = system.fileIdentity(path);
        return it->second;
      });
}

std::string shellRC(const System& system, std::string_view home) {
  // The first file is named first, whatever other names it has: no need to
  // tell the files apart.
  return chooseStartupFiles(
             shellEnvironment(system), home,
             [&](const std::string& path) { return system.kind(path) != FileKind::missing; })
      .primary;
}

}  // namespace installer
