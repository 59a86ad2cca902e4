// The machine's requirement that holds every user of Codex to the gateway
// provider: a managed block at the top of /etc/codex/requirements.toml,
// whose model_provider and model_providers Codex 0.156 and later take over
// every user file, profile, flag and managed_config.toml.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "new_text.hpp"
#include "plan.hpp"
#include "system.hpp"

namespace installer {

// The block: the gateway provider at the URL, required, its key printed by
// `command`, and Codex's telemetry, plugins and update checks off, so that
// it reaches no other host. It holds no key: each user's comes from their
// own install.
std::string requirementBlock(std::string_view baseURL, const KeyCommand& command = shKeyCommand());

// What -enforce makes of the file's text: the block first, then one empty
// line and the rest, the admin's own top-level settings of the block's keys
// (model_provider, the switches) disabled.
NewText installRequirementBlock(std::string_view text, std::string_view baseURL,
                                const KeyCommand& command = shKeyCommand());

// The edit that puts the block at the top of the file, checked as
// config.toml's is; /etc/codex and a new file get 0755 and 0644 exactly.
[[nodiscard]] Result<FileEdit> writeRequirement(System& system, std::string_view baseURL);

// The edit that takes the block out and gives back what install disabled;
// Action::keep, and no notes, when the file holds no block (or none at all).
// `hadBlock` says which.
struct RequirementRemoval {
  FileEdit edit;
  bool hadBlock = false;
};
[[nodiscard]] Result<RequirementRemoval> clearRequirement(System& system);

}  // namespace installer
