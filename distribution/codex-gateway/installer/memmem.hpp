// memmem, which the C libraries of Linux and macOS have and Windows' lacks
// (memmem_windows.cpp gives it one).
#pragma once

#include <cstring>

#ifdef _WIN32
extern "C" void* memmem(const void* haystack, size_t haystackSize, const void* needle,
                        size_t needleSize);
#endif
