// The install's edit of config.toml. Whatever toml++ reads, the checked edit
// either is refused or gives a file that toml++ reads too, with the gateway
// settings at the top level and every other value of the user's kept. No
// line of the user's is ever lost, a second install changes nothing, and
// uninstall gives back the file as it was.
#include <toml++/toml.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config_toml.hpp"
#include "constants.hpp"
#include "fuzz_check.hpp"
#include "text.hpp"
#include "toml_check.hpp"
#include "validate.hpp"

using namespace installer;

namespace {

// Every value by its dotted path, without what the gateway settings own.
void flatten(const toml::table& table, const std::string& prefix,
             std::map<std::string, std::string>& out) {
  for (const auto& [key, node] : table) {
    std::string name(key.str());
    std::string path = prefix + "." + name;
    if (path == ".openai_base_url" || path == ".model_provider" ||
        path == ".model_providers.vorl-gateway" || path == ".model_providers")
      continue;
    if (const auto* sub = node.as_table()) {
      flatten(*sub, path, out);
    } else {
      std::ostringstream value;
      node.visit([&](const auto& v) { value << v; });
      out[path] = value.str();
    }
  }
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  LineReader reader(text);
  for (std::string_view line; reader.next(line);) lines.push_back(line);
  return lines;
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

  NewText edit = installCodexBlock(input, url, key);
  std::string installed = edit.str();
  FUZZ_CHECK(installCodexBlock(installed, url, key).str() == installed);

  // Without markers of ours, no line goes: uninstall keeps every byte, and
  // install keeps every line but leading empty ones, as it was or disabled;
  // uninstall after install gives back all but those empty lines.
  bool bom = startsWith(input, "\xef\xbb\xbf");
  std::string_view body = std::string_view(input).substr(bom ? 3 : 0);
  if (!contains(input, "vorlhub")) {
    FUZZ_CHECK(stripCodexBlock(input).text.str() == input);
    std::string_view rest = body.substr(std::min(body.find_first_not_of('\n'), body.size()));
    FUZZ_CHECK(stripCodexBlock(installed).text.str() ==
               std::string(input.substr(0, bom ? 3 : 0)) + std::string(rest));
    auto out = linesOf(installed);
    size_t at = 0;
    bool leading = true;
    for (auto line : linesOf(body)) {
      if (leading && line.empty()) continue;
      leading = false;
      while (at < out.size() && out[at] != line &&
             out[at] != std::string(kTomlDisabledPrefix) + std::string(line))
        ++at;
      FUZZ_CHECK(at < out.size());
      ++at;
    }
  }

  toml::parse_result before = toml::parse(safeForParser(input));
  if (!before || checkCodexEdit("config.toml", input, edit, url)) return 0;
  toml::parse_result after = toml::parse(safeForParser(installed));
  FUZZ_CHECK(after);
  FUZZ_CHECK(safeForParser(after["openai_base_url"].value_or(std::string())) == safeForParser(url));
  FUZZ_CHECK(after["model_provider"].value_or(std::string()) == "vorl-gateway");
  if (contains(input, "vorlhub")) return 0;  // the block's own lines are ours to drop
  std::map<std::string, std::string> wanted;
  std::map<std::string, std::string> got;
  flatten(before.table(), "", wanted);
  flatten(after.table(), "", got);
  FUZZ_CHECK(got == wanted);
  return 0;
}
