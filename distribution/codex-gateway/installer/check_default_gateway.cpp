// Run by the build: fails it when the configured default gateway URL would
// not come back unchanged from the base URL rules. Given a URL, judges that
// one instead (scripts/release, before it builds anything).
#include <cstdio>
#include <string>

#include "constants.hpp"
#include "validate.hpp"

int main(int argc, char** argv) {
  using namespace installer;
  std::string url = argc > 1 ? std::string(argv[1]) : std::string(kDefaultGatewayURL);
  auto normalized = normalizeOpenAIBase(url);
  if (!normalized.ok()) {
    (void)std::fprintf(stderr, "DEFAULT_GATEWAY_URL \"%s\" is refused by the base URL rules: %s\n",
                       url.c_str(), normalized.error->message.c_str());
    return 1;
  }
  if (normalized.value != url || url.rfind("https://", 0) != 0) {
    (void)std::fprintf(stderr,
                       "DEFAULT_GATEWAY_URL \"%s\" must be an https URL that the base URL rules "
                       "keep as it is; they give \"%s\"\n",
                       url.c_str(), normalized.value.c_str());
    return 1;
  }
  return 0;
}
