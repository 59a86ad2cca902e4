// What a run of the stores says, and fails with, around its plan: the
// same on every system, whichever stores it has.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "env_unix.hpp"
#include "error.hpp"
#include "file_reads.hpp"
#include "plan.hpp"
#include "system.hpp"

namespace installer {

// The settings in the run's own environment, which the programs it starts
// read: set by an install that writes the stores, taken out by an
// uninstall; a dry run leaves them.
void setProcessSettings(System& system, std::string_view baseURL, std::string_view key);
void clearProcessSettings(System& system);

// An install's edits of Codex's own two files, the first it writes:
// config.toml's block, then the key file. What is not a file at either
// path is the user's: the run fails rather than move it. Gives the key the
// key file held, which a dry run masks beside the new one.
[[nodiscard]] Result<std::string> writeCodexFiles(System& system, const std::string& config,
                                                  const std::string& keyFile,
                                                  std::string_view baseURL, std::string_view key,
                                                  std::vector<FileEdit>& edits);

// An uninstall's edits of the two: what is not a file at either path left
// alone, and named. Gives the key of the key file a dry run shows removed.
[[nodiscard]] Result<std::string> clearCodexFiles(System& system, const std::string& config,
                                                  const std::string& keyFile, DryRun dryRun,
                                                  std::vector<FileEdit>& edits);

// The settings of Codex's own files and the process environment: the URL
// from config.toml, then the environment; the key from the environment,
// then the key file. What cannot be read is empty.
Settings codexSettings(System& system, FileReads& reads);

// What the run says of each edit once every one is applied, in order.
std::string notesOf(std::span<const FileEdit> edits);

// A second name that outlived the run and holds a tenant key is a copy of
// a key the run was to take away or replace, and so is a file whose
// removal was passed over: the run fails, once it has said what it did,
// with a line for each. A second name without a key waits for the next
// run, which removes it before it plans.
[[nodiscard]] MaybeError keysLeftBehind(System& system, const std::vector<FileEdit>& edits,
                                        const std::vector<LeftBehind>& before);

// The lines of the stores an uninstall left alone, in order.
std::string leftAloneLines(std::span<const FileEdit> edits);

}  // namespace installer
