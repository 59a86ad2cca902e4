// Times whole runs of the installer against the floors on this machine, in
// this run, and prints the ratios:
//   -verify on an empty home            against `true`, started the same way
//   in a realistic home (a 10 KB config.toml as Codex writes it, a 4 KB
//   .zshrc, a zsh user): a first install, a reinstall with a new key and
//   an uninstall                         against their floor: floor_writes
//                                        doing the same durable writes of
//                                        the same files (and the one zsh -n
//                                        an uninstall needs), each from the
//                                        same files before; and `true`
//   a silent install over a 64 MiB config.toml and a 64 MiB .zshrc
//                                        against one `cp` of those two files
//                                        into a fresh folder and a `sync` of
//                                        the copies
//   the install's peak memory           against the larger file
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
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

// Every regular file under a folder, to put back before each timed run.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

using Files = std::vector<std::pair<fs::path, std::string>>;

Files filesUnder(const fs::path& dir) {
  Files files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files.emplace_back(entry.path(), std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return files;
}

void putBack(const fs::path& dir, const Files& files) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& [path, text] : files) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
}

// What Codex and a zsh user leave in a home after some months.
void makeRealisticHome(const fs::path& home) {
  std::string config =
      "model = \"gpt-5-codex\"\nmodel_reasoning_effort = \"high\"\napproval_policy = "
      "\"on-request\"\nsandbox_mode = \"workspace-write\"\n\n[tui]\nnotifications = true\n\n"
      "[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"@example/docs-mcp\"]\n\n"
      "[mcp_servers.docs.env]\nDOCS_TOKEN = \"t\"\n\n";
  for (int i = 0; config.size() < size_t{10} * 1024; ++i)
    config += "[projects.\"/Users/u/src/project-" + std::to_string(i) +
              "\"]\ntrust_level = \"trusted\"\n\n";
  std::string zshrc = "export ZSH=\"$HOME/.oh-my-zsh\"\nZSH_THEME=\"robbyrussell\"\n";
  for (int i = 0; zshrc.size() < size_t{4} * 1024; ++i)
    zshrc += "export PATH=\"$HOME/tools/bin" + std::to_string(i) + ":$PATH\"\nalias g" +
             std::to_string(i) + "='git status'\nif [ -d \"$HOME/work" + std::to_string(i) +
             "\" ]; then\n  cdw" + std::to_string(i) + "() { cd \"$HOME/work" + std::to_string(i) +
             "\"; }\nfi\n";
  fs::create_directories(home / ".codex");
  writeFile(home / ".codex" / "config.toml", config);
  writeFile(home / ".zshrc", zshrc);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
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

  fs::path realistic = dir / "realistic";
  makeRealisticHome(realistic);
  std::vector<std::string> realEnv = {"HOME=" + realistic.string(), "PATH=/usr/bin:/bin",
                                      "SHELL=/bin/zsh"};
  // The states of the home before and after each kind of run, once; the
  // floor writes what the run changed over the same files before.
  std::vector<std::vector<std::string>> argvs = {
      {installer, "-silent", "-api-key", "sk_vorl_bench_first"},
      {installer, "-silent", "-api-key", "sk_vorl_bench_again"},
      {installer, "-silent", "-uninstall"}};
  std::vector<Files> states = {filesUnder(realistic)};
  for (const auto& argv : argvs) {
    runOnce(argv, realEnv);
    states.push_back(filesUnder(realistic));
  }
  fs::path stage = dir / "stage";
  std::vector<std::vector<std::string>> floors;
  for (size_t k = 0; k < argvs.size(); ++k) {
    std::vector<std::string> floorArgv = {FLOOR_WRITES};
    const Files& before = states[k];
    const Files& after = states[k + 1];
    for (const auto& file : after) {
      const fs::path& path = file.first;
      const std::string& text = file.second;
      auto old = std::find_if(before.begin(), before.end(),
                              [&](const auto& other) { return other.first == path; });
      if (old != before.end() && old->second == text) continue;
      fs::path staged = stage / std::to_string(k) / std::to_string(floorArgv.size());
      fs::create_directories(staged.parent_path());
      writeFile(staged, text);
      floorArgv.insert(floorArgv.end(), {"write", path.string(), staged.string()});
      if (k == 2 && path.filename() == ".zshrc")
        floorArgv.insert(floorArgv.end(), {"zsh", path.string()});
    }
    for (const auto& file : before) {
      const fs::path& path = file.first;
      if (std::none_of(after.begin(), after.end(),
                       [&](const auto& other) { return other.first == path; }))
        floorArgv.insert(floorArgv.end(), {"remove", path.string()});
    }
    floors.push_back(floorArgv);
  }

  std::vector<std::vector<double>> times(argvs.size());
  std::vector<std::vector<double>> floorTimes(argvs.size());
  std::vector<double> realFloor;
  // Each timed run starts from its files put back and flushed, which it
  // would otherwise pay for; `true` is taken right before it, where no run
  // of ours has just written to the disk.
  for (int i = 0; i < runs; ++i) {
    for (size_t k = 0; k < argvs.size(); ++k) {
      putBack(realistic, states[k]);
      ::sync();
      floorTimes[k].push_back(runOnce(floors[k], realEnv).seconds);
      putBack(realistic, states[k]);
      ::sync();
      realFloor.push_back(runOnce({"/bin/true"}, realEnv).seconds);
      times[k].push_back(runOnce(argvs[k], realEnv).seconds);
    }
  }
  double trueMs = median(realFloor) * 1e3;
  std::printf("realistic home, true: %.3f ms\n", trueMs);
  const char* names[] = {"first install", "reinstall, new key", "uninstall"};
  for (size_t k = 0; k < argvs.size(); ++k) {
    double ms = median(times[k]) * 1e3;
    double floorMs = median(floorTimes[k]) * 1e3;
    std::printf(
        "realistic home, %s: %.3f ms; its floor %.3f ms, ratio %.2f (goal 1.25); "
        "against true %.2f\n",
        names[k], ms, floorMs, ms / floorMs, ms / trueMs);
  }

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
      "install over 64 MiB files: %.1f ms; cp of both and sync: %.1f ms; ratio %.2f (goal 1.5)\n",
      median(install) * 1e3, median(copy) * 1e3, installRatio);
  std::printf("install peak memory: %.1f MiB against a 64 MiB file; ratio %.2f (goal 2.5)\n",
              static_cast<double>(peakKiB) / 1024, memoryRatio);
  fs::remove_all(dir);
  return 0;
}
