// Times whole runs of the installer against the floors on this machine, in
// this run, and prints the ratios as a Markdown table:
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
// Given another build of the installer (one from before a change), it times
// that one too, each trial of the two taken one after the other in turns,
// so that both meet the same machine. Beside each time, the system calls of
// one such run, counted by `strace -f -c` (with the programs it starts),
// and the call it makes most, from the same files as the timed runs.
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
#include <optional>
#include <sstream>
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

// What one run asks of the kernel, as `strace -f -c` counts it: every call
// and the one it makes most. None where strace is missing.
struct Calls {
  long total = 0;
  long most = 0;
  std::string mostName;
};

std::optional<Calls> countCalls(const std::vector<std::string>& argv,
                                const std::vector<std::string>& env, const fs::path& report) {
  const char* strace = nullptr;
  for (const char* candidate : {"/usr/bin/strace", "/bin/strace"})
    if (::access(candidate, X_OK) == 0) strace = candidate;
  if (strace == nullptr) return std::nullopt;
  std::vector<std::string> traced = {strace, "-f", "-c", "-o", report.string()};
  traced.insert(traced.end(), argv.begin(), argv.end());
  runOnce(traced, env);
  std::ifstream in(report);
  Calls calls;
  for (std::string line; std::getline(in, line);) {
    // "% time seconds usecs/call calls [errors] syscall": the calls are the
    // fourth column, the name the last.
    std::istringstream fields(line);
    std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
    if (words.size() < 5 || words[3].find_first_not_of("0123456789") != std::string::npos) continue;
    long count = std::stol(words[3]);
    if (words.back() == "total") {
      calls.total = count;
    } else if (count > calls.most) {
      calls.most = count;
      calls.mostName = words.back();
    }
  }
  if (calls.total == 0) return std::nullopt;
  return calls;
}

std::string callsText(const std::optional<Calls>& calls) {
  if (!calls) return "";
  return "; " + std::to_string(calls->total) + " system calls, " + std::to_string(calls->most) +
         " " + calls->mostName;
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

// One installer under test: its figures, and the realistic home it is
// timed in with the floors that home's changes make.
struct Build {
  std::string installer;
  std::vector<double> verify;
  fs::path realistic;
  std::vector<std::vector<std::string>> argvs;
  std::vector<Files> states;
  std::vector<std::vector<std::string>> floors;
  std::vector<std::vector<double>> times;
  std::vector<std::vector<double>> floorTimes;
  std::vector<double> big;
  long peakKiB = 0;
  std::optional<Calls> verifyCalls;
  std::vector<std::optional<Calls>> calls;
  std::optional<Calls> bigCalls;
};

// The floor of each kind of run: what it changed, written the same way.
void findFloors(Build& build, const fs::path& stage, const std::vector<std::string>& env) {
  build.states = {filesUnder(build.realistic)};
  for (const auto& argv : build.argvs) {
    runOnce(argv, env);
    build.states.push_back(filesUnder(build.realistic));
  }
  for (size_t k = 0; k < build.argvs.size(); ++k) {
    std::vector<std::string> floorArgv = {FLOOR_WRITES};
    const Files& before = build.states[k];
    const Files& after = build.states[k + 1];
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
    build.floors.push_back(floorArgv);
  }
  build.times.resize(build.argvs.size());
  build.floorTimes.resize(build.argvs.size());
}

// The builds in turns: trial i starts with build i mod n.
template <typename F>
void inTurns(std::vector<Build>& builds, int trial, F&& each) {
  for (size_t j = 0; j < builds.size(); ++j) each(builds[(trial + j) % builds.size()]);
}

std::string cell(double ratio, double ms, const std::string& more) {
  char text[64];
  (void)std::snprintf(text, sizeof text, "%.2f× (%.1f ms", ratio, ms);
  return text + more + ")";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    (void)std::fprintf(stderr, "usage: %s INSTALLER [RUNS [INSTALLER_BEFORE]]\n", argv[0]);
    return 2;
  }
  int runs = argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 10)) : 200;
  if (runs < 1) runs = 200;
  std::vector<Build> builds(argc > 3 ? 2 : 1);
  builds[0].installer = fs::absolute(argv[1]);
  if (argc > 3) builds[1].installer = fs::absolute(argv[3]);
  fs::path dir = fs::temp_directory_path() / ("whole-run-bench-" + std::to_string(getpid()));
  fs::path home = dir / "home";
  fs::create_directories(home);
  std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "SHELL=/bin/zsh"};

  std::vector<double> verifyFloor;
  for (int i = 0; i < runs; ++i) {
    inTurns(builds, i, [&](Build& build) {
      build.verify.push_back(runOnce({build.installer, "-verify", "-silent"}, env).seconds);
    });
    verifyFloor.push_back(runOnce({"/bin/true"}, env).seconds);
  }
  for (auto& build : builds)
    build.verifyCalls = countCalls({build.installer, "-verify", "-silent"}, env, dir / "calls");

  for (size_t b = 0; b < builds.size(); ++b) {
    Build& build = builds[b];
    build.realistic = dir / ("realistic-" + std::to_string(b));
    makeRealisticHome(build.realistic);
    std::vector<std::string> realEnv = {"HOME=" + build.realistic.string(), "PATH=/usr/bin:/bin",
                                        "SHELL=/bin/zsh"};
    // The states of the home before and after each kind of run, once; the
    // floor writes what the run changed over the same files before.
    build.argvs = {{build.installer, "-silent", "-api-key", "sk_vorl_bench_first"},
                   {build.installer, "-silent", "-api-key", "sk_vorl_bench_again"},
                   {build.installer, "-silent", "-uninstall"}};
    findFloors(build, dir / ("stage-" + std::to_string(b)), realEnv);
  }
  for (auto& build : builds) {
    std::vector<std::string> realEnv = {"HOME=" + build.realistic.string(), "PATH=/usr/bin:/bin",
                                        "SHELL=/bin/zsh"};
    for (size_t k = 0; k < build.argvs.size(); ++k) {
      putBack(build.realistic, build.states[k]);
      build.calls.push_back(countCalls(build.argvs[k], realEnv, dir / "calls"));
    }
  }
  std::vector<double> realFloor;
  // Each timed run starts from its files put back and flushed, which it
  // would otherwise pay for; `true` is taken right before it, where no run
  // of ours has just written to the disk.
  for (int i = 0; i < runs; ++i) {
    for (size_t k = 0; k < 3; ++k) {
      inTurns(builds, i, [&](Build& build) {
        std::vector<std::string> realEnv = {"HOME=" + build.realistic.string(),
                                            "PATH=/usr/bin:/bin", "SHELL=/bin/zsh"};
        putBack(build.realistic, build.states[k]);
        ::sync();
        build.floorTimes[k].push_back(runOnce(build.floors[k], realEnv).seconds);
        putBack(build.realistic, build.states[k]);
        ::sync();
        realFloor.push_back(runOnce({"/bin/true"}, realEnv).seconds);
        build.times[k].push_back(runOnce(build.argvs[k], realEnv).seconds);
      });
    }
  }

  const size_t size = 64u << 20;
  std::string config = bigText(size, "[projects.\"/home/u/src\"]\ntrust_level = \"trusted\"\n");
  std::string rc = bigText(size, "export PATH=\"$HOME/bin:$PATH\"\nalias ll='ls -l'\n");
  fs::create_directories(home / ".codex");
  std::vector<double> copy;
  int bigRuns = std::max(5, runs / 20);
  // As above, each run starts from its files written and flushed: a disk
  // still busy with the 128 MiB just written would slow whichever run
  // came first. One run of each build before makes the small files every
  // timed run finds in place.
  auto putBackBig = [&]() {
    writeFile(home / ".codex" / "config.toml", config);
    writeFile(home / ".zshrc", rc);
    ::sync();
  };
  for (const auto& build : builds) {
    putBackBig();
    runOnce({build.installer, "-silent", "-api-key", "sk_vorl_bench"}, env);
  }
  for (auto& build : builds) {
    putBackBig();
    build.bigCalls =
        countCalls({build.installer, "-silent", "-api-key", "sk_vorl_bench"}, env, dir / "calls");
  }
  for (int i = 0; i < bigRuns; ++i) {
    inTurns(builds, i, [&](Build& build) {
      putBackBig();
      Timing t = runOnce({build.installer, "-silent", "-api-key", "sk_vorl_bench"}, env);
      build.big.push_back(t.seconds);
      build.peakKiB = std::max(build.peakKiB, t.maxRSSKiB);
    });
    fs::path fresh = dir / ("copy-" + std::to_string(i));
    fs::create_directories(fresh);
    putBackBig();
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

  double trueMs = median(verifyFloor) * 1e3;
  double realTrueMs = median(realFloor) * 1e3;
  double copyMs = median(copy) * 1e3;
  std::printf("| what | %s | goal |\n|---|%s---|\n",
              builds.size() > 1 ? "this build | the build before" : "this build",
              builds.size() > 1 ? "---|---|" : "---|");
  auto row = [&](const std::string& what, const std::string& goal, auto&& figure) {
    std::printf("| %s |", what.c_str());
    for (const auto& build : builds) std::printf(" %s |", figure(build).c_str());
    std::printf(" %s |\n", goal.c_str());
  };
  char label[160];
  (void)std::snprintf(label, sizeof label, "`-verify` on an empty home, against `true` (%.2f ms)",
                      trueMs);
  row(label, "1.5×", [&](const Build& b) {
    return cell(median(b.verify) * 1e3 / trueMs, median(b.verify) * 1e3, callsText(b.verifyCalls));
  });
  const char* names[] = {"first install", "reinstall with a new key", "uninstall"};
  for (size_t k = 0; k < 3; ++k) {
    (void)std::snprintf(label, sizeof label,
                        "realistic home, %s, against its floor (its floor; `true` %.2f ms)",
                        names[k], realTrueMs);
    row(label, "1.25×", [&](const Build& b) {
      double ms = median(b.times[k]) * 1e3;
      double floorMs = median(b.floorTimes[k]) * 1e3;
      char text[96];
      (void)std::snprintf(text, sizeof text, "%.2f× (%.1f ms; floor %.1f ms, %.1f× `true`",
                          ms / floorMs, ms, floorMs, ms / realTrueMs);
      return std::string(text) + callsText(b.calls[k]) + ")";
    });
  }
  (void)std::snprintf(label, sizeof label,
                      "silent install over a 64 MiB `config.toml` and a 64 MiB `.zshrc`, "
                      "against `cp` of the two and `sync` of the copies (%.0f ms)",
                      copyMs);
  row(label, "1.5×", [&](const Build& b) {
    return cell(median(b.big) * 1e3 / copyMs, median(b.big) * 1e3, callsText(b.bigCalls));
  });
  row("peak memory of that install, against the larger file", "2.5×", [&](const Build& b) {
    char text[64];
    (void)std::snprintf(text, sizeof text, "%.2f× (%.1f MiB)",
                        static_cast<double>(b.peakKiB) * 1024 / static_cast<double>(size),
                        static_cast<double>(b.peakKiB) / 1024);
    return std::string(text);
  });
  fs::remove_all(dir);
  return 0;
}
