// Error values: every routine returns one of these instead of throwing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace installer {

struct Error {
  explicit Error(std::string text, int errnoValue = 0,
                 std::shared_ptr<const Error> wrapped = nullptr)
      : message(std::move(text)), code(errnoValue), cause(std::move(wrapped)) {}

  std::string message;
  // errno of the system call that failed, 0 for errors of our own.
  int code = 0;
  // The error that this one wraps, if any; only its text reaches the user.
  std::shared_ptr<const Error> cause;
  // A check refused a change that would break a file: never passed over.
  bool refused = false;
};

using MaybeError = std::optional<Error>;

template <class T>
struct Result {
  T value{};
  MaybeError error;
  bool ok() const { return !error; }
};

// The C library's words for errno, first letter in lower case.
std::string errnoText(int err);

// "<op> <path>: <reason>", the reason as the C library words it, first letter
// in lower case: "open /home/u/.zshrc: is a directory".
Error systemError(std::string_view op, std::string_view path, int err);

}  // namespace installer
