// -mobileconfig: a macOS configuration profile for a fleet's device
// management service. It forces Codex's preference requirements_toml_base64
// (domain com.openai.codex) to -enforce's block, so that the gateway
// provider is required on every Mac it is installed on, and a user who
// administers their Mac cannot take it away. It holds no key.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "system.hpp"

namespace installer {

// The profile for the base URL, with the UUIDs of the profile and of its
// one payload.
std::string configurationProfile(std::string_view baseURL, std::string_view profileUUID,
                                 std::string_view payloadUUID);

// A new random (version 4) UUID, in upper case.
[[nodiscard]] Result<std::string> randomUUID(System& system);

// Writes the profile to the file, replaced whole (a new one 0644 less the
// umask), and says so; "-" writes the profile alone on standard output.
[[nodiscard]] MaybeError writeConfigurationProfile(System& system, const std::string& path,
                                                   std::string_view baseURL);

}  // namespace installer
