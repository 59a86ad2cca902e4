#include "home_owner.hpp"

#include <array>
#include <optional>
#include <set>
#include <string_view>

#include "paths.hpp"
#include "text.hpp"

namespace installer {

std::string_view userOptionNote() { return "needs root"; }

namespace {

// The home as the stores use it: every check judges the folder they write,
// not what a ".." after a link in HOME would lead the kernel to.
std::optional<std::string> homeAsStoresUseIt(const System& system) {
  auto home = homeDir(system);
  if (!home.ok()) return std::nullopt;
  return cleanPath(home.value);
}

std::string userCalled(const System& system, UserId uid) {
  return system.nameOfUser(uid).value_or(std::to_string(uid));
}

// The shell the user logs in with, which chooses their startup files: an
// empty entry, or none at all, is /bin/sh, as login(1) takes it.
std::string loginShell(const std::optional<Account>& account) {
  if (!account || account->shell.empty()) return "/bin/sh";
  return account->shell;
}

// Acting as the user: their groups, then them, for good; a failure names
// the home the run was for.
MaybeError becomeFor(System& system, const Owner& who, const std::string& home) {
  if (auto err = system.becomeUser(who))
    return Error("cannot act as the owner of " + home + ": " + err->message, err->code);
  return std::nullopt;
}

}  // namespace

MaybeError actAsHomeOwner(System& system) {
  if (!system.isRoot()) return std::nullopt;
  auto home = homeAsStoresUseIt(system);
  if (!home) return std::nullopt;
  auto owner = system.ownerOf(*home);
  if (!owner || owner->uid == 0) return std::nullopt;
  // The user's own shell chooses their startup files, not root's SHELL.
  system.setEnv("SHELL", loginShell(system.accountOf(owner->uid)));
  return becomeFor(system, *owner, homeDir(system).value);
}

MaybeError actForUser(System& system, const std::string& name, HomeMustExist mustExist) {
  if (!system.isRoot()) return Error("-user needs root: only root can act for another user");
  auto account = system.accountNamed(name);
  if (!account) return Error("no user named " + name);
  // Root's own settings would choose root's files for them.
  for (std::string_view variable : {"ZDOTDIR", "XDG_CONFIG_HOME", "CODEX_HOME"})
    system.unsetEnv(variable);
  system.setEnv("HOME", account->home);
  system.setEnv("SHELL", loginShell(account));
  if (mustExist == HomeMustExist::yes) {
    if (auto err = homeMustExistForRoot(system)) return err;
  }
  if (account->id.uid == 0) return std::nullopt;
  return becomeFor(system, account->id, account->home);
}

MaybeError homeMustExistForRoot(const System& system) {
  if (!system.isRoot()) return std::nullopt;
  auto home = homeAsStoresUseIt(system);
  if (!home || system.kind(*home) != FileKind::missing) return std::nullopt;
  return Error(homeDir(system).value +
               " does not exist: make the user's home first, or run the installer as the user");
}

MaybeError foreignFoldersForRoot(const System& system) {
  if (!system.isRoot()) return std::nullopt;
  for (std::string_view name :
       std::array<std::string_view, 3>{"CODEX_HOME", "ZDOTDIR", "XDG_CONFIG_HOME"}) {
    auto value = system.getEnv(name);
    if (!value || trim(*value).empty()) continue;
    if (name == "XDG_CONFIG_HOME" && (*value)[0] != '/') continue;  // not read then
    std::string dir = cleanPath(*value);
    while (system.kind(dir) == FileKind::missing && dirName(dir) != dir && dir != ".")
      dir = dirName(dir);
    auto owner = system.ownerOf(dir);
    if (!owner || owner->uid == 0) continue;
    return Error(std::string(name) + " " + *value + " belongs to " +
                 userCalled(system, owner->uid) + ": run as that user, or use -user");
  }
  return std::nullopt;
}

namespace {

// The first folder above `path` that a user other than root owns. The
// stores share most of their folders: each is looked up once (`checked`),
// and a folder checked before was checked with all those above it.
MaybeError foreignFolderAbove(const System& system, const std::string& path,
                              std::set<std::string>& checked) {
  for (std::string dir = dirName(path); dir != "."; dir = dirName(dir)) {
    if (!checked.insert(dir).second) break;
    auto owner = system.ownerOfEntry(dir);
    if (owner && owner->uid != 0)
      return Error(withControlsEscaped(dir) + " belongs to " + userCalled(system, owner->uid) +
                   ": run as that user, or use -user");
    if (dirName(dir) == dir) break;
  }
  return std::nullopt;
}

}  // namespace

MaybeError foreignStoreFoldersForRoot(const System& system, const std::vector<std::string>& paths) {
  if (!system.isRoot()) return std::nullopt;
  std::set<std::string> checked;
  for (const auto& path : paths) {
    if (path.empty()) continue;
    std::string named = cleanPath(path);
    if (auto err = foreignFolderAbove(system, named, checked)) return err;
    // A link of theirs on the way leads wherever they like, and so does a
    // file of theirs at its end, which they may make a link at any time.
    for (const auto& hop : system.linkHops(named)) {
      std::string at = cleanPath(hop);
      if (auto err = foreignFolderAbove(system, at, checked)) return err;
      auto owner = system.ownerOfEntry(at);
      if (owner && owner->uid != 0)
        return Error(withControlsEscaped(at) + " belongs to " + userCalled(system, owner->uid) +
                     ": run as that user, or use -user");
    }
    std::string target = system.linkTarget(named);
    if (target != named) {
      if (auto err = foreignFolderAbove(system, cleanPath(target), checked)) return err;
    }
  }
  return std::nullopt;
}

}  // namespace installer
