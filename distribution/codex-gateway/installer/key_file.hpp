// The tenant key in a file of its own beside config.toml, which the gateway
// provider's auth command prints for Codex: every Codex, however it was
// started, sends the key that is there now.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "plan.hpp"
#include "system.hpp"

namespace installer {

// vorl-gateway.key in the folder of config.toml.
std::string keyFilePath(std::string_view configPath);

// The key a key file's text holds: its first line, trimmed.
std::string_view keyIn(std::string_view text);

// The whole file: the key and a line end, private from its first byte.
[[nodiscard]] Result<FileEdit> writeKeyFile(System& system, const std::string& path,
                                            std::string_view key);

// Its removal, required: a key file left behind still holds the key.
// Action::keep when there is none.
FileEdit removeKeyFile(const System& system, const std::string& path);

}  // namespace installer
