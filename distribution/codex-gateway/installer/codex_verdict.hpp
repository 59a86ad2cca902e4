// -verify asks the Codex on PATH for its own verdict: `codex app-server
// --print-startup-config` loads every layer of configuration as Codex
// starts (those the report cannot read too, such as a ChatGPT workspace's
// cloud requirements) and says whether it would start, and what its
// requirements hold.
#pragma once

#include <optional>
#include <string>

#include "process.hpp"
#include "system.hpp"

namespace installer {

constexpr int kCodexAnswerSeconds = 10;
constexpr size_t kCodexAnswerBytes = size_t{64} * 1024;

// What the requirements in force say of Codex's telemetry, plugins and
// update checks, which reach hosts other than the model provider's.
enum class OtherHosts {
  noRequirement,  // no requirement layer at all
  unreported,     // a Codex that does not say
  on,             // said, and not every one of them off
  off,
};

struct CodexVerdict {
  std::string line;    // the report's line for what Codex answered
  bool loads = false;  // the OK line: Codex starts with this configuration
  OtherHosts otherHosts = OtherHosts::noRequirement;
};

CodexVerdict codexVerdict(const Bounded& answer);

// Whether a requirement the report read holds every user to the gateway
// provider: then what else Codex reaches was meant to be off as well.
enum class HeldToGateway { no, yes };

// The line that follows an OK verdict.
std::string otherHostsLine(OtherHosts otherHosts, HeldToGateway held);

// Asks the Codex found through PATH, as the user the run acts as, with the
// run's environment; nothing where there is none.
std::optional<CodexVerdict> askCodex(System& system);

}  // namespace installer
