// -online: asks the gateway whether it takes the tenant key, with one
// GET <base URL>/models through curl, as Codex sends its requests: the key
// in the Authorization header, never on curl's command line.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "system.hpp"

namespace installer {

struct GatewayAnswer {
  enum class Kind { takesKey, refusesKey, listsNoModels, otherCode, unreachable, notAsked };
  Kind kind = Kind::notAsked;
  std::string code;     // the HTTP status, when it answered
  std::string message;  // unreachable: curl's words
};

// curl's configuration for the request, each value in double quotes; the
// answer's body goes to the null device.
std::string curlConfig(std::string_view baseURL, std::string_view key,
                       std::string_view nullDevice = "/dev/null");

GatewayAnswer askGateway(System& system, std::string_view baseURL, std::string_view key);

// The -verify line for the answer.
std::string onlineLine(const GatewayAnswer& answer, std::string_view baseURL);

// Why an install must not go on: anything but the key taken or no model
// list.
[[nodiscard]] MaybeError onlineRefusal(const GatewayAnswer& answer, std::string_view baseURL);

}  // namespace installer
