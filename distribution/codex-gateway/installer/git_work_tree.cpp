#include "git_work_tree.hpp"

#include "paths.hpp"

namespace installer {

std::optional<std::string> gitWorkTree(const System& system, const std::string& path) {
  std::map<std::string, bool> seen;
  return gitWorkTree(system, path, seen);
}

std::optional<std::string> gitWorkTree(const System& system, const std::string& path,
                                       std::map<std::string, bool>& seen) {
  for (const auto& folder : system.foldersUpToMount(path)) {
    auto [it, added] = seen.try_emplace(folder, false);
    if (added) it->second = system.kind(joinPath({folder, ".git"})) != FileKind::missing;
    if (it->second) return folder;
  }
  return std::nullopt;
}

std::string gitNote(const System& system, const std::string& path, CodexOnlyAvoids avoids,
                    std::map<std::string, bool>& seen) {
  auto top = gitWorkTree(system, path, seen);
  if (!top) return "";
  return "Note: " + path + " is in the git repository at " + *top +
         ": the tenant key is in that file now; keep it out of commits" +
         (avoids == CodexOnlyAvoids::yes ? ", or install with -codex-only." : ".") + "\n";
}

}  // namespace installer
