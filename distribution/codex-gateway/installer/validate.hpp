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

// Whether a URL leads to the OpenAI API: its text holds the host name in
// any letter case, or its host does as a resolver reads it.
bool leadsToOpenAI(std::string_view url);

}  // namespace installer
