#include "system.hpp"

#include "constants.hpp"
#include "plan.hpp"

namespace installer {

namespace {

Error noRegistry(const std::string& key) {
  return Error("open registry key " + key + ": this system has no registry", ENOSYS);
}

}  // namespace

Result<std::string> System::homeFolder() const {
  auto home = getEnv("HOME");
  if (!home || home->empty()) return {"", Error("$HOME is not defined")};
  return {*home, std::nullopt};
}

MachineCodexFiles System::machineCodexFiles() const {
  return {std::string(kRequirementsPath), std::string(kManagedConfigPath)};
}

std::string System::othersAccess(const std::string& /*path*/, FileMode mode) const {
  return "mode " + octalMode(mode);
}

std::string System::madePrivateNote(const std::string& path, FileMode mode) const {
  return "Made " + path + " private (mode " + octalMode(mode) + "): it holds the tenant key";
}

std::string System::accessChange(const std::string& /*path*/, FileMode from, FileMode to) const {
  return "mode " + octalMode(from) + " -> " + octalMode(to);
}

FileMode System::readableByEveryone(FileMode mode, FileKind kind) const {
  return mode | (kind == FileKind::directory ? FileMode{0055} : FileMode{0044});
}

Result<std::optional<RegistryValue>> System::registryValue(const std::string& key,
                                                           const std::string& /*name*/) const {
  return {std::nullopt, noRegistry(key)};
}

MaybeError System::setRegistryValue(const std::string& key, const std::string& /*name*/,
                                    const RegistryValue& /*value*/) {
  return noRegistry(key);
}

MaybeError System::removeRegistryValue(const std::string& key, const std::string& /*name*/) {
  return noRegistry(key);
}

void System::removeEmptyRegistryKey(const std::string& /*key*/, const std::string& /*keep*/) {}

}  // namespace installer
