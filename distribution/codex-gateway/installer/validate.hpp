// The rules that a gateway base URL and a tenant key must meet.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace installer {

// Returns the one normal form of the base URL that every store receives, or
// the message that refuses it. An empty URL stands for the default gateway.
Result<std::string> normalizeOpenAIBase(std::string_view baseURL);

MaybeError validateKey(std::string_view key);

}  // namespace installer
