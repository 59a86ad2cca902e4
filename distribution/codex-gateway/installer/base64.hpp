// Standard base64 (RFC 4648, with padding), as a configuration profile
// carries a TOML text for Codex.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace installer {

std::string base64Encode(std::string_view bytes);

// The bytes, or nothing for text that is not standard base64 with its
// padding; line breaks and blanks between the characters are passed over,
// as CFPreferences' own readers do.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace installer
