#include "memmem.hpp"

extern "C" void* memmem(const void* haystack, size_t haystackSize, const void* needle,
                        size_t needleSize) {
  if (needleSize == 0) return const_cast<void*>(haystack);
  const auto* text = static_cast<const unsigned char*>(haystack);
  const auto* part = static_cast<const unsigned char*>(needle);
  const unsigned char* end = text + haystackSize;
  while (static_cast<size_t>(end - text) >= needleSize) {
    const void* first =
        std::memchr(text, part[0], static_cast<size_t>(end - text) - needleSize + 1);
    if (first == nullptr) return nullptr;
    text = static_cast<const unsigned char*>(first);
    if (std::memcmp(text, part, needleSize) == 0) return const_cast<unsigned char*>(text);
    ++text;
  }
  return nullptr;
}
