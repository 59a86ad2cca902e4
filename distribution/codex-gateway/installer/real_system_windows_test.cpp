// Windows itself: files and their access lists, the registry, the lock and
// other programs, in a scratch folder and a scratch registry key. Under
// Wine, which keeps no access list but maps the others' access to the
// permissions of its files, what Wine cannot show is read back from what
// the run sets.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "enforce.hpp"
#include "paths.hpp"
#include "plan.hpp"
#include "real_system.hpp"
#include "windows_text.hpp"

using namespace installer;
namespace fs = std::filesystem;

namespace {

class Scratch {
public:
  Scratch() {
    std::random_device random;
    dir_ = (fs::temp_directory_path() / ("installer-test-" + std::to_string(random()))).string();
    fs::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string path(const std::string& name) const { return joinPath({dir_, name}); }
  const std::string& dir() const { return dir_; }

private:
  std::string dir_;
};

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(fs::path(wide(path)), std::ios::binary) << text;
}

std::string readText(const std::string& path) {
  std::ifstream in(fs::path(wide(path)), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The access list as the system reads it back.
std::string accessOf(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return "(none)";
  wchar_t* text = nullptr;
  ::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                         DACL_SECURITY_INFORMATION, &text, nullptr);
  std::string shown = text != nullptr ? narrow(text) : "(none)";
  ::LocalFree(text);
  ::LocalFree(descriptor);
  return shown;
}

// Everyone may read the file, as a folder that others may read would let
// them.
void letEveryoneRead(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  DWORD set = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(wide(path).c_str()), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
  ASSERT_EQ(set, 0u);
  ::LocalFree(descriptor);
}

std::string userSid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
  std::string sid = narrow(text);
  ::LocalFree(text);
  return sid;
}

std::string besideTests(const std::string& name) {
  wchar_t self[MAX_PATH];
  DWORD size = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return joinPath({dirName(narrow({self, size})), name});
}

}  // namespace

// The lists the run sets, as the system reads them: the key file's for the
// user alone with SYSTEM and the Administrators, the machine's requirement
// (and its folder) the Administrators' and SYSTEM's, read by every user,
// none of them inherited.
TEST(WindowsAccess, TheListsTheRunSets) {
  std::string user = userSid();
  struct Case {
    FileMode mode;
    bool folder;
    std::string want;
  } cases[] = {
      {0600, false, "D:P(A;;FA;;;" + user + ")(A;;FA;;;SY)(A;;FA;;;BA)"},
      {0700, true, "D:P(A;OICI;FA;;;" + user + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {0644, false, "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)"},
      {0755, true, "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"},
  };
  for (const auto& c : cases) {
    std::string text = accessListText(c.mode, c.folder);
    EXPECT_EQ(text, c.want);
    // The system takes it as written.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        wide(text).c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        << text;
    wchar_t* back = nullptr;
    ::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &back,
        nullptr);
    EXPECT_EQ(narrow(back), text);
    ::LocalFree(back);
    ::LocalFree(descriptor);
  }
}

// A file that takes the key is made readable by its user alone, from its
// first byte, in a folder whose files others may read too; a file readable
// by others shows so in its mode and names them. (Wine applies no list set
// on a file that exists already: that, and undo's giving back the very
// list a file had, it cannot show.)
TEST(WindowsAccess, PrivateFilesAndModesReadBack) {
  Scratch scratch;
  RealSystem system;
  std::string key = scratch.path("vorl-gateway.key");
  NewText text;
  text.add("sk_vorl_private\n");
  ASSERT_FALSE(system.writeNew(key, text, nullptr, 0600, std::nullopt, FileMode{0600}));
  EXPECT_EQ(system.modeOf(key), FileMode{0600});
  EXPECT_EQ(accessOf(key).find(";;;WD)"), std::string::npos) << accessOf(key);
  EXPECT_EQ(readText(key), "sk_vorl_private\n");

  std::string open = scratch.path("config.toml");
  writeText(open, "model = \"o3\"\n");
  letEveryoneRead(open);
  auto mode = system.modeOf(open);
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode & 0044, 0044u);
  EXPECT_NE(system.othersAccess(open, *mode).find("Everyone"), std::string::npos)
      << system.othersAccess(open, *mode);
}

// Files are replaced whole, and one with a second name is written in
// place, where both names see the new bytes; nothing is left beside them.
TEST(WindowsFiles, ReplacedWholeOrInPlace) {
  for (bool secondName : {false, true}) {
    Scratch scratch;
    RealSystem system;
    std::string path = scratch.path("config.toml");
    std::string other = scratch.path("config-link.toml");
    writeText(path, "model = \"o3\"\n");
    if (secondName) ASSERT_FALSE(system.link(path, other));
    auto old = system.readFile(path);
    ASSERT_TRUE(old.ok());
    std::vector<FileEdit> edits(1);
    edits[0].path = path;
    edits[0].old = old.value;
    edits[0].text.add("# new\nmodel = \"o3\"\n");
    ASSERT_FALSE(applyPlan(system, edits));
    EXPECT_EQ(readText(path), "# new\nmodel = \"o3\"\n");
    if (secondName) EXPECT_EQ(readText(other), "# new\nmodel = \"o3\"\n");
    EXPECT_EQ(system.hardLinks(path), secondName ? 2u : 1u);
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(wide(scratch.dir())))) {
      (void)entry;
      ++entries;
    }
    EXPECT_EQ(entries, secondName ? 2u : 1u);
  }
}

// The lock is the other run's for as long as it holds it, however it ends
// (a killed run leaves its files whole), and this run says it waits and
// gives up in the end.
TEST(WindowsLock, AnotherRunHoldsItUntilItEnds) {
  class Impatient : public RealSystem {
  public:
    std::chrono::milliseconds lockPatience() const override {
      return std::chrono::milliseconds(1500);
    }
  };
  for (bool killed : {false, true}) {
    Scratch scratch;
    Impatient system;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE inRead = nullptr;
    HANDLE inWrite = nullptr;
    HANDLE outRead = nullptr;
    HANDLE outWrite = nullptr;
    ASSERT_TRUE(::CreatePipe(&inRead, &inWrite, &inherit, 0));
    ASSERT_TRUE(::CreatePipe(&outRead, &outWrite, &inherit, 0));
    ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    std::wstring line = L"\"" + wide(besideTests("win-helper.exe")) + L"\" hold-lock \"" +
                        wide(scratch.dir()) + L"\"";
    STARTUPINFOW info{};
    info.cb = sizeof info;
    info.dwFlags = STARTF_USESTDHANDLES;
    info.hStdInput = inRead;
    info.hStdOutput = outWrite;
    info.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                 &info, &process));
    ::CloseHandle(inRead);
    ::CloseHandle(outWrite);
    char said[16] = {};
    DWORD n = 0;
    ASSERT_TRUE(::ReadFile(outRead, said, 6, &n, nullptr));
    EXPECT_EQ(std::string(said, n), "locked");

    auto refused = system.lock(scratch.dir(), "the profile");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error->message,
              "another run of the installer holds the profile; try again when it has finished");
    if (killed)
      ::TerminateProcess(process.hProcess, 1);
    else
      ::CloseHandle(inWrite);
    ::WaitForSingleObject(process.hProcess, 10000);
    EXPECT_TRUE(system.lock(scratch.dir(), "the profile").ok()) << (killed ? "killed" : "ended");
    if (killed) ::CloseHandle(inWrite);
    ::CloseHandle(outRead);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
  }
}

// A program on PATH by any extension PATHEXT names, a batch file through
// cmd.exe; a bounded run takes the answer when the program ends, whatever
// it left running, and ends what outlives the bound.
TEST(WindowsPrograms, FoundAndBounded) {
  Scratch scratch;
  RealSystem system;
  writeText(scratch.path("codex.cmd"), "@echo off\r\necho codex %*\r\n");
  std::string path = system.getEnv("PATH").value_or("");
  system.setEnv("PATH", scratch.dir() + ";" + path);
  Bounded answer = system.runBounded("codex", {"app-server", "--print-startup-config"}, 20, 1024);
  EXPECT_TRUE(answer.started);
  EXPECT_FALSE(answer.timedOut);
  EXPECT_EQ(answer.status, 0);
  EXPECT_EQ(answer.out, "codex app-server --print-startup-config\r\n");
  EXPECT_FALSE(system.runBounded("codex-missing", {}, 5, 1024).started);
  // A folder without a space whose name cmd.exe would read as commands.
  for (std::string name : {"R&D", "a^b", "x(1)", "t,u=v"}) {
    std::string dir = scratch.dir().substr(0, 2) + "\\installer-test-" +
                      std::to_string(::GetCurrentProcessId()) + name;
    fs::create_directories(fs::path(wide(dir)));
    writeText(joinPath({dir, "codex.cmd"}), "@echo off\r\necho codex %*\r\n");
    system.setEnv("PATH", dir + ";" + path);
    Bounded found = system.runBounded("codex", {"app-server", "--print-startup-config"}, 20, 1024);
    EXPECT_EQ(found.status, 0) << dir;
    EXPECT_EQ(found.out, "codex app-server --print-startup-config\r\n") << dir;
    std::error_code ignored;
    fs::remove_all(fs::path(wide(dir)), ignored);
  }

  std::string helper = besideTests("win-helper.exe");
  Bounded left = system.runBounded(helper, {"leave-child", "60"}, 20, 1024);
  EXPECT_FALSE(left.timedOut);
  EXPECT_EQ(left.out, "answered\r\n");
  Bounded slow = system.runBounded(helper, {"sleep", "60"}, 1, 1024);
  EXPECT_TRUE(slow.timedOut);

  Finished read = system.runReading(helper, {"cat"}, std::string("through standard input\n"));
  EXPECT_TRUE(read.started);
  EXPECT_EQ(read.status, 3);
  EXPECT_EQ(read.out, "through standard input\r\n");
  EXPECT_EQ(read.err, "err");
  system.setEnv("PATH", path);
}

// Registry values as they are stored, a value of another type too, and
// keys that go once they hold nothing.
TEST(WindowsRegistry, ValuesKeptAndKeysThatGo) {
  RealSystem system;
  std::string top = "Software\\vorlhub-installer-test-" + std::to_string(::GetCurrentProcessId());
  std::string key = top + "\\Kept";
  RegistryValue expandable{REG_EXPAND_SZ, stringValue("%USERPROFILE%\\keys").data};
  RegistryValue number{REG_DWORD, std::string("\x2a\0\0\0", 4)};
  ASSERT_FALSE(system.setRegistryValue(key, "A", expandable));
  ASSERT_FALSE(system.setRegistryValue(key, "B", number));
  EXPECT_EQ(system.registryValue(key, "A").value, expandable);
  EXPECT_EQ(system.registryValue(key, "B").value, number);
  EXPECT_EQ(textOf(expandable), "%USERPROFILE%\\keys");
  auto missing = system.registryValue(key, "C");
  EXPECT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value);
  EXPECT_FALSE(system.removeRegistryValue(key, "C"));

  system.removeEmptyRegistryKey(key, "Software");
  EXPECT_TRUE(system.registryValue(key, "A").value) << "a key that holds values stays";
  ASSERT_FALSE(system.removeRegistryValue(key, "A"));
  ASSERT_FALSE(system.removeRegistryValue(key, "B"));
  system.removeEmptyRegistryKey(key, "Software");
  HKEY opened = nullptr;
  LSTATUS found =
      ::RegOpenKeyExW(HKEY_CURRENT_USER, wide(top).c_str(), 0, KEY_QUERY_VALUE, &opened);
  EXPECT_EQ(found, LSTATUS{ERROR_FILE_NOT_FOUND});
}

// A user who is not an Administrator, which Wine cannot be (its user is
// one): -enforce names who it needs and the file it would write, in the
// folder Windows keeps for the machine's programs.
TEST(WindowsAccess, EnforceNeedsAnAdministrator) {
  class NotAnAdministrator : public RealSystem {
  public:
    bool isRoot() const override { return false; }
  };
  NotAnAdministrator system;
  auto err = needsRoot(system);
  ASSERT_TRUE(err);
  std::string file = system.machineCodexFiles().requirements;
  EXPECT_EQ(err->message, "-enforce needs an Administrator: it writes " + file);
  EXPECT_EQ(baseName(file), "requirements.toml");
  EXPECT_EQ(baseName(dirName(file)), "Codex");
  EXPECT_EQ(baseName(dirName(dirName(file))), "OpenAI");
  EXPECT_FALSE(needsRoot(RealSystem()));
}

// What a read finds of a file besides its bytes is what modeOf and
// hardLinks say of it, for the plan that looks no further: a private file,
// one everyone may read, one with a second name.
TEST(WindowsFiles, AReadGivesTheFileItsModeAndNames) {
  Scratch scratch;
  RealSystem system;
  std::string key = scratch.path("vorl-gateway.key");
  NewText text;
  text.add("sk_vorl_private\n");
  ASSERT_FALSE(system.writeNew(key, text, nullptr, 0600, std::nullopt, FileMode{0600}));
  std::string open = scratch.path("config.toml");
  writeText(open, "model = \"o3\"\n");
  letEveryoneRead(open);
  std::string linked = scratch.path(".bashrc");
  writeText(linked, "alias ll=ls\n");
  ASSERT_FALSE(system.link(linked, scratch.path("bashrc")));
  for (const auto& path : {key, open, linked}) {
    auto read = system.readFile(path);
    ASSERT_TRUE(read.ok()) << path;
    ASSERT_TRUE(read.value->facts) << path;
    EXPECT_EQ(read.value->facts->mode, system.modeOf(path)) << path;
    EXPECT_EQ(read.value->facts->links, system.hardLinks(path)) << path;
  }
}

// The folders git for Windows looks in for a repository: from the file's
// own, or for a folder not made yet the nearest one that exists, up to the
// root of the drive.
TEST(WindowsFiles, FoldersUpToTheDrivesRoot) {
  Scratch scratch;
  RealSystem system;
  std::string folder = scratch.path("profile");
  fs::create_directories(fs::path(wide(folder)));
  for (const auto& path : {joinPath({folder, "config.toml"}),
                           joinPath({folder, ".codex", "later", "vorl-gateway.key"})}) {
    auto folders = system.foldersUpToMount(path);
    ASSERT_FALSE(folders.empty()) << path;
    EXPECT_EQ(fs::path(wide(folders.front())), fs::canonical(fs::path(wide(folder)))) << path;
    EXPECT_EQ(folders.back(), dirName(folders.back())) << path;
    EXPECT_EQ(folders.back().size(), 3u) << folders.back();  // "C:\"
    for (size_t i = 1; i < folders.size(); ++i)
      EXPECT_EQ(folders[i], dirName(folders[i - 1])) << path;
  }
}
