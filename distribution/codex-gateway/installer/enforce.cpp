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

MaybeError applyRequirement(System& system, std::string_view baseURL) {
  auto lock = lockFolder(system, dirName(std::string(kRequirementsPath)));
  if (!lock.ok()) return lock.error;
  auto edit = writeRequirement(system, baseURL);
  if (!edit.ok()) return edit.error;
  std::vector<FileEdit> edits;
  edits.push_back(std::move(edit.value));
  if (auto err = applyPlan(system, edits)) return err;
  writeStdout("Wrote the gateway provider requirement to " + std::string(kRequirementsPath) +
              "\n"
              "Codex 0.156 or later on this machine now sends every model request through the "
              "gateway. Each user still needs their tenant key: run the installer as each user.\n");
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
