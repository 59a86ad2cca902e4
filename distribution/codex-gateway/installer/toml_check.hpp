// The check that an edit of config.toml never turns a valid file into an
// invalid one, or into one that does not hold the gateway settings as meant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "new_text.hpp"

namespace installer {

// Files larger than this are edited without the check: parsing them would
// cost seconds and several times their size in memory.
constexpr size_t kLargestCheckedConfig = 1 << 20;

// With baseURL (install): when `before` parsed, `after` must parse and set
// the gateway URL and the gateway provider at the top level. Without it
// (uninstall): `after` must parse; what it then sets is the user's. The
// error reads "<path>: would no longer be valid TOML (<reason>)".
[[nodiscard]] MaybeError checkCodexEdit(const std::string& path, std::string_view before,
                                        const NewText& after,
                                        std::optional<std::string_view> baseURL);

// The FAIL line of -verify for a config.toml's text with which Codex would
// not use the gateway: one that is not TOML (Codex will not start), or one
// whose top-level model_provider is not ours. Nothing when Codex would use
// it, or when the file is too large to parse.
std::optional<std::string> codexConfigFault(const std::string& path, std::string_view text);

// The text with the characters that toml++ 3.3 mishandles swapped for
// harmless ones of the same length: what to hand it instead of the text.
std::string safeForParser(std::string_view text);

}  // namespace installer
