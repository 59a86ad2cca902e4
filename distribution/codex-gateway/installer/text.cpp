#include "text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "memmem.hpp"

namespace installer {

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

size_t decodeUTF8(std::string_view text, char32_t& codePoint) {
  if (text.empty()) return 0;
  auto byte = static_cast<unsigned char>(text[0]);
  if (byte < 0x80) {
    codePoint = byte;
    return 1;
  }
  utf8proc_int32_t c = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                            static_cast<utf8proc_ssize_t>(text.size()), &c);
  if (n <= 0 || c < 0) return 0;
  codePoint = static_cast<char32_t>(c);
  return static_cast<size_t>(n);
}

std::string_view trim(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    char32_t c = 0;
    size_t n = decodeUTF8(text.substr(start), c);
    if (n == 0 || !isWhiteSpace(c)) break;
    start += n;
  }
  // Backwards, a character starts at most three continuation bytes before
  // the end; it counts only when it decodes to exactly the bytes up to it.
  size_t end = text.size();
  while (end > start) {
    size_t lead = end - 1;
    while (lead > start && end - lead < 4 &&
           (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80)
      --lead;
    char32_t c = 0;
    size_t n = decodeUTF8(text.substr(lead, end - lead), c);
    if (n != end - lead || !isWhiteSpace(c)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

bool isValidUTF8(std::string_view text) {
  bool valid = true;
  forEachCodePoint(text, [&](long c, std::string_view) {
    if (c < 0) valid = false;
  });
  return valid;
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    int high = text[i] == '%' && i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
    int low = high >= 0 ? hexDigit(text[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string withReplacementCharacters(std::string_view text) {
  std::string out;
  forEachCodePoint(text, [&](long c, std::string_view bytes) {
    if (c < 0)
      out += "\uFFFD";
    else
      out += bytes;
  });
  return out;
}

std::string mapped(const std::string& text, int options) {
  utf8proc_uint8_t* result = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str()),
                                    static_cast<utf8proc_ssize_t>(text.size()), &result,
                                    static_cast<utf8proc_option_t>(options));
  if (n < 0) return text;
  std::string out(reinterpret_cast<const char*>(result), static_cast<size_t>(n));
  std::free(result);
  return out;
}

}  // namespace

std::string hostAsResolved(std::string_view host) {
  constexpr int kNFKC = UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT;
  std::string text = withReplacementCharacters(percentDecoded(host));
  text = mapped(mapped(mapped(text, kNFKC), UTF8PROC_STABLE | UTF8PROC_CASEFOLD), kNFKC);
  std::string out;
  forEachCodePoint(text, [&](long c, std::string_view bytes) {
    if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) {
      out += '.';
      return;
    }
    if (c >= 0 && utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->ignorable) return;
    out += bytes;
  });
  return out;
}

std::string lowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachCodePoint(text, [&](long c, std::string_view bytes) {
    if (c < 0x80) {  // ASCII and stray bytes
      out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : bytes[0];
      return;
    }
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  });
  return out;
}

namespace {

bool isPrintable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
  case UTF8PROC_CATEGORY_LU:
  case UTF8PROC_CATEGORY_LL:
  case UTF8PROC_CATEGORY_LT:
  case UTF8PROC_CATEGORY_LM:
  case UTF8PROC_CATEGORY_LO:
  case UTF8PROC_CATEGORY_MN:
  case UTF8PROC_CATEGORY_MC:
  case UTF8PROC_CATEGORY_ME:
  case UTF8PROC_CATEGORY_ND:
  case UTF8PROC_CATEGORY_NL:
  case UTF8PROC_CATEGORY_NO:
  case UTF8PROC_CATEGORY_PC:
  case UTF8PROC_CATEGORY_PD:
  case UTF8PROC_CATEGORY_PS:
  case UTF8PROC_CATEGORY_PE:
  case UTF8PROC_CATEGORY_PI:
  case UTF8PROC_CATEGORY_PF:
  case UTF8PROC_CATEGORY_PO:
  case UTF8PROC_CATEGORY_SM:
  case UTF8PROC_CATEGORY_SC:
  case UTF8PROC_CATEGORY_SK:
  case UTF8PROC_CATEGORY_SO:
    return true;
  default:
    return false;
  }
}

void appendHex(std::string& out, const char* format, unsigned long value) {
  char buf[16];
  (void)std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

}  // namespace

std::string doubleQuoted(std::string_view text) {
  std::string out = "\"";
  forEachCodePoint(text, [&](long c, std::string_view bytes) {
    if (c < 0) {
      appendHex(out, "\\x%02lx", static_cast<unsigned char>(bytes[0]));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isPrintable(static_cast<char32_t>(c))) {
      out += bytes;
    } else if (c == '\a') {
      out += "\\a";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\v') {
      out += "\\v";
    } else if (c < 0x20 || c == 0x7F) {
      appendHex(out, "\\x%02lx", static_cast<unsigned long>(c));
    } else if (c < 0x10000) {
      appendHex(out, "\\u%04lx", static_cast<unsigned long>(c));
    } else {
      appendHex(out, "\\U%08lx", static_cast<unsigned long>(c));
    }
  });
  out += '"';
  return out;
}

namespace {

bool isBidiControl(long c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string withControlsEscaped(std::string_view text) {
  bool plain = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  if (plain) return std::string(text);
  std::string out;
  forEachCodePoint(text, [&](long c, std::string_view bytes) {
    if (c < 0)
      appendHex(out, "\\x%02lx", static_cast<unsigned char>(bytes[0]));
    else if (c < 0x20 || c == 0x7F)
      appendHex(out, "\\x%02lx", static_cast<unsigned long>(c));
    else if (isControl(c) || isBidiControl(c))
      appendHex(out, "\\u{%04lx}", static_cast<unsigned long>(c));
    else
      out += bytes;
  });
  return out;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

namespace {

// Sixteen bytes compared at once, as SSE2 and NEON compare them.
using Block = signed char __attribute__((vector_size(16)));

Block loadBlock(const char* at) {
  Block block;
  std::memcpy(&block, at, sizeof block);
  return block;
}

Block filled(char c) {
  Block block;
  for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<signed char>(c);
  return block;
}

bool anyByte(Block block) {
  uint64_t halves[2];
  std::memcpy(halves, &block, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

bool startsHere(std::string_view text, size_t at, std::string_view part) {
  return text.size() - at >= part.size() &&
         std::memcmp(text.data() + at, part.data(), part.size()) == 0;
}

}  // namespace

bool contains(std::string_view text, std::string_view part) { return containsAnyOf(text, {part}); }

namespace {

// The parts at each place, thirty-two places at a time: a place is compared
// whole only where a part's first and last byte are both there.
template <size_t N>
bool containsAnyOfN(std::string_view text, const std::string_view (&parts)[N]) {
  constexpr size_t kStep = 2 * sizeof(Block);
  size_t longest = 0;
  Block firsts[N];
  Block lasts[N];
  for (size_t k = 0; k < N; ++k) {
    longest = std::max(longest, parts[k].size());
    firsts[k] = filled(parts[k].front());
    lasts[k] = filled(parts[k].back());
  }
  size_t at = 0;
  if (text.size() >= longest + kStep - 1) {
    for (; at <= text.size() - (longest + kStep - 1); at += kStep) {
      Block low = loadBlock(text.data() + at);
      Block high = loadBlock(text.data() + at + sizeof(Block));
      Block lowHits{};
      Block highHits{};
      for (size_t k = 0; k < N; ++k) {
        const char* last = text.data() + at + parts[k].size() - 1;
        lowHits |= (low == firsts[k]) & (loadBlock(last) == lasts[k]);
        highHits |= (high == firsts[k]) & (loadBlock(last + sizeof(Block)) == lasts[k]);
      }
      if (!anyByte(lowHits | highHits)) continue;
      for (size_t i = 0; i < kStep; ++i)
        for (auto part : parts)
          if (startsHere(text, at + i, part)) return true;
    }
  }
  // The last places, where a block would read past the text's end.
  for (; at < text.size(); ++at)
    for (auto part : parts)
      if (startsHere(text, at, part)) return true;
  return false;
}

}  // namespace

bool containsAnyOf(std::string_view text, std::initializer_list<std::string_view> parts) {
  // These searches run over whole files, up to a 64 MiB .zshrc, and find
  // nothing in most: compared thirty-two bytes at a time, a file goes by
  // about as fast as memory is read, for every part at once, where glibc's
  // memmem took two to three times as long for each part (and find()
  // stops at every occurrence of the first byte).
  if (std::any_of(parts.begin(), parts.end(), [](std::string_view part) { return part.empty(); }))
    return true;
  const std::string_view* part = parts.begin();
  switch (parts.size()) {
  case 0:
    return false;
  case 1: {
    const std::string_view one[] = {part[0]};
    return containsAnyOfN(text, one);
  }
  case 2: {
    const std::string_view two[] = {part[0], part[1]};
    return containsAnyOfN(text, two);
  }
  case 3: {
    const std::string_view three[] = {part[0], part[1], part[2]};
    return containsAnyOfN(text, three);
  }
  default:
    return std::any_of(parts.begin(), parts.end(),
                       [&](std::string_view each) { return contains(text, each); });
  }
}

bool LineReader::next(std::string_view& line) {
  if (done_) return false;
  size_t nl = rest_.find('\n');
  if (nl == std::string_view::npos) {
    line = rest_;
    done_ = true;
  } else {
    line = rest_.substr(0, nl);
    rest_.remove_prefix(nl + 1);
  }
  return true;
}

}  // namespace installer
