#include "git_work_tree.hpp"

#include <map>

#include "paths.hpp"
#include "text.hpp"

namespace installer {

std::vector<std::optional<std::string>> gitWorkTrees(const System& system,
                                                     const std::vector<std::string>& paths) {
  std::vector<std::optional<std::string>> tops;
  std::map<std::string, bool> holdsGit;
  for (const auto& folders : system.foldersUpToMountOfEach(paths)) {
    tops.emplace_back();
    for (const auto& folder : folders) {
      auto [it, added] = holdsGit.try_emplace(folder, false);
      if (added) it->second = system.kind(joinPath({folder, ".git"})) != FileKind::missing;
      if (it->second) {
        tops.back() = folder;
        break;
      }
    }
  }
  return tops;
}

std::string gitNotes(const System& system, const std::vector<KeyHolder>& holders) {
  std::vector<std::string> paths;
  for (const auto& holder : holders) paths.push_back(holder.path);
  auto tops = gitWorkTrees(system, paths);
  std::string notes;
  for (size_t i = 0; i < holders.size(); ++i) {
    if (!tops[i]) continue;
    // The top is wherever the user's links lead, and root installing with
    // -user prints it on its own terminal.
    notes +=
        withControlsEscaped(
            "Note: " + holders[i].path + " is in the git repository at " + *tops[i] +
            ": the tenant key is in that file now; keep it out of commits" +
            (holders[i].avoids == CodexOnlyAvoids::yes ? ", or install with -codex-only." : ".")) +
        "\n";
  }
  return notes;
}

}  // namespace installer
