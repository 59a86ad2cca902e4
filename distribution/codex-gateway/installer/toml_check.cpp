#include "toml_check.hpp"

#include <toml++/toml.h>

#include "constants.hpp"
#include "text.hpp"

namespace installer {

namespace {

toml::parse_result parse(std::string_view text) { return toml::parse(safeForParser(text)); }

std::string describe(const toml::parse_error& error) {
  return "line " + std::to_string(error.source().begin.line) + ": " +
         std::string(error.description());
}

}  // namespace

// toml++ 3.3 reaches __builtin_unreachable() when it asks whether one of
// these characters is white space, which it may do wherever white space may
// stand: undefined behaviour on a user's file. None of them is white space
// or means anything to TOML outside strings and comments, so they are
// swapped for characters of the same length before parsing.
std::string safeForParser(std::string_view text) {
  std::string out(text);
  size_t at = 0;
  forEachCodePoint(text, [&](long c, std::string_view bytes) {
    bool twoBytes = c >= 0xA1 && c <= 0x499;
    bool threeBytes = (c >= 0x2C5E && c <= 0x3057 && c != 0x3000) || (c >= 0xFB26 && c < 0xFEFF);
    if (twoBytes) out.replace(at, 2, "\u05d0");
    if (threeBytes) out.replace(at, 3, "\u4e00");
    at += bytes.size();
  });
  return out;
}

MaybeError checkCodexEdit(const std::string& path, std::string_view before, const NewText& after,
                          std::optional<std::string_view> baseURL) {
  if (before.size() > kLargestCheckedConfig || after.size() > kLargestCheckedConfig)
    return std::nullopt;
  if (!parse(before)) return std::nullopt;  // edited by the line rules alone

  auto refuse = [&](const std::string& reason) {
    Error error(path + ": would no longer be valid TOML (" + reason + ")");
    error.refused = true;
    return error;
  };
  toml::parse_result parsed = parse(after.str());
  if (!parsed) return refuse(describe(parsed.error()));
  const toml::table& doc = parsed.table();
  auto provider = doc["model_provider"].value<std::string>();
  if (!baseURL) {
    if (provider == kProviderID) return refuse("the gateway provider would still be in force");
    return std::nullopt;
  }
  // Compared as the parser saw them: escapes in the file are undone by it.
  std::string url = safeForParser(*baseURL);
  auto same = [&](toml::node_view<const toml::node> node) {
    auto value = node.value<std::string>();
    return value && safeForParser(*value) == url;
  };
  if (!same(doc["openai_base_url"])) return refuse("openai_base_url would not be the gateway URL");
  if (provider != kProviderID)
    return refuse("model_provider would not be " + std::string(kProviderID));
  // Only the block may define the provider: keys of the user's in it would
  // change what the gateway gets.
  const toml::table* ours = doc["model_providers"][kProviderID].as_table();
  if (ours == nullptr || ours->size() != 4 || !same((*ours)["base_url"]))
    return refuse("model_providers." + std::string(kProviderID) +
                  " is defined in the file already");
  return std::nullopt;
}

}  // namespace installer
