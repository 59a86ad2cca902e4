// Linked into the sanitizer build only. The tests run the installer with an
// environment made from scratch, so the options are built in. Every report,
// from whichever process, lands in one folder that the test command checks,
// and ends its process with a status the installer never uses.
#define REPORT_OPTIONS "exitcode=86:log_path=" SANITIZER_REPORT_DIR "/report"

// The sanitizer runtimes look these names up; they are theirs to reserve.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" const char* __asan_default_options() {
  return REPORT_OPTIONS ":detect_leaks=1:strict_string_checks=1";
}
extern "C" const char* __ubsan_default_options() {
  return REPORT_OPTIONS ":halt_on_error=1:print_stacktrace=1";
}
extern "C" const char* __lsan_default_options() { return REPORT_OPTIONS; }
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
