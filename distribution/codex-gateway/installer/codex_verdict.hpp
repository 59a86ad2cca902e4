// -verify asks the Codex on PATH for its own verdict: `codex app-server
// --print-startup-config` loads every layer of configuration as Codex
// starts (those the report cannot read too, such as a ChatGPT workspace's
// cloud requirements) and says whether it would start.
#pragma once

#include <optional>
#include <string>

#include "process.hpp"
#include "system.hpp"

namespace installer {

constexpr int kCodexAnswerSeconds = 10;
constexpr size_t kCodexAnswerBytes = size_t{64} * 1024;

// The report's line for what the Codex on PATH answered.
std::string codexVerdictLine(const Bounded& answer);

// Asks the Codex found through PATH, as the user the run acts as, with the
// run's environment; no line where there is none.
std::optional<std::string> askCodex(System& system);

}  // namespace installer
