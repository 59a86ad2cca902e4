// What a run of the stores says, and fails with, around its plan: the
// same on every system, whichever stores it has.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "plan.hpp"
#include "system.hpp"

namespace installer {

// The key the key file held before an install's edit of it (its first
// line, trimmed), from the edit's own read: empty where there was none.
std::string oldKeyOf(const FileEdit& keyEdit);

// The key of the key file a dry run shows removed, masked in the diff: the
// file is read once, for both, into the edit.
std::string readRemovedKey(System& system, FileEdit& removal);

// What the run says of each edit once every one is applied, in order.
std::string notesOf(std::span<const FileEdit> edits);

// A second name that outlived the run and holds a tenant key is a copy of
// a key the run was to take away or replace: the run fails, once it has
// said what it did, with a line for each. One without a key waits for the
// next run, which removes it before it plans.
[[nodiscard]] MaybeError keysLeftBehind(System& system, const std::vector<FileEdit>& edits,
                                        const std::vector<LeftBehind>& before);

// The lines of the stores an uninstall left alone, in order.
std::string leftAloneLines(std::span<const FileEdit> edits);

}  // namespace installer
