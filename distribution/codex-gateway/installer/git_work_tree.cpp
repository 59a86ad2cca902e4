#include "git_work_tree.hpp"

#include "paths.hpp"

namespace installer {

std::optional<std::string> gitWorkTree(const System& system, const std::string& path) {
  for (const auto& folder : system.foldersUpToMount(path))
    if (system.kind(joinPath({folder, ".git"})) != FileKind::missing) return folder;
  return std::nullopt;
}

std::string gitNote(const System& system, const std::string& path, CodexOnlyAvoids avoids) {
  auto top = gitWorkTree(system, path);
  if (!top) return "";
  return "Note: " + path + " is in the git repository at " + *top +
         ": the tenant key is in that file now; keep it out of commits" +
         (avoids == CodexOnlyAvoids::yes ? ", or install with -codex-only." : ".") + "\n";
}

}  // namespace installer
