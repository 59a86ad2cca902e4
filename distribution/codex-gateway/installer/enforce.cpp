#include "enforce.hpp"

#include <vector>

#include "constants.hpp"
#include "output.hpp"
#include "paths.hpp"
#include "plan.hpp"
#include "requirements_toml.hpp"

namespace installer {

MaybeError needsRoot(const System& system) {
  if (system.isRoot()) return std::nullopt;
  return Error("-enforce needs root: it writes " + std::string(kRequirementsPath));
}

namespace {

constexpr mode_t kEveryoneEnters = 0055;

std::string madeReadable(std::string_view path) {
  return "Made " + std::string(path) +
         " readable by every user: Codex runs as each user and does not start without it\n";
}

}  // namespace

MaybeError applyRequirement(System& system, std::string_view baseURL) {
  const std::string folder = dirName(std::string(kRequirementsPath));
  auto lock = lockFolder(system, folder);
  if (!lock.ok()) return lock.error;
  auto edit = writeRequirement(system, baseURL);
  if (!edit.ok()) return edit.error;
  std::vector<FileEdit> edits;
  edits.push_back(std::move(edit.value));
  // A folder that users may not enter hides the file from them as well.
  // Opened before the file is written, closed again when that fails.
  auto folderMode = system.modeOf(folder);
  bool opensFolder = folderMode && (*folderMode & kEveryoneEnters) != kEveryoneEnters;
  if (opensFolder) {
    if (auto err = system.setMode(folder, *folderMode | kEveryoneEnters)) return err;
  }
  if (auto err = applyPlan(system, edits)) {
    if (opensFolder) (void)system.setMode(folder, *folderMode);
    return err;
  }
  std::string said = "Wrote the gateway provider requirement to " + std::string(kRequirementsPath) +
                     "\n"
                     "Codex 0.156 or later on this machine now sends every model request through "
                     "the gateway. Each user still needs their tenant key: run the installer as "
                     "each user.\n";
  if (edits[0].changesMode()) said += madeReadable(kRequirementsPath);
  if (opensFolder) said += madeReadable(folder);
  writeStdout(said);
  return std::nullopt;
}

MaybeError removeRequirement(System& system) {
  auto lock = lockFolder(system, dirName(std::string(kRequirementsPath)));
  if (!lock.ok()) return lock.error;
  auto removal = clearRequirement(system);
  if (!removal.ok()) return removal.error;
  if (!removal.value.hadBlock) {
    writeStdout("Nothing to remove: " + std::string(kRequirementsPath) +
                " holds no gateway provider requirement\n");
    return std::nullopt;
  }
  std::vector<FileEdit> edits;
  edits.push_back(std::move(removal.value.edit));
  if (auto err = applyPlan(system, edits)) return err;
  std::string said =
      "Removed the gateway provider requirement from " + std::string(kRequirementsPath) + "\n";
  for (const auto& note : edits[0].notes) said += note + "\n";
  writeStdout(said);
  return std::nullopt;
}

}  // namespace installer
