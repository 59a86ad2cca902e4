// The managed block in Codex's config.toml: the gateway URL and the model
// provider that sends the tenant key to it.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "new_text.hpp"
#include "plan.hpp"
#include "system.hpp"
#include "toml_block.hpp"

namespace installer {

// CODEX_HOME/config.toml when CODEX_HOME is not blank, else
// $HOME/.codex/config.toml.
Result<std::string> codexConfigPath(const System& system);

// The edit that puts the managed block at the top of config.toml, checked:
// a file that was TOML stays TOML, with the gateway settings in force.
[[nodiscard]] Result<FileEdit> writeCodexConfig(System& system, std::string_view baseURL,
                                                std::string_view key);
// Whether `after`, an install's text of config.toml, differs from `before`
// only in the values of the block at its top: the URL and the key's first
// bytes, in the old text and the new written as plain characters, with no
// line elsewhere that could define a key of the block's provider. The guard
// could not refuse such an edit, and it is not parsed.
bool swapsOnlyBlockValues(std::string_view before, const NewText& after, std::string_view baseURL,
                          std::string_view key, const KeyCommand& command = shKeyCommand());

// The edit that removes the block; none when the file does not exist.
[[nodiscard]] Result<FileEdit> clearCodexConfig(System& system);

// The configured base URL, or empty text when none can be read.
std::string readCodexBaseURL(System& system);

// What install makes of a config.toml's text: the block first, so that its
// keys are top-level, then one empty line and the rest. Earlier blocks go;
// the user's own top-level openai_base_url and model_provider are disabled
// (kTomlDisabledPrefix in front of each line of their values). The pieces
// point into `text`.
NewText installCodexBlock(std::string_view text, std::string_view baseURL, std::string_view key,
                          const KeyCommand& command = shKeyCommand());

// The text without the managed block's own lines, and without the empty line
// install put after it; every other line stays. Lines that install disabled
// are given back, but for the values that begin on a line in leaveDisabled
// and those that now stand after a table header.
StrippedConfig stripCodexBlock(std::string_view text, const std::set<size_t>& leaveDisabled = {});

// The value of the first openai_base_url line of a config.toml's text.
std::string codexBaseURLFrom(std::string_view text);

}  // namespace installer
