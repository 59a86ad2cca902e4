#include "validate.hpp"

#include "constants.hpp"
#include "text.hpp"

namespace installer {

namespace {

Result<std::string> refuse(std::string message) { return {"", Error{std::move(message)}}; }

// Works on decoded characters, so U+0085 or U+3000 counts as well as ASCII blanks. The caller has
// refused invalid UTF-8 by then.
bool hasWhiteSpaceOrControl(std::string_view text) {
  bool found = false;
  forEachCodePoint(text, [&](long c, std::string_view) {
    if (isWhiteSpace(static_cast<char32_t>(c)) || isControl(c)) found = true;
  });
  return found;
}

// The host still carries its port here. The colon in the prefixes keeps out names that merely
// begin alike, such as localhostx or localhost.example.test.
bool isLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || startsWith(host, "localhost:") ||
         startsWith(host, "127.0.0.1:");
}

}  // namespace

bool leadsToOpenAI(std::string_view url) {
  if (contains(lowerUnicode(url), kOpenAIHost)) return true;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view rest = url.substr(sep + 3);
  return contains(hostAsResolved(rest.substr(0, rest.find('/'))), kOpenAIHost);
}

Result<std::string> normalizeOpenAIBase(std::string_view baseURL) {
  std::string given(trim(baseURL));
  if (given.empty()) given = kDefaultGatewayURL;

  if (leadsToOpenAI(given)) {
    // The URL is shown before the character tests have run: an ESC in it
    // would reach the terminal as it stands.
    return refuse("refusing OpenAI origin " + withControlsEscaped(given) +
                  " \u2014 use the vorl gateway (default " + std::string(kDefaultGatewayURL) + ")");
  }
  if (given.find_first_of("?#@") != std::string::npos)
    return refuse("base URL must have no query, fragment, or embedded credentials");
  // A line feed or a stray byte here would split or corrupt every store the
  // URL is written to.
  if (!isValidUTF8(given)) return refuse("base URL must be valid UTF-8");
  if (hasWhiteSpaceOrControl(given))
    return refuse("base URL must not contain white space or control characters");

  size_t sep = given.find("://");
  if (sep == std::string::npos || sep + 3 == given.size())
    return refuse("base URL must be a complete https URL");
  std::string_view scheme = std::string_view(given).substr(0, sep);
  std::string_view rest = std::string_view(given).substr(sep + 3);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view host = rest.substr(0, rest.find('/'));
  if (host.empty()) return refuse("base URL must be a complete https URL");

  if (scheme != "https" && !(scheme == "http" && isLoopbackHost(host)))
    return refuse("base URL must be https (http is loopback-only)");

  if (host.size() == rest.size())
    return {std::string(scheme) + "://" + std::string(host) + "/v1", std::nullopt};
  if (endsWith(rest, "/v1")) return {std::string(scheme) + "://" + std::string(rest), std::nullopt};
  return refuse("base URL must end with /v1 (got " + withControlsEscaped(given) + ")");
}

MaybeError validateKey(std::string_view key) {
  if (!startsWith(key, kKeyPrefix) || key.find_first_of(" \t\n\r") != std::string_view::npos)
    return Error{"key must start with sk_vorl_ and contain no whitespace"};
  // A NUL byte would cut the key short on its way to launchctl, and systemd
  // drops a line that is not UTF-8: every store must get all of it.
  if (!isValidUTF8(key)) return Error{"key must be valid UTF-8"};
  bool control = false;
  // Catches what the four characters of the first rule miss, such as a vertical tab or U+0085.
  forEachCodePoint(key, [&](long c, std::string_view) { control |= isControl(c); });
  if (control) return Error{"key must not contain control characters"};
  return std::nullopt;
}

}  // namespace installer
