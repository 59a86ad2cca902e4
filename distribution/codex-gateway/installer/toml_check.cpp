#include "toml_check.hpp"

#include <toml++/toml.h>

#include <sstream>

#include "constants.hpp"
#include "text.hpp"

namespace installer {

namespace {

toml::parse_result parse(std::string_view text) { return toml::parse(safeForParser(text)); }

// The place of a fault in the edited text, as the user knows the file: the
// line of their file that the faulty line comes from, or our block.
std::string placeOf(size_t faultyLine, std::string_view before, const NewText& after) {
  auto inBefore = [&](std::string_view piece) {
    return !before.empty() && piece.data() >= before.data() &&
           piece.data() < before.data() + before.size();
  };
  size_t line = 1;
  bool inLine = faultyLine == 1;
  for (std::string_view piece : after.pieces()) {
    for (size_t i = 0; i < piece.size();) {
      if (inLine) {
        if (inBefore(piece)) {
          size_t at = static_cast<size_t>(piece.data() - before.data()) + i;
          size_t userLine = 1;
          for (size_t k = 0; k < at; ++k) userLine += before[k] == '\n' ? 1 : 0;
          return "line " + std::to_string(userLine);
        }
        size_t end = piece.find('\n', i);
        if (end == std::string_view::npos) break;
        return "the managed block";
      }
      size_t newline = piece.find('\n', i);
      if (newline == std::string_view::npos) break;
      i = newline + 1;
      inLine = ++line == faultyLine;
    }
  }
  return "the managed block";
}

std::string describe(const toml::parse_error& error, std::string_view before,
                     const NewText& after) {
  return placeOf(error.source().begin.line, before, after) + ": " +
         std::string(error.description());
}

// A string in TOML's basic form: in double quotes, with its escapes.
std::string basicString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      if (byte < 0x20 || byte == 0x7F) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
      } else {
        out += c;
      }
    }
  }
  return out + "\"";
}

std::string printed(const toml::node& node) {
  std::ostringstream raw;
  node.visit([&](const auto& value) { raw << value; });
  return raw.str();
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

ProviderSetting providerSetting(std::string_view text) {
  ProviderSetting setting;
  if (text.size() > kLargestCheckedConfig) return setting;
  setting.checked = true;
  toml::parse_result parsed = parse(text);
  if (!parsed) {
    const auto& error = parsed.error();
    setting.fault = "line " + std::to_string(error.source().begin.line) + ": " +
                    std::string(error.description());
    return setting;
  }
  const toml::table& doc = parsed.table();
  if (const toml::node* provider = doc.get("model_provider")) {
    if (auto name = provider->value<std::string>()) {
      setting.provider = *name;
      setting.providerShown = "\"" + *name + "\"";
    } else {
      setting.provider = printed(*provider);
      setting.providerShown = *setting.provider;
    }
  }
  setting.gatewayBaseURL = doc["model_providers"][kProviderID]["base_url"].value<std::string>();
  setting.definesGatewayProvider = doc["model_providers"][kProviderID].is_table();
  setting.enrollsGateway = doc["gateway"].is_table();
  if (const toml::array* allowed = doc["allowed_model_providers"].as_array()) {
    std::string shown = "[";
    for (const toml::node& entry : *allowed) {
      if (shown.size() > 1) shown += ", ";
      auto name = entry.value<std::string>();
      shown += name ? basicString(*name) : printed(entry);
      if (name == kProviderID) setting.allowsGatewayProvider = true;
    }
    setting.allowedProviders = shown + "]";
  }
  return setting;
}

namespace {

enum class Expect { codexConfig, requirement };

// Why the edited text is not what the edit means to write, or nothing.
std::optional<std::string> faultOfEdit(std::string_view before, const NewText& after,
                                       std::optional<std::string_view> baseURL, Expect expect) {
  toml::parse_result parsed = parse(after.str());
  if (!parsed) return describe(parsed.error(), before, after);
  if (!baseURL) return std::nullopt;
  const toml::table& doc = parsed.table();
  auto provider = doc["model_provider"].value<std::string>();
  // Compared as the parser saw them: escapes in the file are undone by it.
  std::string url = safeForParser(*baseURL);
  auto same = [&](toml::node_view<const toml::node> node) {
    auto value = node.value<std::string>();
    return value && safeForParser(*value) == url;
  };
  if (expect == Expect::codexConfig && !same(doc["openai_base_url"]))
    return "openai_base_url would not be the gateway URL";
  if (provider != kProviderID) return "model_provider would not be " + std::string(kProviderID);
  // Only the block may define the provider: keys of the user's in it would
  // change what the gateway gets.
  const toml::table* ours = doc["model_providers"][kProviderID].as_table();
  const toml::table* auth = ours == nullptr ? nullptr : (*ours)["auth"].as_table();
  if (ours == nullptr || ours->size() != 4 || !same((*ours)["base_url"]) || auth == nullptr ||
      auth->size() != 2)
    return "model_providers." + std::string(kProviderID) + " is defined in the file already";
  return std::nullopt;
}

MaybeError checkEdit(const std::string& path, std::string_view before, const NewText& after,
                     std::optional<std::string_view> baseURL, Expect expect) {
  if (before.size() > kLargestCheckedConfig || after.size() > kLargestCheckedConfig)
    return std::nullopt;
  // The new text first: whether the old one parsed matters only when the
  // new one is not right, so a good edit costs one parse.
  auto fault = faultOfEdit(before, after, baseURL, expect);
  if (!fault) return std::nullopt;
  if (!parse(before)) return std::nullopt;  // edited by the line rules alone
  Error error(path + ": would no longer be valid TOML (" + *fault + ")");
  error.refused = true;
  return error;
}

}  // namespace

MaybeError checkCodexEdit(const std::string& path, std::string_view before, const NewText& after,
                          std::optional<std::string_view> baseURL) {
  return checkEdit(path, before, after, baseURL, Expect::codexConfig);
}

MaybeError checkRequirementsEdit(const std::string& path, std::string_view before,
                                 const NewText& after, std::optional<std::string_view> baseURL) {
  return checkEdit(path, before, after, baseURL, Expect::requirement);
}

}  // namespace installer
