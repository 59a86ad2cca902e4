// The terminal prompts through a real pseudo-terminal, and through pipes.
#include "echo.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

#include "constants.hpp"
#include "test_support.hpp"

using namespace testing_support;

namespace {

// forkpty with POSIX calls alone: the child gets the terminal as its
// controlling terminal and its three standard streams. The master's
// descriptor goes to *master; -1 when no terminal could be had.
pid_t forkWithTerminal(int* master) {
  int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0) return -1;
  const char* name = ::grantpt(fd) == 0 && ::unlockpt(fd) == 0 ? ::ptsname(fd) : nullptr;
  if (name == nullptr) {
    ::close(fd);
    return -1;
  }
  std::string slaveName = name;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fd);
    if (::setsid() < 0) ::_exit(126);
    int slave = ::open(slaveName.c_str(), O_RDWR);
    if (slave < 0) ::_exit(126);
#ifdef TIOCSCTTY
    (void)::ioctl(slave, TIOCSCTTY, 0);
#endif
    for (int stream = 0; stream <= 2; ++stream) ::dup2(slave, stream);
    if (slave > 2) ::close(slave);
    return 0;
  }
  if (pid < 0) {
    ::close(fd);
    return -1;
  }
  *master = fd;
  return pid;
}

const std::string kKey = "sk_vorl_typed_secret";
const std::string kKeyPrompt = "Tenant key (sk_vorl_* with messages scope): ";

// The installer with a pseudo-terminal as its controlling terminal and its
// three standard streams.
class Terminal {
public:
  // `output`: a file for standard output in place of the terminal.
  Terminal(const std::vector<std::string>& args, const Env& env, bool ignoreInterrupt = false,
           const std::string& output = "") {
    std::vector<std::string> argStrings{kInstaller};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    pid_ = forkWithTerminal(&master_);
    if (pid_ == 0) {
      std::vector<char*> argv;
      std::vector<char*> envp;
      for (auto& a : argStrings) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : envStrings) envp.push_back(e.data());
      envp.push_back(nullptr);
      if (ignoreInterrupt) (void)::signal(SIGINT, SIG_IGN);
      if (!output.empty()) {
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(126);
      }
      ::execve(kInstaller, argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
  }

  // Reads until the screen holds `needle`; false when the program ended or
  // went quiet first.
  bool waitFor(const std::string& needle) {
    while (screen.find(needle) == std::string::npos) {
      pollfd fd{master_, POLLIN, 0};
      if (::poll(&fd, 1, 20000) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      screen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  bool echoOn() const {
    termios t{};
    ::tcgetattr(master_, &t);
    return (t.c_lflag & ECHO) != 0;
  }

  // The prompt is written before the echo goes off; typing in between would
  // be shown, so wait until it is off.
  bool waitForEchoOff() const {
    for (int i = 0; i < 20000 && echoOn(); ++i) ::usleep(1000);
    return !echoOn();
  }

  void type(const std::string& keys) const { (void)::write(master_, keys.data(), keys.size()); }

  int wait() {
    waitFor("\x01never");  // drain what is left
    ::waitpid(pid_, &status_, 0);
    return status_;
  }

  std::string screen;

private:
  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
};

class Prompts : public ::testing::Test {
protected:
  Scratch scratch;
  std::string home = scratch.path("home");
  Env env = installerEnv(home);
  void SetUp() override {
    ::mkdir(home.c_str(), 0755);
    env["VORL_INSTALLER_CLI"] = "1";
  }
};

}  // namespace

TEST_F(Prompts, HiddenKeyOnARealTerminal) {
  Terminal term({}, env);
  ASSERT_TRUE(
      term.waitFor("OpenAI base URL [" + std::string(installer::kDefaultGatewayURL) + "]: "))
      << term.screen;
  EXPECT_EQ(term.screen.rfind("vorlhub \u2014 Codex gateway installer (Preview)\r\n"
                              "Points Codex at the vorl privacy gateway, not api.openai.com.\r\n"
                              "\r\n",
                              0),
            0u)
      << term.screen;
  term.type("https://gw.example.test\r");
  ASSERT_TRUE(term.waitFor(kKeyPrompt)) << term.screen;
  ASSERT_TRUE(term.waitForEchoOff());
  size_t mark = term.screen.size();
  term.type(kKey + "\r");
  ASSERT_TRUE(term.waitFor("Installed (Preview).")) << term.screen;
  int status = term.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(term.screen.find(kKey), std::string::npos) << term.screen;
  EXPECT_EQ(term.screen.substr(mark, 27), "\r\nWrote openai_base_url to ") << term.screen;
  EXPECT_TRUE(term.echoOn());
  EXPECT_NE(readText(home + "/.bashrc").find(kKey), std::string::npos);
}

TEST_F(Prompts, InterruptDuringTheHiddenPromptRestoresEcho) {
  Terminal term({"-gateway", "https://gw.example.test"}, env);
  ASSERT_TRUE(term.waitFor("[https://gw.example.test]: "));
  term.type("\r");
  ASSERT_TRUE(term.waitFor(kKeyPrompt));
  ASSERT_TRUE(term.waitForEchoOff());
  term.type("sk_vorl_half");
  term.type("\x03");  // Ctrl-C
  int status = term.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_TRUE(term.echoOn());
  EXPECT_FALSE(exists(home + "/.bashrc"));
}

TEST_F(Prompts, AKeyFromATerminalOnStandardInputIsNeverShown) {
  Terminal term({"-silent", "-api-key", "-", "-gateway", "https://gw.example.test"}, env);
  ASSERT_TRUE(term.waitForEchoOff());
  term.type(kKey + "\r");
  ASSERT_TRUE(term.waitFor("Installed (Preview).")) << term.screen;
  int status = term.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(term.screen.find(kKey), std::string::npos) << term.screen;
  EXPECT_EQ(term.screen.find("Tenant key"), std::string::npos) << term.screen;
  EXPECT_TRUE(term.echoOn());
  EXPECT_NE(readText(home + "/.bashrc").find(kKey), std::string::npos);

  // Interrupted half-way: the echo comes back, nothing is written.
  Scratch other;
  Env otherEnv = installerEnv(other.dir());
  Terminal interrupted({"-silent", "-api-key", "-"}, otherEnv);
  ASSERT_TRUE(interrupted.waitForEchoOff());
  interrupted.type("sk_vorl_half");
  interrupted.type("\x03");
  status = interrupted.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_TRUE(interrupted.echoOn());
  EXPECT_EQ(interrupted.screen.find("sk_vorl_half"), std::string::npos) << interrupted.screen;
  EXPECT_FALSE(exists(other.path(".bashrc")));
}

TEST_F(Prompts, AKeyExpectedFromATerminalLeavesTheJSONReportAlone) {
  std::string out = scratch.path("report.json");
  Terminal term({"-silent", "-verify", "-json", "-api-key", "-"}, env, false, out);
  ASSERT_TRUE(term.waitForEchoOff());
  term.type(kKey + "\r");
  int status = term.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  std::string report = readText(out);
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report.front(), '{') << report;
  EXPECT_EQ(report.find('\n'), report.size() - 1) << report;
  EXPECT_EQ(term.screen.find(kKey), std::string::npos) << term.screen;
  EXPECT_TRUE(term.echoOn());
}

TEST_F(Prompts, AnInterruptInheritedAsIgnoredStaysIgnored) {
  Terminal term({"-gateway", "https://gw.example.test"}, env, true);
  ASSERT_TRUE(term.waitFor("[https://gw.example.test]: "));
  term.type("\r");
  ASSERT_TRUE(term.waitFor(kKeyPrompt));
  ASSERT_TRUE(term.waitForEchoOff());
  term.type("\x03");
  term.type(kKey + "\r");
  ASSERT_TRUE(term.waitFor("Installed (Preview).")) << term.screen;
  int status = term.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(term.echoOn());
}

TEST_F(Prompts, InputAtItsEndGivesTheDefaultAndAnEmptyKey) {
  RunOptions o;
  o.env = env;
  auto r = runInstaller(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "vorlhub \u2014 Codex gateway installer (Preview)\n"
            "Points Codex at the vorl privacy gateway, not api.openai.com.\n\n"
            "OpenAI base URL [" +
                std::string(installer::kDefaultGatewayURL) + "]: " + kKeyPrompt);
  EXPECT_EQ(r.err, "error: -api-key is required (or run without -silent to be prompted)\n");
}

TEST_F(Prompts, PipedAnswersReachTheirOwnPrompts) {
  struct Case {
    std::vector<std::string> args;
    std::string input, url, key;
  } cases[] = {
      {{}, "https://gw.example.test\n" + kKey + "\n", "https://gw.example.test/v1", kKey},
      {{},
       "  https://gw.example.test/v1/ \r\n  " + kKey + " \r\n",
       "https://gw.example.test/v1",
       kKey},
      {{}, "\n" + kKey, std::string(installer::kDefaultGatewayURL), kKey},
      {{"-gateway=", "-api-key", kKey}, "http://localhost:9\n", "http://localhost:9/v1", kKey},
      // No length limit: far past any read buffer.
      {{},
       "https://gw.example.test/" + std::string(20000, 'p') + "/v1\n" + kKey + "\n",
       "https://gw.example.test/" + std::string(20000, 'p') + "/v1",
       kKey},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.args = c.args;
    o.env = env;
    o.stdinData = c.input;
    auto r = runInstaller(o);
    EXPECT_EQ(r.status, 0) << r.err;
    // From a pipe nothing is hidden and no extra line feed is written.
    if (c.args.empty())
      EXPECT_NE(r.out.find(kKeyPrompt + "Wrote openai_base_url"), std::string::npos);
    EXPECT_NE(r.out.find("openai_base_url=" + c.url + "\n"), std::string::npos) << r.out;
    EXPECT_NE(readText(home + "/.bashrc").find("export OPENAI_API_KEY='" + c.key + "'"),
              std::string::npos);
  }
}

TEST_F(Prompts, APipedKeyWithANulByteIsRefused) {
  RunOptions o;
  o.env = env;
  o.stdinData = std::string("https://gw.example.test\nsk_vorl_a\0b\n", 36);
  std::string before = snapshot(home);
  auto r = runInstaller(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: key must not contain control characters\n");
  EXPECT_EQ(snapshot(home), before);
}

TEST_F(Prompts, EmptyDefaultShowsNoBrackets) {
  RunOptions o;
  o.args = {"-gateway", " ", "-api-key", kKey};
  o.env = env;
  auto r = runInstaller(o);
  EXPECT_NE(r.out.find("\nOpenAI base URL: Wrote"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0);
}

TEST(SetStdinEcho, RefusesWhatIsNoTerminal) {
  // The test runner's standard input is not a terminal under ctest; make sure.
  int saved = ::dup(0);
  int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, 0);
  auto err = installer::setStdinEcho(false);
  ::dup2(saved, 0);
  ::close(null);
  ::close(saved);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "silent input unavailable");
}
