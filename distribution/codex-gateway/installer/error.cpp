/*
 * Builds an Error from a failed call's errno, with errnoText wording the reason inside
 * systemError's message.
 */
#include "error.hpp"

#include <cctype>
#include <cstring>

namespace installer {

std::string errnoText(int err) {
  std::string reason = std::strerror(err);
  // Without the unsigned char cast, a negative char would be undefined behaviour in tolower.
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

Error systemError(std::string_view op, std::string_view path, int err) {
  std::string reason = errnoText(err);
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += reason;
  return Error(message, err);
}

}  // namespace installer
