// The install's rewrite of config.toml: whenever toml++ reads what the user
// had, it reads the result too, with openai_base_url top-level and equal to
// the URL and every other value kept; a second rewrite changes nothing.
#include <toml++/toml.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include "config_toml.hpp"
#include "fuzz_check.hpp"
#include "text.hpp"
#include "validate.hpp"

using namespace installer;

namespace {

void flatten(const toml::table& table, const std::string& prefix,
             std::map<std::string, std::string>& out) {
  for (const auto& [key, node] : table) {
    std::string path = prefix + "." + std::string(key.str());
    if (const auto* sub = node.as_table()) {
      flatten(*sub, path, out);
    } else {
      std::ostringstream value;
      node.visit([&](const auto& v) { value << v; });
      out[path] = value.str();
    }
  }
}

std::optional<toml::table> parse(const std::string& text) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).table();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // The first line, when the URL rules take it, is the URL: that fuzzes the
  // double-quoted form too.
  std::string url = "https://gw.example.test/v1";
  size_t nl = input.find('\n');
  if (auto first = normalizeOpenAIBase(input.substr(0, nl)); first.ok()) url = first.value;
  std::string key = "sk_vorl_" + input.substr(0, 12);

  std::string installed = installCodexBlock(input, url, key);
  FUZZ_CHECK(installCodexBlock(installed, url, key) == installed);
  FUZZ_CHECK(stripCodexBlock(stripCodexBlock(input)) == stripCodexBlock(input));

  // Only files that stay TOML once our lines are gone, and that do not set
  // the key some other way (a table, a quoted key), make a promise.
  std::string rest = installed.substr(installed.find("<<<\n") + 4);
  auto before = parse(rest);
  if (!before || before->contains("openai_base_url") || startsWith(trim(input), "\xef\xbb\xbf"))
    return 0;
  auto after = parse(installed);
  FUZZ_CHECK(after.has_value());
  FUZZ_CHECK((*after)["openai_base_url"].value_or(std::string()) == url);

  std::map<std::string, std::string> wanted;
  std::map<std::string, std::string> got;
  flatten(*before, "", wanted);
  flatten(*after, "", got);
  got.erase(".openai_base_url");
  FUZZ_CHECK(got == wanted);
  return 0;
}
