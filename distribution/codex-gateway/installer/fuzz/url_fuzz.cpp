// An accepted base URL is a fixed point of the rules, can break no store, and
// has the shape every store expects; a refused one yields no text.
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "text.hpp"
#include "validate.hpp"

using namespace installer;

namespace {

bool breaksAStore(const std::string& url) {
  bool bad = !isValidUTF8(url);
  forEachCodePoint(url, [&](long c, std::string_view) {
    bad |= c < 0 || isWhiteSpace(static_cast<char32_t>(c)) || isControl(c);
  });
  return bad;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);

  auto url = normalizeOpenAIBase(input);
  if (url.ok()) {
    const std::string& u = url.value;
    auto again = normalizeOpenAIBase(u);
    FUZZ_CHECK(again.ok() && again.value == u);
    FUZZ_CHECK(!breaksAStore(u));
    FUZZ_CHECK(u.rfind("https://", 0) == 0 || u.rfind("http://localhost", 0) == 0 ||
               u.rfind("http://127.0.0.1", 0) == 0);
    FUZZ_CHECK(endsWith(u, "/v1"));
    FUZZ_CHECK(u.find_first_of("?#@") == std::string::npos);
    FUZZ_CHECK(!contains(lowerUnicode(u), "api.openai.com"));
  } else {
    FUZZ_CHECK(url.value.empty() && !url.error->message.empty());
  }

  if (!validateKey(input)) {
    FUZZ_CHECK(startsWith(input, "sk_vorl_"));
    FUZZ_CHECK(input.find_first_of(" \t\r\n") == std::string::npos);
  }
  return 0;
}
