// A managed block at the top of a TOML file (Codex's config.toml, the
// machine's requirements.toml): placed first, so that its keys are
// top-level; the user's own top-level settings of the keys it owns taken out
// of effect, and given back when the block goes.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "key_command.hpp"
#include "new_text.hpp"

namespace installer {

// The lines that choose the gateway provider and define it, its key printed
// by `command` from the key file beside config.toml; the Codex block and
// the machine's requirement both hold them.
std::string gatewayProviderLines(std::string_view baseURL, const KeyCommand& command);

// The keys a block sets. `disabled`: whole keys, dotted ones too, whose
// top-level settings of the user's would clash with the block's and are
// taken out of effect. `own`: those of them whose lines between the markers
// are the block's own (beyond the provider lines and comments that every
// block of ours holds): an earlier block's go with it.
struct BlockKeys {
  std::vector<std::string_view> disabled;
  std::vector<std::string_view> own;
};

// The text with the block first, then one empty line and the rest. Earlier
// blocks go; the top-level settings of `keys.disabled` are disabled
// (kTomlDisabledPrefix in front of each line of their values). The pieces
// point into `text`.
NewText installTomlBlock(std::string_view text, std::string block, const BlockKeys& keys);

struct StrippedConfig {
  NewText text;
  // Values that install disabled and that come back, by their first line
  // (counted from 1 in the text given).
  std::vector<size_t> givenBack;
  // Every line that stays disabled, counted from 1 in the new text: where
  // the user finds it.
  std::vector<size_t> leftDisabled;
  // Whether the text held a block of ours.
  bool hadBlock = false;
};

// The text without the block's own lines (those of `ownKeys` among them),
// and without the empty line install put after it; every other line stays.
// Lines that install disabled are given back, but for the values that begin
// on a line in leaveDisabled and those that now stand after a table header.
StrippedConfig stripTomlBlock(std::string_view text, const std::vector<std::string_view>& ownKeys,
                              const std::set<size_t>& leaveDisabled = {});

// The same, the values given back all at once when `check` accepts the
// result, else one at a time in file order, each one whose return `check`
// refuses left disabled. The error of `check` when even that is refused.
Result<StrippedConfig> stripTomlBlockGivingBack(
    std::string_view text, const std::vector<std::string_view>& ownKeys,
    const std::function<MaybeError(const NewText&)>& check);

}  // namespace installer
