// The floor of a whole run that keeps its promises, for whole_run_bench:
// the same durable writes of the same files and nothing else. Each file
// gets its new bytes in a new file beside it, flushed, then renamed over it;
// each folder is flushed once after its last rename; and an uninstall that
// takes lines out of a zsh user's .zshrc pays for the one `zsh -n -f` it
// cannot do without.
//   floor_writes [write TARGET SOURCE | remove TARGET | zsh FILE]...
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

bool writeDurably(const fs::path& target, const std::string& bytes) {
  fs::create_directories(target.parent_path());
  fs::path fresh = target.parent_path() / ("." + target.filename().string() + ".floor-new");
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
            ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(fresh.c_str(), target.c_str()) == 0;
}

bool zshCheck(const std::string& file) {
  std::vector<char*> argv = {const_cast<char*>("zsh"), const_cast<char*>("-n"),
                             const_cast<char*>("-f"), const_cast<char*>(file.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "zsh", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> folders;
  auto touched = [&](const fs::path& path) {
    std::string dir = path.parent_path().string();
    if (std::find(folders.begin(), folders.end(), dir) == folders.end()) folders.push_back(dir);
  };
  for (int i = 1; i < argc; ++i) {
    std::string op = argv[i];
    if (op == "write" && i + 2 < argc) {
      std::ifstream in(argv[i + 2], std::ios::binary);
      std::string bytes(std::istreambuf_iterator<char>(in), {});
      if (!writeDurably(argv[i + 1], bytes)) return 1;
      touched(argv[i + 1]);
      i += 2;
    } else if (op == "remove" && i + 1 < argc) {
      if (::unlink(argv[i + 1]) != 0) return 1;
      touched(argv[i + 1]);
      i += 1;
    } else if (op == "zsh" && i + 1 < argc) {
      if (!zshCheck(argv[i + 1])) return 1;
      i += 1;
    } else {
      (void)std::fprintf(stderr, "floor_writes: bad arguments at %s\n", argv[i]);
      return 2;
    }
  }
  for (const auto& dir : folders) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) return 1;
    ::close(fd);
  }
  return 0;
}
