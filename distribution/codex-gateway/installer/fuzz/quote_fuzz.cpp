// The two quoted forms give the text back: toml++ reads the double-quoted
// form of any URL the rules accept, and osaQuote's literal un-escapes to the
// text it was made from.
#include <toml++/toml.h>

#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "gui_darwin.hpp"
#include "text.hpp"
#include "toml_check.hpp"
#include "validate.hpp"

using namespace installer;

namespace {

std::string unescapeOSA(const std::string& literal) {
  FUZZ_CHECK(literal.size() >= 2 && literal.front() == '"' && literal.back() == '"');
  std::string out;
  for (size_t i = 1; i + 1 < literal.size(); ++i) {
    if (literal[i] == '\\') {
      ++i;
      FUZZ_CHECK(i + 1 < literal.size() && (literal[i] == '\\' || literal[i] == '"'));
    } else {
      FUZZ_CHECK(literal[i] != '"');
    }
    out += literal[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(unescapeOSA(osaQuote(input)) == input);

  auto url = normalizeOpenAIBase(input);
  if (!url.ok()) return 0;
  toml::parse_result doc = toml::parse(safeForParser("k = " + doubleQuoted(url.value) + "\n"));
  FUZZ_CHECK(doc && safeForParser(doc["k"].value_or(std::string())) == safeForParser(url.value));
  return 0;
}
