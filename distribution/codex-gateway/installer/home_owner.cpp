#include "home_owner.hpp"

#include <array>
#include <string_view>

#include "paths.hpp"
#include "text.hpp"

namespace installer {

namespace {

// The home as the stores use it: every check judges the folder they write,
// not what a ".." after a link in HOME would lead the kernel to.
std::optional<std::string> homeAsStoresUseIt(const System& system) {
  auto home = homeDir(system);
  if (!home.ok()) return std::nullopt;
  return cleanPath(home.value);
}

std::string userCalled(const System& system, uid_t uid) {
  return system.nameOfUser(uid).value_or(std::to_string(uid));
}

}  // namespace

MaybeError actAsHomeOwner(System& system) {
  if (!system.isRoot()) return std::nullopt;
  auto home = homeAsStoresUseIt(system);
  if (!home) return std::nullopt;
  auto owner = system.ownerOf(*home);
  if (!owner || owner->uid == 0) return std::nullopt;
  if (auto err = system.becomeUser(*owner))
    return Error("cannot act as the owner of " + homeDir(system).value + ": " + err->message,
                 err->code);
  return std::nullopt;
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

}  // namespace installer
