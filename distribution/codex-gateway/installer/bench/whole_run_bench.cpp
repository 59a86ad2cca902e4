// Times whole runs of the installer against the floors on this machine, in
// this run, and prints the ratios:
//   -verify on an empty home            against `true`, started the same way
//   a silent install over a 64 MiB config.toml and a 64 MiB .zshrc
//                                        against one `cp` of those two files
//                                        into a fresh folder and a `sync` of
//                                        the copies
//   the install's peak memory           against the larger file
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Timing {
  double seconds;
  long maxRSSKiB;
};

Timing runOnce(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) {
    std::perror(argv[0].c_str());
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string bigText(size_t size, const std::string& unit) {
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    (void)std::fprintf(stderr, "usage: %s INSTALLER [RUNS]\n", argv[0]);
    return 2;
  }
  std::string installer = fs::absolute(argv[1]);
  int runs = argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 10)) : 200;
  if (runs < 1) runs = 200;
  fs::path dir = fs::temp_directory_path() / ("whole-run-bench-" + std::to_string(getpid()));
  fs::path home = dir / "home";
  fs::create_directories(home);
  std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "SHELL=/bin/zsh"};

  std::vector<double> verify;
  std::vector<double> floor;
  for (int i = 0; i < runs; ++i) {
    verify.push_back(runOnce({installer, "-verify", "-silent"}, env).seconds);
    floor.push_back(runOnce({"/bin/true"}, env).seconds);
  }
  double verifyRatio = median(verify) / median(floor);
  std::printf("-verify, empty home: %.3f ms; true: %.3f ms; ratio %.2f (goal 1.5)\n",
              median(verify) * 1e3, median(floor) * 1e3, verifyRatio);

  const size_t size = 64u << 20;
  std::string config = bigText(size, "[projects.\"/home/u/src\"]\ntrust_level = \"trusted\"\n");
  std::string rc = bigText(size, "export PATH=\"$HOME/bin:$PATH\"\nalias ll='ls -l'\n");
  fs::create_directories(home / ".codex");
  std::vector<double> install;
  std::vector<double> copy;
  long peakKiB = 0;
  int bigRuns = std::max(3, runs / 40);
  for (int i = 0; i < bigRuns; ++i) {
    writeFile(home / ".codex" / "config.toml", config);
    writeFile(home / ".zshrc", rc);
    Timing t = runOnce({installer, "-silent", "-api-key", "sk_vorl_bench"}, env);
    install.push_back(t.seconds);
    peakKiB = std::max(peakKiB, t.maxRSSKiB);
    writeFile(home / ".codex" / "config.toml", config);
    writeFile(home / ".zshrc", rc);
    fs::path fresh = dir / ("copy-" + std::to_string(i));
    fs::create_directories(fresh);
    // The installer flushes what it writes to disk; the floor does too.
    double cp = runOnce({"/bin/cp", (home / ".codex" / "config.toml").string(),
                         (home / ".zshrc").string(), fresh.string() + "/"},
                        env)
                    .seconds;
    double sync =
        runOnce({"/bin/sync", (fresh / "config.toml").string(), (fresh / ".zshrc").string()}, env)
            .seconds;
    copy.push_back(cp + sync);
    fs::remove_all(fresh);
  }
  double installRatio = median(install) / median(copy);
  double memoryRatio = static_cast<double>(peakKiB) * 1024 / static_cast<double>(size);
  std::printf(
      "install over 64 MiB files: %.1f ms; cp of both and sync: %.1f ms; ratio %.2f (goal 2)\n",
      median(install) * 1e3, median(copy) * 1e3, installRatio);
  std::printf("install peak memory: %.1f MiB against a 64 MiB file; ratio %.2f (goal 2.5)\n",
              static_cast<double>(peakKiB) / 1024, memoryRatio);
  fs::remove_all(dir);
  return 0;
}
