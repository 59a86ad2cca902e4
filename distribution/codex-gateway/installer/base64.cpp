/*
 * Turns bytes into padded base64 text and back, working on three bytes or four characters at a
 * time. Both directions share one alphabet string, in which the index of a character is its
 * six-bit value. The decoder first drops blanks and line breaks, then takes only whole groups of
 * four and gives nothing at the first character that does not fit.
 */
#include "base64.hpp"

namespace installer {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char c) {
  size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t left = bytes.size() - i;
    // The casts to unsigned char keep a byte such as 0xFF from being sign-extended over the bits
    // of its neighbours.
    unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
    if (left > 1) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') digits += c;
  if (digits.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < digits.size(); i += 4) {
    bool last = i + 4 == digits.size();
    int pad = 0;
    unsigned group = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = digits[i + k];
      int value = valueOf(c);
      // '=' stands for zero bits only in the third or fourth place of the last group, and nothing
      // else may follow it: "QQ==" gives "A", "QQ=A" gives nothing.
      if (c == '=' && last && k >= 2) {
        ++pad;
        value = 0;
      } else if (value < 0 || pad > 0) {
        return std::nullopt;
      }
      group = (group << 6) | static_cast<unsigned>(value);
    }
    out += static_cast<char>((group >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

}  // namespace installer
