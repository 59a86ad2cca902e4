#include "toml_check.hpp"

#include <toml++/toml.h>

#include "constants.hpp"

namespace installer {

namespace {

std::string describe(const toml::parse_error& error) {
  return "line " + std::to_string(error.source().begin.line) + ": " +
         std::string(error.description());
}

}  // namespace

std::optional<std::string> tomlError(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (parsed) return std::nullopt;
  return describe(parsed.error());
}

MaybeError checkCodexEdit(const std::string& path, std::string_view before, const NewText& after,
                          std::optional<std::string_view> baseURL) {
  if (before.size() > kLargestCheckedConfig || after.size() > kLargestCheckedConfig)
    return std::nullopt;
  if (!toml::parse(before)) return std::nullopt;  // edited by the line rules alone

  auto refuse = [&](const std::string& reason) {
    Error error(path + ": would no longer be valid TOML (" + reason + ")");
    error.refused = true;
    return error;
  };
  std::string text = after.str();
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return refuse(describe(parsed.error()));
  const toml::table& doc = parsed.table();
  auto provider = doc["model_provider"].value<std::string>();
  if (!baseURL) {
    if (provider == kProviderID) return refuse("the gateway provider would still be in force");
    return std::nullopt;
  }
  if (doc["openai_base_url"].value<std::string>() != *baseURL)
    return refuse("openai_base_url would not be the gateway URL");
  if (provider != kProviderID)
    return refuse("model_provider would not be " + std::string(kProviderID));
  // Only the block may define the provider: keys of the user's in it would
  // change what the gateway gets.
  const toml::table* ours = doc["model_providers"][kProviderID].as_table();
  if (ours == nullptr || ours->size() != 4 || (*ours)["base_url"].value<std::string>() != *baseURL)
    return refuse("model_providers." + std::string(kProviderID) +
                  " is defined in the file already");
  return std::nullopt;
}

}  // namespace installer
