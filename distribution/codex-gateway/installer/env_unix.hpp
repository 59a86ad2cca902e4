// The gateway settings as one thing spread over every store: the process
// environment, Codex's config.toml and the key file beside it, the shell
// startup files, the environment.d file and the launch environment. This
// file only orders them; each store is a file of its own.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "file_reads.hpp"
#include "plan.hpp"
#include "system.hpp"

namespace installer {

// CodexOnly::yes: an install writes Codex's own files alone (config.toml
// and the key file), and takes what an earlier install put in the other
// stores out, as an uninstall takes it.
enum class CodexOnly { no, yes };

// Writes the stores, all or nothing, under a lock on the home folder, and
// prints where the URL, the key and the exports went; launchctl runs last.
// DryRun::yes: every edit worked out and checked, then shown, none made.
[[nodiscard]] MaybeError applyEnv(System& system, std::string_view baseURL, std::string_view key,
                                  DryRun dryRun = DryRun::no, CodexOnly codexOnly = CodexOnly::no);

// Removes the settings from every store, all or nothing: the error is that
// of a store that must go (the startup files, the key file), or of a
// missing home directory.
[[nodiscard]] MaybeError clearEnv(System& system, DryRun dryRun = DryRun::no);

struct Settings {
  std::string baseURL;
  std::string key;
  // The key came from the process environment.
  bool keyFromEnvironment = false;
};

// The settings in force, each from the first store that holds it. Never
// fails: what cannot be read is empty. Each file is read through `reads`;
// `rc` is the startup file the user's shell reads (shellRC), none without
// a home.
Settings readEnv(System& system, FileReads& reads, const std::string& rc);
Settings readEnv(System& system);

}  // namespace installer
