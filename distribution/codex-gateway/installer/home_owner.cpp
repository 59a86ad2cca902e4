/*
 * Lets a root run take on the identity of the home's owner, and refuses a root run whose home is
 * missing; for other users both checks pass without effect.
 */
#include "home_owner.hpp"

namespace installer {

MaybeError actAsHomeOwner(System& system) {
  if (!system.isRoot()) return std::nullopt;
  auto home = homeDir(system);
  if (!home.ok()) return std::nullopt;
  auto owner = system.ownerOf(home.value);
  // Only the uid counts: a home of uid 1234 and group 0 still switches.
  if (!owner || owner->uid == 0) return std::nullopt;
  if (auto err = system.becomeUser(*owner))
    return Error("cannot act as the owner of " + home.value + ": " + err->message, err->code);
  return std::nullopt;
}

MaybeError homeMustExistForRoot(const System& system) {
  if (!system.isRoot()) return std::nullopt;
  auto home = homeDir(system);
  if (!home.ok() || system.kind(home.value) != FileKind::missing) return std::nullopt;
  return Error(home.value +
               " does not exist: make the user's home first, or run the installer as the user");
}

}  // namespace installer
