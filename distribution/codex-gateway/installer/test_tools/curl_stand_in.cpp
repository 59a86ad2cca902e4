// curl.exe for the Windows tests, which Wine lacks: it keeps its command
// line and the configuration it reads on standard input in the file that
// CURL_STAND_IN_LOG names, and answers as a gateway would have, with the
// code in CURL_STAND_IN_CODE (200 when unset), or "unreachable" for curl's
// error when it finds no gateway.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  std::string config;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) config.append(buffer, n);
  if (const char* log = std::getenv("CURL_STAND_IN_LOG")) {
    if (std::FILE* out = std::fopen(log, "ab")) {
      for (int i = 0; i < argc; ++i) (void)std::fprintf(out, "%s%s", i != 0 ? " " : "", argv[i]);
      (void)std::fprintf(out, "\n%s", config.c_str());
      (void)std::fclose(out);
    }
  }
  const char* code = std::getenv("CURL_STAND_IN_CODE");
  std::string answer = code != nullptr ? code : "200";
  if (answer == "unreachable") {
    (void)std::fprintf(stderr, "curl: (7) Failed to connect to the gateway: Connection refused\n");
    return 7;
  }
  (void)std::printf("%s", answer.c_str());
  return 0;
}
