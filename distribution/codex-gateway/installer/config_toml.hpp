// The managed block in Codex's config.toml that sets openai_base_url.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace installer {

// CODEX_HOME/config.toml when CODEX_HOME is not blank, else
// $HOME/.codex/config.toml.
Result<std::string> codexConfigPath();

MaybeError writeCodexConfig(std::string_view baseURL, std::string_view key);
MaybeError clearCodexConfig();

// The configured base URL, or empty text when none can be read.
std::string readCodexBaseURL();

// The text without any managed block; lines outside blocks are kept as they
// were.
std::string stripCodexBlock(std::string_view text);

// What install makes of a config.toml's text: the block first, so that its
// key is top-level even when the file holds tables, then one empty line and
// the rest without any earlier block or openai_base_url line.
std::string installCodexBlock(std::string_view text, std::string_view baseURL,
                              std::string_view key);

// The value of the first openai_base_url line of a config.toml's text.
std::string codexBaseURLFrom(std::string_view text);

}  // namespace installer
