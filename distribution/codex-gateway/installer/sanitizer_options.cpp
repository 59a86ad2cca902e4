// Linked into the sanitizer build only. The tests run the installer with an
// environment made from scratch, so the options are built in; a report ends
// the run with a status of its own, never one the installer uses.
extern "C" const char* __asan_default_options() {
  return "exitcode=86:detect_leaks=1:abort_on_error=0:strict_string_checks=1";
}
extern "C" const char* __ubsan_default_options() {
  return "exitcode=86:halt_on_error=1:print_stacktrace=1";
}
extern "C" const char* __lsan_default_options() { return "exitcode=86"; }
