#include "home_owner.hpp"

// Windows runs the installer as the user whose profile it writes: an
// Administrator's run changes only the Administrator's own profile, and
// acting for another user is not available.
namespace installer {

std::string_view userOptionNote() { return "not available on Windows"; }

MaybeError actAsHomeOwner(System& /*system*/) { return std::nullopt; }

MaybeError actForUser(System& /*system*/, const std::string& /*name*/,
                      HomeMustExist /*mustExist*/) {
  return Error("-user is not available on Windows");
}

MaybeError homeMustExistForRoot(const System& /*system*/) { return std::nullopt; }

MaybeError foreignFoldersForRoot(const System& /*system*/) { return std::nullopt; }

}  // namespace installer
