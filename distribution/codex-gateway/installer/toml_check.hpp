// The check that an edit of config.toml never turns a valid file into an
// invalid one, or into one that does not hold the gateway settings as meant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "new_text.hpp"

namespace installer {

// Files larger than this are edited without the check: parsing them would
// cost seconds and several times their size in memory.
constexpr size_t kLargestCheckedConfig = 1 << 20;

// With baseURL (install): when `before` parsed, `after` must parse and set
// the gateway URL and the gateway provider at the top level. Without it
// (uninstall): `after` must parse; what it then sets is the user's. The
// error reads "<path>: would no longer be valid TOML (<reason>)".
[[nodiscard]] MaybeError checkCodexEdit(const std::string& path, std::string_view before,
                                        const NewText& after,
                                        std::optional<std::string_view> baseURL);

// The same for requirements.toml: with baseURL, `after` must require the
// gateway provider at that URL, defined by the block alone.
[[nodiscard]] MaybeError checkRequirementsEdit(const std::string& path, std::string_view before,
                                               const NewText& after,
                                               std::optional<std::string_view> baseURL);

// What a TOML file says of the model provider, as Codex reads it.
struct ProviderSetting {
  bool checked = false;  // false for a file too large to parse
  // Why it does not parse ("line N: ..."); empty when it does.
  std::string fault;
  // The top-level model_provider, as written; none when it is not set.
  std::optional<std::string> provider;
  // How a report shows it: a string in double quotes, any other value as
  // TOML on one line.
  std::string providerShown;
  // model_providers.vorl-gateway.base_url, when it is a string.
  std::optional<std::string> gatewayBaseURL;
  // A model_providers.vorl-gateway table.
  bool definesGatewayProvider = false;
  // What a requirement may also hold: a top-level [gateway] table (Codex's
  // own gateway enrollment), and an allowed_model_providers array, as TOML
  // on one line, and whether it names the gateway provider.
  bool enrollsGateway = false;
  std::optional<std::string> allowedProviders;
  bool allowsGatewayProvider = false;
};

ProviderSetting providerSetting(std::string_view text);

// The text with the characters that toml++ 3.3 mishandles swapped for
// harmless ones of the same length: what to hand it instead of the text.
std::string safeForParser(std::string_view text);

}  // namespace installer
