/*
 * Answers the installer's system calls from maps of files, variables and registry values, so a
 * test can run an install without touching the machine. The file and registry writes log
 * themselves first and look for an injected failure next, so a failed attempt is in the log too.
 * The writes that fill a file also record the state halfway, for tests that look at what an
 * interrupted run leaves. One counter, next_, supplies inodes, versions and random bytes, which
 * makes them the same on every run of the same steps.
 */
#include "fake_system.hpp"

#include <cerrno>

#include "paths.hpp"
#include "text.hpp"

using namespace installer;

namespace testing_support {

namespace {

// Keeps a reference to the system's log, so the lock has to be destroyed before the FakeSystem
// that gave it out. The destructor logs the release, and with copying deleted each lock logs it
// once.
class FakeLock : public Lock {
public:
  FakeLock(std::vector<std::string>& log, std::string dir) : log_(log), dir_(std::move(dir)) {}
  ~FakeLock() override { log_.push_back("unlock " + dir_); }
  FakeLock(const FakeLock&) = delete;
  FakeLock& operator=(const FakeLock&) = delete;

private:
  std::vector<std::string>& log_;
  std::string dir_;
};

}  // namespace

// The owner is whoever user is at this moment, so files made after becomeUser belong to the new
// user.
FakeSystem::Entry FakeSystem::made(FileMode mode) {
  Entry entry{FileKind::regular, "", mode, user};
  entry.inode = ++next_;
  return entry;
}

// A new version under the same inode means the same file with other contents. The path must exist
// already, because operator[] would otherwise add an entry for it.
void FakeSystem::changed(const std::string& path) { entries[path].version = ++next_; }

void FakeSystem::file(const std::string& path, std::string data, FileMode mode) {
  Entry entry{FileKind::regular, std::move(data), mode, user};
  entry.inode = ++next_;
  entries[path] = entry;
}

void FakeSystem::folder(const std::string& path) {
  // Climbs until it meets an entry that exists, adding each missing parent: /a/b in an empty
  // system adds /a/b, /a and /. The root is its own dirName, and without the check on that the
  // loop would depend on has() alone to end.
  for (std::string dir = path; !has(dir); dir = dirName(dir)) {
    entries[dir] = Entry{FileKind::directory, "", 0755, user};
    if (dirName(dir) == dir) break;
  }
}

// A missing file reads as "(missing)" and an empty one as "", so a comparison tells them apart.
std::string FakeSystem::data(const std::string& path) const {
  auto it = entries.find(path);
  return it == entries.end() ? "(missing)" : it->second.data;
}

// Matches the start of the log line, so a short prefix takes in more: "remove" finds removed files
// and removed registry values alike.
std::vector<std::string> FakeSystem::calls(std::string_view prefix) const {
  std::vector<std::string> found;
  for (const auto& entry : log)
    if (entry.rfind(prefix, 0) == 0) found.push_back(entry);
  return found;
}

// The entry is not used up: the same path fails on every call until the test takes it out of the
// map. The registry calls pass the key as the path, so one entry fails every value under that key.
MaybeError FakeSystem::injected(const std::map<std::string, int>& failures, const char* op,
                                const std::string& path) const {
  auto it = failures.find(path);
  if (it == failures.end()) return std::nullopt;
  return systemError(op, path, it->second);
}

std::optional<std::string> FakeSystem::getEnv(std::string_view name) const {
  auto it = env.find(std::string(name));
  if (it == env.end()) return std::nullopt;
  return it->second;
}

void FakeSystem::setEnv(std::string_view name, std::string_view value) {
  env[std::string(name)] = std::string(value);
  log.push_back("setenv " + std::string(name));
}

void FakeSystem::unsetEnv(std::string_view name) {
  env.erase(std::string(name));
  log.push_back("unsetenv " + std::string(name));
}

FileKind FakeSystem::kind(const std::string& path) const {
  auto it = entries.find(path);
  return it == entries.end() ? FileKind::missing : it->second.kind;
}

std::optional<Owner> FakeSystem::ownerOf(const std::string& path) const {
  auto it = entries.find(path);
  if (it == entries.end()) return std::nullopt;
  return it->second.owner;
}

// A state holds the contents of regular files only. Making a folder therefore records the same
// state again, and modes and owners do not show.
void FakeSystem::record() {
  if (!recordStates) return;
  std::map<std::string, std::string> state;
  for (const auto& [path, entry] : entries)
    if (entry.kind == FileKind::regular) state[path] = entry.data;
  states.push_back(std::move(state));
}

// A failure leaves user and root as they were. Success clears root, after which refusedLink
// refuses nothing.
MaybeError FakeSystem::becomeUser(const Owner& who) {
  log.push_back("become " + std::to_string(who.uid) + ":" + std::to_string(who.gid));
  if (failBecome != 0) return Error(errnoText(failBecome), failBecome);
  user = who;
  root = false;
  return std::nullopt;
}

Result<Bytes> FakeSystem::readFile(const std::string& path) {
  // Counted before anything can fail, so reads includes the attempts that end in an error.
  ++reads[path];
  if (auto err = injected(failRead, "open", path)) return {nullptr, err};
  switch (kind(path)) {
  case FileKind::missing:
    return {nullptr, systemError("open", path, ENOENT)};
  case FileKind::directory:
    return {nullptr, systemError("open", path, EISDIR)};
  case FileKind::other:
    // This error carries code 0, so a caller that lets ENOENT pass as "no file yet" still stops
    // here.
    return {nullptr, Error("open " + path + ": not a regular file")};
  case FileKind::regular:
    break;
  }
  auto bytes = std::make_shared<StringBytes>(entries[path].data, stampOf(path));
  bytes->facts = FileFacts{entries[path].mode, hardLinks(path)};
  return {bytes, std::nullopt};
}

// A file replaced by a new one differs in inode, one changed in place differs in version, so even
// a change that keeps the size alters the stamp. setMode leaves it as it is.
std::optional<FileStamp> FakeSystem::stampOf(const std::string& path) const {
  auto it = entries.find(path);
  if (it == entries.end() || it->second.kind != FileKind::regular) return std::nullopt;
  const Entry& entry = it->second;
  return FileStamp{0, static_cast<std::uint64_t>(entry.inode),
                   static_cast<FileOffset>(entry.data.size()),
                   static_cast<long long>(entry.version)};
}

std::optional<Account> FakeSystem::accountOf(UserId uid) const {
  for (const auto& entry : accounts)
    if (entry.id.uid == uid) return entry;
  return std::nullopt;
}

std::optional<Account> FakeSystem::accountNamed(const std::string& name) const {
  for (const auto& entry : accounts)
    if (entry.name == name) return entry;
  return std::nullopt;
}

std::optional<std::string> FakeSystem::nameOfUser(UserId uid) const {
  auto it = userNames.find(uid);
  if (it == userNames.end()) return std::nullopt;
  return it->second;
}

MaybeError FakeSystem::refusedLink(const std::string& path) const {
  if (!root || plantedLinks.count(path) == 0) return std::nullopt;
  return Error(path + ": a link in a folder that others may write; write to another path");
}

// Everything counts as one mount, so the list runs up to the root and leaves out the path itself:
// /a/b/c gives /a/b, /a and /.
std::vector<std::string> FakeSystem::foldersUpToMount(const std::string& path) const {
  std::vector<std::string> folders;
  for (std::string dir = dirName(path);; dir = dirName(dir)) {
    folders.push_back(dir);
    if (dirName(dir) == dir) return folders;
  }
}

MaybeError FakeSystem::rewrite(const std::string& path, const NewText& text,
                               std::optional<std::string_view> old, FileMode mode) {
  log.push_back("rewrite " + path);
  // Runs ahead of the checks below, so a test can change the file between the caller's read and
  // this write, and the checks meet the changed state.
  if (meanwhile) meanwhile(path);
  if (auto err = injected(failWrite, "write", path)) return err;
  if (kind(dirName(path)) != FileKind::directory) return systemError("open", path, ENOENT);
  // Without old text the file must not exist yet; with it, the path must be a regular file. The
  // old text itself is not compared with what is there.
  if (!old) {
    if (has(path)) return systemError("open", path, EEXIST);
    entries[path] = made(mode);
  } else if (kind(path) != FileKind::regular) {
    return systemError("open", path, kind(path) == FileKind::missing ? ENOENT : EISDIR);
  }
  std::string now = text.str();
  std::string& data = entries[path].data;
  // Models an overwrite in place that has got halfway: "abcdef" rewritten as "UVWX" has half = 2,
  // is recorded as "UVcdef", and then as "UVWX".
  size_t half = now.size() / 2;
  data = now.substr(0, half) + (data.size() > half ? data.substr(half) : "");
  record();
  data = now;
  changed(path);
  record();
  return std::nullopt;
}

// Returns the size before the append, which is what truncate needs to undo it. The mode applies
// only when the file is created here; an existing one keeps its own.
Result<FileOffset> FakeSystem::append(const std::string& path, std::string_view data,
                                      FileMode mode) {
  log.push_back("append " + path);
  if (meanwhile) meanwhile(path);
  if (auto err = injected(failWrite, "write", path)) return {0, err};
  if (kind(path) == FileKind::directory) return {0, systemError("open", path, EISDIR)};
  if (!has(path)) entries[path] = made(mode);
  auto size = static_cast<FileOffset>(entries[path].data.size());
  entries[path].data += data.substr(0, data.size() / 2);
  record();
  entries[path].data += data.substr(data.size() / 2);
  changed(path);
  record();
  return {size, std::nullopt};
}

// Given the size that append returned, it brings the old contents back. The version still moves
// forward, so the stamp differs from the one taken before the append.
MaybeError FakeSystem::truncate(const std::string& path, FileOffset size) {
  log.push_back("truncate " + path);
  entries[path].data.resize(static_cast<size_t>(size));
  changed(path);
  record();
  return std::nullopt;
}

MaybeError FakeSystem::writeNew(const std::string& path, const NewText& text, const Bytes& /*old*/,
                                FileMode mode, const std::optional<std::string>& like,
                                std::optional<FileMode> exactMode) {
  log.push_back("write-new " + path);
  if (meanwhile) meanwhile(path);
  if (auto err = injected(failWrite, "write", path)) return err;
  if (kind(dirName(path)) != FileKind::directory) return systemError("open", path, ENOENT);
  if (has(path)) return systemError("open", path, EEXIST);
  // Checked before the entry is stored, so a refused mode leaves no file behind.
  if (exactMode) {
    if (auto err = injected(failMode, "chmod", path)) return err;
  }
  Entry entry = made(mode);
  // The later setting wins: with mode 0600, a like file of 0644 and exactMode 0640, the new file
  // gets 0640 and the like file's owner.
  if (like && has(*like)) {
    entry.mode = entries[*like].mode;
    entry.owner = entries[*like].owner;
  }
  if (exactMode) entry.mode = *exactMode;
  // Stored empty and recorded before the text goes in, so the states show a new file that exists
  // without its contents.
  entries[path] = entry;
  record();
  entries[path].data = text.str();
  record();
  return std::nullopt;
}

MaybeError FakeSystem::link(const std::string& from, const std::string& to) {
  log.push_back("link " + to);
  if (auto err = injected(failWrite, "link", to)) return err;
  if (!has(from)) return systemError("link", to, ENOENT);
  if (has(to)) return systemError("link", to, EEXIST);
  // The second name gets a copy with the same inode and version. The two are separate entries from
  // then on: a later write through one does not reach the other.
  entries[to] = entries[from];
  record();
  return std::nullopt;
}

MaybeError FakeSystem::rename(const std::string& from, const std::string& to) {
  log.push_back("rename " + to);
  // Failures are looked up under the target name, in the same map that writes, links and mkdir
  // use, so one failWrite entry blocks each way of putting something at that path.
  if (auto err = injected(failWrite, "rename", to)) return err;
  if (!has(from)) return systemError("rename", to, ENOENT);
  entries[to] = entries[from];
  entries.erase(from);
  record();
  return std::nullopt;
}

// Two paths are one file only where sameFiles gives them the same identity; a path not listed
// there stands for itself.
std::string FakeSystem::fileIdentity(const std::string& path) const {
  auto other = sameFiles.find(path);
  return other == sameFiles.end() ? path : other->second;
}

std::optional<FileMode> FakeSystem::modeOf(const std::string& path) const {
  if (auto it = entries.find(path); it != entries.end()) return it->second.mode;
  return std::nullopt;
}

std::vector<std::string> FakeSystem::listDir(const std::string& dir) const {
  std::vector<std::string> names;
  if (kind(dir) != FileKind::directory) return names;
  const std::string prefix = dir + "/";
  // The map is sorted by path, so everything under dir lies in one run that starts at lower_bound.
  // Names with a further slash are deeper down: with /a/b and /a/b/c present, listing /a gives
  // only b.
  for (auto it = entries.lower_bound(prefix); it != entries.end() && startsWith(it->first, prefix);
       ++it) {
    std::string_view name = std::string_view(it->first).substr(prefix.size());
    if (name.find('/') == std::string_view::npos) names.emplace_back(name);
  }
  return names;
}

// The count comes from extraLinks and not from link(): an entry of 2 there gives 3, and a missing
// path gives 0.
unsigned FakeSystem::hardLinks(const std::string& path) const {
  if (!has(path)) return 0;
  auto it = extraLinks.find(path);
  return 1 + (it == extraLinks.end() ? 0 : it->second);
}

MaybeError FakeSystem::makeDir(const std::string& path, FileMode mode) {
  log.push_back("mkdir " + path);
  if (auto err = injected(failWrite, "mkdir", path)) return err;
  if (has(path)) return systemError("mkdir", path, EEXIST);
  entries[path] = Entry{FileKind::directory, "", mode, user};
  entries[path].inode = ++next_;
  record();
  return std::nullopt;
}

MaybeError FakeSystem::setMode(const std::string& path, FileMode mode) {
  log.push_back("chmod " + path);
  if (auto err = injected(failMode, "chmod", path)) return err;
  if (!has(path)) return systemError("chmod", path, ENOENT);
  entries[path].mode = mode;
  return std::nullopt;
}

MaybeError FakeSystem::removeDir(const std::string& path) {
  log.push_back("rmdir " + path);
  entries.erase(path);
  return std::nullopt;
}

MaybeError FakeSystem::removeFile(const std::string& path) {
  log.push_back("remove " + path);
  // Unlike the other injected failures, this one runs out: with times = 2 the first two calls fail
  // and the third removes the file.
  if (auto it = failRemove.find(path); it != failRemove.end() && it->second.times > 0) {
    --it->second.times;
    return systemError("remove", path, it->second.error);
  }
  if (entries.erase(path) == 0) return systemError("remove", path, ENOENT);
  record();
  return std::nullopt;
}

// Granted every time, even for a folder that is already locked; tests see the order of locking and
// unlocking in the log.
Result<std::unique_ptr<Lock>> FakeSystem::lock(const std::string& dir, const std::string& shownAs) {
  (void)shownAs;
  log.push_back("lock " + dir);
  return {std::make_unique<FakeLock>(log, dir), std::nullopt};
}

void FakeSystem::runQuietly(const std::string& program, const std::vector<std::string>& args) {
  std::string call = "run " + program;
  for (const auto& arg : args) call += " " + arg;
  log.push_back(call);
}

std::optional<int> FakeSystem::runWithInput(const std::string& program,
                                            const std::vector<std::string>& args,
                                            std::string_view input) {
  // Only the program's name is logged; the arguments and input reach the test through the programs
  // callback.
  log.push_back("check " + program);
  if (!programs) return std::nullopt;
  return programs(program, args, input);
}

installer::Finished FakeSystem::runReading(const std::string& program,
                                           const std::vector<std::string>& args,
                                           std::optional<std::string_view> input) {
  std::string call = "read " + program;
  for (const auto& arg : args) call += " " + arg;
  log.push_back(call);
  // Having no input is noted in words, so that it can be told from an empty input.
  readingInputs.emplace_back(input.value_or("(null device)"));
  if (!readingPrograms) return {};
  return readingPrograms(program, args, input);
}

installer::Bounded FakeSystem::runBounded(const std::string& program,
                                          const std::vector<std::string>& args, int seconds,
                                          size_t maxOutput) {
  std::string call = "bounded " + program;
  for (const auto& arg : args) call += " " + arg;
  // The limits are only logged, not enforced, and the callback is not given them.
  log.push_back(call + " (" + std::to_string(seconds) + " s, " + std::to_string(maxOutput) +
                " bytes)");
  if (!boundedPrograms) return {};
  return boundedPrograms(program, args);
}

Result<std::optional<RegistryValue>> FakeSystem::registryValue(const std::string& key,
                                                               const std::string& name) const {
  if (auto err = injected(failRegistryRead, "read registry value", key)) return {std::nullopt, err};
  auto it = registry.find({key, name});
  // A value that does not exist is a success holding nothing; only an injected failure is an
  // error.
  if (it == registry.end()) return {std::nullopt, std::nullopt};
  return {it->second, std::nullopt};
}

// Counts the writes that still take effect: set to 2, two calls go through and every later one is
// held back. The counter stays at 0 until the test resets it. A write that then fails by injection
// has used up one as well.
bool FakeSystem::killedBeforeRegistryWrite() {
  if (!registryWritesBeforeKill) return false;
  if (*registryWritesBeforeKill == 0) return true;
  --*registryWritesBeforeKill;
  return false;
}

MaybeError FakeSystem::setRegistryValue(const std::string& key, const std::string& name,
                                        const RegistryValue& value) {
  log.push_back("set registry " + key + " " + name);
  // Reports success although nothing is stored. The calling code runs on, but the registry keeps
  // what a kill at this point would leave; file writes are not held back.
  if (killedBeforeRegistryWrite()) return std::nullopt;
  if (auto err = injected(failRegistryWrite, "write registry value", key)) return err;
  registry[{key, name}] = value;
  return std::nullopt;
}

MaybeError FakeSystem::removeRegistryValue(const std::string& key, const std::string& name) {
  log.push_back("remove registry " + key + " " + name);
  if (killedBeforeRegistryWrite()) return std::nullopt;
  if (auto err = injected(failRegistryWrite, "remove registry value", key)) return err;
  // Removing a value that is not there succeeds, where removeFile would return ENOENT.
  registry.erase({key, name});
  return std::nullopt;
}

// Keys exist here only through their values, so an empty key leaves nothing to erase and the call
// is just logged.
void FakeSystem::removeEmptyRegistryKey(const std::string& key, const std::string& /*keep*/) {
  log.push_back("remove empty registry key " + key);
}

MaybeError FakeSystem::randomBytes(unsigned char* into, size_t size) {
  // Successive bytes of the counter: from next_ = 5, three bytes are 6, 7 and 8, and past 255 the
  // cast wraps to 0. Creating or changing a file in between shifts what comes next.
  for (size_t i = 0; i < size; ++i) into[i] = static_cast<unsigned char>(++next_);
  return std::nullopt;
}

}  // namespace testing_support
