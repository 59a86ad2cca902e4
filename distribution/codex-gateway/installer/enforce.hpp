// -enforce: the runs that write and remove the machine's requirement
// (requirements_toml.hpp). Root only; they touch no user's files, ask
// nothing and print their lines on standard output.
#pragma once

#include <string_view>

#include "error.hpp"
#include "plan.hpp"
#include "system.hpp"

namespace installer {

// The error of a run by anyone but root.
[[nodiscard]] MaybeError needsRoot(const System& system);

// Writes the requirement for the normalised base URL, under a lock on
// /etc/codex, all or nothing, and says so.
[[nodiscard]] MaybeError applyRequirement(System& system, std::string_view baseURL,
                                          DryRun dryRun = DryRun::no);

// Takes the requirement out, giving back what it disabled, and says so; a
// file with no block of ours is left as it is.
[[nodiscard]] MaybeError removeRequirement(System& system, DryRun dryRun = DryRun::no);

}  // namespace installer
