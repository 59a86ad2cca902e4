/* bcryptprimitives.dll for Wine 8, which has none: the standard library of
   Rust asks it for ProcessPrng, and Codex for Windows does not start
   without it. Built by the Windows tests into their scratch prefix:
     x86_64-w64-mingw32-gcc -shared -o bcryptprimitives.dll process_prng.c process_prng.def */
#include <windows.h>
#include <ntsecapi.h>

BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
  while (size > 0) {
    ULONG chunk = size > 0x10000000 ? 0x10000000 : (ULONG)size;
    if (!RtlGenRandom(data, chunk)) return FALSE;
    data += chunk;
    size -= chunk;
  }
  return TRUE;
}
