#include "shell_rc.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <tuple>

#include "fake_system.hpp"
#include "real_system.hpp"
#include "test_support.hpp"
#include "text.hpp"

using namespace installer;
using namespace testing_support;

namespace {

const std::string kURL = "https://gw.example.test/v1";

// The first element of command is the program and the rest are its arguments. They end in -c, so a
// script appended last is what the shell runs.
struct Shell {
  std::string name;
  std::vector<std::string> command;  // followed by the script
};

// The extra flags keep bash and zsh from reading the account's own startup files first, which
// could set the two variables before the file under test does.
const Shell kShells[] = {
    {"dash", {"/bin/dash", "-c"}},
    {"bash", {"/bin/bash", "--norc", "--noprofile", "-c"}},
    {"zsh", {"/usr/bin/zsh", "-f", "-c"}},
};

// Sources the file in a real shell and prints what it then sees.
RunResult sourceIn(const Shell& shell, const std::string& file, const std::string& after) {
  // The program is passed apart from its arguments, hence the begin() + 1. The script's second
  // half runs only when sourcing succeeded, so a file whose last command fails prints nothing. The
  // path goes between single quotes and must hold none itself. Neither gateway variable is in the
  // environment listed here.
  RunOptions options;
  options.args = std::vector<std::string>(shell.command.begin() + 1, shell.command.end());
  options.args.push_back(". '" + file + "' && " + after);
  options.env = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  return run(shell.command[0], options);
}

// The form ${X-unset}, without a colon, prints "unset" only for a variable that is not set; one
// exported as empty prints as empty. There is no newline at the end, so the output can be compared
// with the key byte for byte.
const char* const kShowBoth =
    "printf '%s\\n--\\n%s' \"${OPENAI_BASE_URL-unset}\" \"${OPENAI_API_KEY-unset}\"";

class ShellRC : public ::testing::Test {
protected:
  // Must stay declared before rc, whose initializer asks it for a path.
  Scratch scratch;
  std::string rc = scratch.path(".bashrc");
  RealSystem system;
  void SetUp() override { ::umask(022); }

  // Takes the edit by value because it is moved into the plan. A failed ASSERT here returns from
  // this helper alone: the calling test goes on, and its later checks then run on a file that was
  // not changed.
  void apply(Result<FileEdit> edit) {
    ASSERT_TRUE(edit.ok()) << edit.error->message;
    std::vector<FileEdit> edits;
    edits.push_back(std::move(edit.value));
    ASSERT_FALSE(applyPlan(system, edits));
  }
  void install(const std::string& url, const std::string& key) {
    apply(writeExports(system, rc, url, key));
  }
  void uninstall() { apply(stripExports(system, rc)); }
};

}  // namespace

// The keys carry what a shell would expand, split or run if the quoting let it out. Were ";exit
// 3;#" to escape, for one, the shell would end with status 3 and print no values.
TEST_F(ShellRC, RealShellsSeeExactlyTheValuesWritten) {
  const std::string keys[] = {
      "sk_vorl_plain",          "sk_vorl_it's",
      "sk_vorl_''''",           "sk_vorl_$HOME${PATH}$(false)",
      "sk_vorl_back\\slash\\n", "sk_vorl_\"double\"",
      "sk_vorl_`false`",        "sk_vorl_caf\u00e9_\u65e5\u672c_\U0001F600",
      "sk_vorl_;exit 3;#",      "sk_vorl_*?[a]~",
  };
  for (const auto& key : keys) {
    // Starts each key from an empty file, so that the values seen cannot come from the block of
    // the key before.
    writeText(rc, "");
    install(kURL, key);
    for (const auto& shell : kShells) {
      auto r = sourceIn(shell, rc, kShowBoth);
      EXPECT_EQ(r.status, 0) << shell.name << " " << key << r.err;
      EXPECT_EQ(r.out, kURL + "\n--\n" + key) << shell.name;
    }
    // The installer's own reader has to undo the quoting without a shell and reach the same key.
    EXPECT_EQ(readFromRC(system, rc).key, key);
  }
}

TEST_F(ShellRC, ReinstallKeepsOneBlockAndUninstallGivesTheUsersLinesBack) {
  const std::string mine =
      "export BEFORE=1\nexport OPENAI_API_KEY=mine\n  export OPENAI_BASE_URL=x\n"
      "export OPENAI_BASE_URL_OLD=keep\nAFTER=2\n";
  writeText(rc, mine, 0640);
  install(kURL, "sk_vorl_one");
  install("https://two.example.test/v1", "sk_vorl_two");
  // In .bashrc the block comes first, where every bash reads it.
  EXPECT_EQ(readText(rc),
            "# vorlhub Codex gateway\n"
            "export OPENAI_BASE_URL='https://two.example.test/v1'\n"
            "export OPENAI_API_KEY='sk_vorl_two'\n\n"
            "export BEFORE=1\n: # vorlhub Codex gateway disabled: export OPENAI_API_KEY=mine\n"
            "  : # vorlhub Codex gateway disabled: export OPENAI_BASE_URL=x\n"
            "export OPENAI_BASE_URL_OLD=keep\nAFTER=2\n");
  for (const auto& shell : kShells) {
    auto r = sourceIn(shell, rc, kShowBoth);
    EXPECT_EQ(r.out, "https://two.example.test/v1\n--\nsk_vorl_two") << shell.name;
  }

  // The file as it was, the user's own exports in force again.
  uninstall();
  EXPECT_EQ(readText(rc), mine);
  EXPECT_EQ(fileMode(rc), 0640u);
  for (const auto& shell : kShells) {
    auto r =
        sourceIn(shell, rc, std::string(kShowBoth) + "; printf ' %s %s' \"$BEFORE\" \"$AFTER\"");
    EXPECT_EQ(r.status, 0) << shell.name << r.err;
    EXPECT_EQ(r.out, "x\n--\nmine 1 2") << shell.name;
  }
}

TEST_F(ShellRC, AnyNumberOfInstallsThenAnUninstallGiveTheFileBack) {
  const std::string block =
      "# vorlhub Codex gateway\nexport OPENAI_BASE_URL='" + kURL + "'\nexport OPENAI_API_KEY='k'\n";
  struct Case {
    std::string file;  // .bashrc takes the block first, the others at the end
    std::optional<std::string> before;
    std::string installed;
  } cases[] = {
      {".bashrc", std::nullopt, block},
      {".bashrc", "", block},
      {".bashrc", "a\n", block + "\na\n"},
      {".bashrc", "a", block + "\na"},
      {".bashrc", "\n\na\n\n", block + "\n\n\na\n\n"},
      {".profile", std::nullopt, "\n" + block},
      {".profile", "", "\n" + block},
      {".profile", "a\n", "a\n\n" + block},
      {".profile", "a", "a\n" + block},
      {".profile", "a\n\n", "a\n\n\n" + block},
      {".profile", "# vorlhub Codex gateway!\n", "# vorlhub Codex gateway!\n\n" + block},
      {".zshrc", "export OPENAI_API_KEY=mine\n",
       ": # vorlhub Codex gateway disabled: export OPENAI_API_KEY=mine\n\n" + block},
  };
  for (const auto& c : cases) {
    std::string path = scratch.path(c.file);
    ::unlink(path.c_str());
    if (c.before) writeText(path, *c.before);
    std::string name = c.file + " " + (c.before ? "'" + *c.before + "'" : "(none)");
    for (int round = 0; round < 6; ++round) {
      apply(writeExports(system, path, kURL, round == 5 ? "k" : "k" + std::to_string(round)));
      if (HasFailure()) return;
    }
    EXPECT_EQ(readText(path), c.installed) << name;
    apply(stripExports(system, path));
    // A file the install made stays, empty: it is the user's as much as ours.
    EXPECT_EQ(readText(path), c.before.value_or("")) << name;
    EXPECT_TRUE(exists(path)) << name;
  }
}

namespace {

// Whether the shell reads the file without a syntax error.
bool parsesIn(const Shell& shell, const std::string& file) {
  // With -n the shell parses the file and runs none of it. The arguments in shell.command are left
  // out, since they end in -c and would make the path a script.
  RunOptions options;
  options.args = {"-n", file};
  options.env = {{"PATH", "/usr/bin:/bin"}};
  return run(shell.command[0], options).status == 0;
}

}  // namespace

TEST_F(ShellRC, AnExportWhoseReturnWouldBreakTheFileStaysDisabledAndIsNamed) {
  const std::string off = ": # vorlhub Codex gateway disabled: ";
  std::string file = scratch.path(".profile");
  writeText(file, off + "export OPENAI_API_KEY=sk_vorl_mine\nif true; then\n  " + off +
                      "export OPENAI_BASE_URL='open\nfi\n\n# vorlhub Codex gateway\n"
                      "export OPENAI_BASE_URL='u'\nexport OPENAI_API_KEY='k'\n");
  auto edit = stripExports(system, file);
  ASSERT_TRUE(edit.ok()) << edit.error->message;
  EXPECT_EQ(edit.value.notes,
            std::vector<std::string>{
                file + ": line 3 left disabled: giving it back would break the file"});
  std::vector<FileEdit> edits;
  edits.push_back(std::move(edit.value));
  ASSERT_FALSE(applyPlan(system, edits));
  EXPECT_EQ(readText(file), "export OPENAI_API_KEY=sk_vorl_mine\nif true; then\n  " + off +
                                "export OPENAI_BASE_URL='open\nfi\n");
  EXPECT_TRUE(parsesIn(kShells[0], file));
}

namespace {

// The shell that reads a startup file, by its name.
const Shell& shellOf(const std::string& file) {
  if (file == ".zshrc" || file == ".zshenv") return kShells[2];
  if (file == ".profile") return kShells[0];
  return kShells[1];
}

}  // namespace

TEST_F(ShellRC, FilesOfEveryShapeComeBackAfterInstallsAndAnUninstall) {
  const std::string off = ": # vorlhub Codex gateway disabled: ";
  const std::string block =
      "# vorlhub Codex gateway\nexport OPENAI_BASE_URL='u'\nexport OPENAI_API_KEY='sk_vorl_old'\n";
  struct Case {
    std::string name, file, text;
    int installs = 2;
    std::string key = "sk_vorl_x";
    std::optional<std::string> uninstalled = std::nullopt;  // else the text itself
    std::vector<size_t> leftDisabled = {};
    // The user's text as the install leaves it, before the block: where it
    // differs from the text itself.
    std::optional<std::string> installed = std::nullopt;
  } cases[] = {
      // A text whose last line continues: the marker must not join it.
      {"a lone backslash, no final line end", ".bash_profile", "\\", 2, "sk_vorl_x", "\\\n"},
      {"a command continued, no final line end", ".profile", "true \\", 2, "sk_vorl_x",
       "true \\\n"},
      {"a command continued, then a line end", ".profile", "true \\\n"},
      {"a backslash escaped, no final line end", ".profile", "true \\\\"},
      {"a backslash in a comment, no final line end", ".zshrc", "# a\\"},
      // What the install before this one left right after such a line.
      {"an old block after a continued line", ".profile", "true \\\n" + block, 0, "", "true \\"},
      // But a here-document named on such a line takes the lines after it.
      {"a here-document named on a continued line", ".profile",
       "cat >/dev/null <<EOF \\\n" + block + "EOF\n", 0},
      // Lines of the user's after the block must not join the command.
      {"a block between a continued line and more lines", ".profile",
       "true \\\n\n" + block + "true\n", 0, "", "true \\\n\ntrue\n"},
      // A disabled line is a comment: giving it back must not hide the
      // lines after it from the uninstall.
      {"a quote the next line closes", ".zshrc",
       "export OPENAI_API_KEY='\nexport OPENAI_API_KEY='''\n"},
      {"a quote no line closes, a key with a quote",
       ".zshrc",
       "export OPENAI_API_KEY='",
       2,
       "sk_vorl_a'",
       off + "export OPENAI_API_KEY='",
       {1}},
      {"a disabled line that cannot come back, nothing else",
       ".zshrc",
       off + "export OPENAI_API_KEY='\n",
       0,
       "",
       std::nullopt,
       {1}},
      // Commands start inside a command substitution, in both forms.
      {"exports in substitutions over lines",
       ".profile",
       "X=$(\nexport OPENAI_API_KEY=foo\n)\nY=`\nexport OPENAI_API_KEY=bar\n`\n",
       2,
       "sk_vorl_x",
       std::nullopt,
       {},
       "X=$(\n" + off + "export OPENAI_API_KEY=foo\n)\nY=`\n" + off +
           "export OPENAI_API_KEY=bar\n`\n"},
      {"a substitution inside a string",
       ".profile",
       "X=\"$(\nexport OPENAI_API_KEY=foo\n)\"\n",
       2,
       "sk_vorl_x",
       std::nullopt,
       {},
       "X=\"$(\n" + off + "export OPENAI_API_KEY=foo\n)\"\n"},
      {"a block moved by hand into backquotes", ".profile", "Y=`\n" + block + "`\n", 0, "",
       "Y=`\n`\n"},
  };
  for (const auto& c : cases) {
    std::string path = scratch.path(c.file);
    writeText(path, c.text);
    for (int round = 0; round < c.installs; ++round) {
      auto installed = writeExports(system, path, kURL, c.key);
      ASSERT_TRUE(installed.ok()) << c.name << ": " << installed.error->message;
      apply(std::move(installed));
      if (c.installed)
        EXPECT_EQ(readText(path).substr(0, c.installed->size()), *c.installed) << c.name;
      auto r = sourceIn(shellOf(c.file), path, kShowBoth);
      EXPECT_EQ(r.out, kURL + "\n--\n" + c.key) << c.name << r.err << "\n" << readText(path);
    }
    auto edit = stripExports(system, path);
    ASSERT_TRUE(edit.ok()) << c.name << ": " << edit.error->message;
    std::vector<std::string> notes;
    for (size_t line : c.leftDisabled)
      notes.push_back(path + ": line " + std::to_string(line) +
                      " left disabled: giving it back would break the file");
    EXPECT_EQ(edit.value.notes, notes) << c.name;
    apply(std::move(edit));
    EXPECT_EQ(readText(path), c.uninstalled.value_or(c.text)) << c.name;
    ::unlink(path.c_str());
  }
}

// Stripping a missing file is a success that creates nothing. A file made by install holds a key,
// so only its owner may read it.
TEST_F(ShellRC, NewFileIs0600AndAMissingFileStaysMissing) {
  uninstall();
  EXPECT_FALSE(exists(rc));
  install(kURL, "k");
  EXPECT_EQ(fileMode(rc), 0600u);
}

TEST_F(ShellRC, ADirectoryOrAFIFOInPlaceOfTheFileGivesAnError) {
  ::mkdir(rc.c_str(), 0755);
  EXPECT_EQ(stripExports(system, rc).error->message, "open " + rc + ": is a directory");
  EXPECT_EQ(writeExports(system, rc, kURL, "k").error->message, "open " + rc + ": is a directory");
  EXPECT_FALSE(readFromRC(system, rc).found);
  ::rmdir(rc.c_str());
  ASSERT_EQ(::mkfifo(rc.c_str(), 0644), 0);
  EXPECT_EQ(stripExports(system, rc).error->message, "open " + rc + ": not a regular file");
  EXPECT_EQ(writeExports(system, rc, kURL, "k").error->message,
            "open " + rc + ": not a regular file");
  EXPECT_FALSE(readFromRC(system, rc).found);
}

TEST(ExportsFrom, ReadsTheLastLineOfEachKind) {
  // The last line of a variable wins even when it is empty: after 'a', an empty OPENAI_BASE_URL
  // gives no URL and found stays false. Blanks and a carriage return after the value are dropped,
  // while a space right after the equals sign belongs to it. A lone quote has no partner and is
  // kept as the value.
  struct Case {
    std::string text, url, key;
    bool found;
  } cases[] = {
      {"", "", "", false},
      {"export OPENAI_API_KEY='k'\n", "", "k", true},
      {"export OPENAI_BASE_URL=plain\n", "plain", "", true},
      {"export OPENAI_BASE_URL='a'\nexport OPENAI_BASE_URL='b'\n", "b", "", true},
      {"export OPENAI_BASE_URL='a'\nexport OPENAI_BASE_URL=\n", "", "", false},
      {"  export OPENAI_API_KEY='it'\\''s'  \r\n", "", "it's", true},
      {"export OPENAI_API_KEY=' x'\n", "", " x", true},
      {"export OPENAI_API_KEY= x\n", "", " x", true},
      {"export OPENAI_API_KEY='\n", "", "'", true},
      {"export OPENAI_API_KEYS='no'\n", "", "", false},
  };
  for (const auto& c : cases) {
    auto values = exportsFrom(c.text);
    EXPECT_EQ(values.baseURL, c.url) << c.text;
    EXPECT_EQ(values.key, c.key) << c.text;
    EXPECT_EQ(values.found, c.found) << c.text;
  }
}

TEST_F(ShellRC, UserExportsAreDisabledInPlaceAndTheFileStillParses) {
  const std::string userKey = "export OPENAI_API_KEY=sk_vorl_mine";
  const std::string off = ": # vorlhub Codex gateway disabled: ";
  struct Case {
    std::string name, text, want;
    // After an uninstall: the text itself, but where it held lines of ours.
    std::optional<std::string> uninstalled = std::nullopt;
  } cases[] = {
      {"inside if", "if true; then\n  " + userKey + "\nfi\n",
       "if true; then\n  " + off + userKey + "\nfi\n"},
      {"inside a loop", "for i in 1; do\n\t" + userKey + "\ndone\n",
       "for i in 1; do\n\t" + off + userKey + "\ndone\n"},
      {"inside a function", "f() {\n  " + userKey + "\n}\nf\n",
       "f() {\n  " + off + userKey + "\n}\nf\n"},
      {"indented with CRLF", "   " + userKey + "\r\n", "   " + off + userKey + "\r\n"},
      {"after another command", "true; " + userKey + "\n", "true; " + userKey + "\n"},
      // Data, not a command: kept byte for byte.
      {"inside a here-document", "cat >/dev/null <<EOF\n" + userKey + "\nEOF\n",
       "cat >/dev/null <<EOF\n" + userKey + "\nEOF\n"},
      // Left disabled by an earlier uninstall: given back now.
      {"already disabled", off + userKey + "\n", off + userKey + "\n", userKey + "\n"},
      {"our block moved by hand, then a user line",
       "# vorlhub Codex gateway\nexport OPENAI_BASE_URL='u'\nexport OPENAI_API_KEY='k'\n" +
           userKey + "\n",
       off + userKey + "\n", userKey + "\n"},
  };
  for (const auto& c : cases) {
    StrippedExports stripped = stripExportLines(c.text);
    EXPECT_EQ(stripped.text.str(), c.want) << c.name;
    // A file that takes the block at its end: the block comes after every
    // line of the user's.
    std::string file = scratch.path(".profile");
    writeText(file, c.text);
    apply(writeExports(system, file, kURL, "sk_vorl_ours"));
    for (const auto& shell : kShells) {
      EXPECT_TRUE(parsesIn(shell, file)) << c.name << " in " << shell.name << "\n"
                                         << readText(file);
      auto r = sourceIn(shell, file, kShowBoth);
      EXPECT_EQ(r.out, kURL + "\n--\nsk_vorl_ours") << c.name << " in " << shell.name;
    }
    // The uninstall gives the file back as it was.
    apply(stripExports(system, file));
    EXPECT_EQ(readText(file), c.uninstalled.value_or(c.text)) << c.name;
    for (const auto& shell : kShells) EXPECT_TRUE(parsesIn(shell, file)) << c.name << shell.name;
  }
}

TEST(StripExportLines, ReadsTheTextAsTheEditWritesItOut) {
  const std::string off = ": # vorlhub Codex gateway disabled: ";
  struct Case {
    std::string name, text, want;
  } cases[] = {
      // Disabled, the first line is a comment: the quote it opened no longer
      // holds the second, which is a command of its own then.
      {"a quote opened by a line disabled", "export OPENAI_API_KEY='a\nexport OPENAI_BASE_URL=b'\n",
       off + "export OPENAI_API_KEY='a\n" + off + "export OPENAI_BASE_URL=b'\n"},
      // Deleted, our block's line opens nothing.
      {"a quote opened by a line of our block",
       "# vorlhub Codex gateway\nexport OPENAI_BASE_URL='u\necho x\nexport OPENAI_API_KEY=mine\n",
       "echo x\n" + off + "export OPENAI_API_KEY=mine\n"},
      // What no line closes holds every line after it: data.
      {"a quote no line closes", "echo 'open\nexport OPENAI_API_KEY=mine\n",
       "echo 'open\nexport OPENAI_API_KEY=mine\n"},
  };
  for (const auto& c : cases) {
    std::string once = stripExportLines(c.text).text.str();
    EXPECT_EQ(once, c.want) << c.name;
    EXPECT_EQ(stripExportLines(once).text.str(), once) << c.name << ": a second strip";
  }
}

TEST_F(ShellRC, HereDocumentsAndStringsKeepWhatLooksLikeOurLines) {
  const std::string block =
      "# vorlhub Codex gateway\nexport OPENAI_BASE_URL='https://doc.example/v1'\n"
      "export OPENAI_API_KEY='sk_vorl_in_the_doc'\n";
  const std::string userKey = "export OPENAI_API_KEY=sk_vorl_mine";
  const std::string off = ": # vorlhub Codex gateway disabled: ";
  struct Case {
    std::string name, text;
    // The text after install, before our block: the text itself when empty.
    std::string disabled = {};
    bool dash = true;  // dash knows it
  } cases[] = {
      {"a here-document", "cat >/dev/null <<EOF\n" + block + "EOF\n"},
      {"its word quoted, tabs stripped", "\tcat >/dev/null <<-'END'\n\t" + block + "\tEND\n"},
      {"its word in double quotes", "cat >/dev/null << \"EOF\"\n" + block + "EOF\n"},
      {"two on one line",
       "cat <<A >/dev/null; cat <<B >/dev/null\n" + block + "A\n" + userKey + "\nB\n"},
      {"inside a command substitution", "x=$(cat <<EOF\n" + block + "EOF\n)\n"},
      {"a string in single quotes", "note='\n" + block + "'\n"},
      {"a string in double quotes", "note=\"\n" + block + "\"\n"},
      {"a line continued", "echo \\\n" + userKey + " >/dev/null\n"},
      // Where a command does start, the user's export is disabled.
      {"after a here-document ends", "cat >/dev/null <<EOF\nx\nEOF\n" + userKey + "\n",
       "cat >/dev/null <<EOF\nx\nEOF\n" + off + userKey + "\n"},
      {"after a shift, no here-document", "echo $((1<<2)) >/dev/null\n" + userKey + "\n",
       "echo $((1<<2)) >/dev/null\n" + off + userKey + "\n"},
      {"after a here-string", "cat <<<word >/dev/null\n" + userKey + "\n",
       "cat <<<word >/dev/null\n" + off + userKey + "\n", false},
      {"after a comment with a quote", "# it's\n" + userKey + "\n",
       "# it's\n" + off + userKey + "\n"},
  };
  // A file that takes the block at its end: what comes before it is the
  // user's text as the install leaves it.
  std::string file = scratch.path(".profile");
  for (const auto& c : cases) {
    std::string want = c.disabled.empty() ? c.text : c.disabled;
    writeText(file, c.text);
    apply(writeExports(system, file, kURL, "sk_vorl_ours"));
    std::string installed = readText(file);
    EXPECT_EQ(installed.substr(0, want.size()), want) << c.name;
    for (const auto& shell : kShells) {
      if (shell.name == "dash" && !c.dash) continue;
      auto r = sourceIn(shell, file, kShowBoth);
      EXPECT_EQ(r.out, kURL + "\n--\nsk_vorl_ours") << c.name << " in " << shell.name << r.err;
    }
    // A second install keeps them too, and an uninstall gives the file back.
    apply(writeExports(system, file, kURL, "sk_vorl_again"));
    EXPECT_EQ(readText(file).substr(0, want.size()), want) << c.name;
    apply(stripExports(system, file));
    EXPECT_EQ(readText(file), c.text) << c.name;
  }
}

TEST_F(ShellRC, AnEditThatWouldBreakTheFileIsRefused) {
  struct Case {
    std::string name, file, text, message;
  } cases[] = {
      {"a quoted value over two lines", ".bashrc",
       "export A=1\nexport OPENAI_API_KEY='sk_vorl_a\nb'\n",
       "line 2: disabling this line would break the file; change it by hand and run again"},
      {"the same for zsh", ".zshrc", "export OPENAI_BASE_URL=\"https://a\n/v1\"\n",
       "line 1: disabling this line would break the file; change it by hand and run again"},
      {"the same for sh", ".profile", "x=1\nexport OPENAI_API_KEY='a\nb'\n",
       "line 2: disabling this line would break the file; change it by hand and run again"},
      // Syntax that sh refuses: only the shell that reads the file can say
      // that the file parsed before.
      {"bash's login file", ".bash_profile", "arr=(one two)\nexport OPENAI_API_KEY='a\nb'\n",
       "line 2: disabling this line would break the file; change it by hand and run again"},
      {"zsh's file for every shell", ".zshenv",
       "for x (a b) print $x\nexport OPENAI_BASE_URL=\"https://a\n/v1\"\n",
       "line 2: disabling this line would break the file; change it by hand and run again"},
      // The shell would read the comment as the rest of a command.
      {"a value over two lines, the quotes paired again after it", ".profile",
       "export OPENAI_API_KEY='sk_vorl_a\nb'\n# it's a comment\n",
       "line 1: disabling this line would break the file; change it by hand and run again"},
      // The file fails the shell's check already: nothing but our own reading
      // can say that the marker in the user's string would be taken for ours.
      {"a value over two lines in a file that does not parse", ".profile",
       "export OPENAI_API_KEY='sk_vorl_a\nb'\nnote='\n# vorlhub Codex gateway\n'\nnote='\n",
       "line 1: disabling this line would break the file; change it by hand and run again"},
      // As the install would write it out, the disabled line a comment, the
      // second line would open a quote that no line closes.
      {"a value over two lines, then a quote no line closes", ".profile",
       "export OPENAI_API_KEY='sk_vorl_a\nb'\necho \"\n",
       "line 1: disabling this line would break the file; change it by hand and run again"},
      {"our block moved by hand into an if", ".bashrc",
       "if true; then\n# vorlhub Codex gateway\nexport OPENAI_BASE_URL='u'\n"
       "export OPENAI_API_KEY='k'\nfi\n",
       // The if's body is empty only once its last line goes.
       "line 4: removing this line would break the file; change it by hand and run again"},
  };
  for (const auto& c : cases) {
    std::string path = scratch.path(c.file);
    writeText(path, c.text);
    auto edit = writeExports(system, path, kURL, "sk_vorl_k");
    ASSERT_FALSE(edit.ok()) << c.name;
    EXPECT_EQ(edit.error->message, path + ": " + c.message) << c.name;
    // The uninstall disables nothing: only taking our block out can break
    // a file.
    auto stripped = stripExports(system, path);
    if (c.message.find("removing") != std::string::npos) {
      ASSERT_FALSE(stripped.ok()) << c.name;
      EXPECT_EQ(stripped.error->message, path + ": " + c.message) << c.name;
    } else {
      ASSERT_TRUE(stripped.ok()) << c.name;
      EXPECT_EQ(stripped.value.action, FileEdit::Action::keep) << c.name;
    }
    EXPECT_EQ(readText(path), c.text);
  }
}

TEST_F(ShellRC, ABlockThatWouldBeAStringsTextIsRefused) {
  const std::string block =
      "\n# vorlhub Codex gateway\nexport OPENAI_BASE_URL='u'\nexport "
      "OPENAI_API_KEY='sk_vorl_old'\n";
  struct Case {
    std::string name, file, text;
    size_t line;  // that opens what the text ends in; 0: the install goes ahead
  } cases[] = {
      {"a here-document no line closes (sh -n passes)", ".profile", "cat <<EOF\nhello\n", 1},
      {"one named on the last line", ".zshrc", "x=1\ncat <<-'END'", 2},
      {"one named on a line a backslash continues", ".profile", "x=1\ncat <<EOF \\", 2},
      {"an earlier install's block in it", ".bash_profile", "x=1\ncat <<EOF\nhello\n" + block, 2},
      {"a string in double quotes", ".zshenv", "x=1\necho \"\nhello\n", 2},
      {"a string in single quotes inside $(…)", ".bash_login", "x=$(echo '\nhello\n", 1},
      // The block goes first there, where the shell runs it.
      {".bashrc", ".bashrc", "cat >/dev/null <<EOF\nhello\n", 0},
      {"a here-document closed on the last line", ".profile", "cat >/dev/null <<EOF\nx\nEOF", 0},
      {"quotes that pair up", ".profile", ": \"it's\" 'a \"b\"'\n: ${HOME} $((1<<2))\n", 0},
      {"a user's export no line closes, disabled", ".zshrc", "export OPENAI_API_KEY='\n", 0},
  };
  for (const auto& c : cases) {
    std::string path = scratch.path(c.file);
    writeText(path, c.text);
    auto edit = writeExports(system, path, kURL, "sk_vorl_k");
    if (c.line == 0) {
      apply(std::move(edit));
      auto r = sourceIn(shellOf(c.file), path, "true; printf '%s' \"$OPENAI_API_KEY\"");
      EXPECT_EQ(r.out, "sk_vorl_k") << c.name << r.err;
    } else if (edit.ok()) {
      ADD_FAILURE() << c.name << ": installed";
    } else {
      EXPECT_EQ(edit.error->message,
                path + ": line " + std::to_string(c.line) +
                    ": the file ends inside a here-document or quoted string that this line "
                    "opens, where the exports would never run; close it and run again")
          << c.name;
      EXPECT_TRUE(edit.error->refused) << c.name;
      EXPECT_EQ(readText(path), c.text) << c.name;
    }
    ::unlink(path.c_str());
  }
}

TEST(StartupFileCheck, WithoutTheShellNothingIsChecked) {
  FakeSystem system;
  // Only the shell could say whether the file still parses.
  system.file("/h/.zshrc", "if true; then\n  export OPENAI_API_KEY='a'\nfi\n");
  auto edit = writeExports(system, "/h/.zshrc", kURL, "k");
  EXPECT_TRUE(edit.ok());
  EXPECT_EQ(system.calls("check"), std::vector<std::string>{"check zsh"});
  // A line of the user's is never read the other way round, with or without
  // the shell: disabled, the first line no longer opens the quote that the
  // second closes, and the second would open one that the third closes.
  system.file("/h/.zshrc", "export OPENAI_API_KEY='a\nb'\n'\n");
  edit = writeExports(system, "/h/.zshrc", kURL, "k");
  ASSERT_FALSE(edit.ok());
  EXPECT_EQ(edit.error->message.rfind("/h/.zshrc: line 1: disabling", 0), 0u);
  // Nor is the block a string's text.
  system.file("/h/.zshrc", "x=1\ncat <<EOF\n");
  edit = writeExports(system, "/h/.zshrc", kURL, "k");
  ASSERT_FALSE(edit.ok());
  EXPECT_EQ(edit.error->message.rfind("/h/.zshrc: line 2: the file ends inside", 0), 0u);
}

// Refusal needs both answers: the new text fails and the old one passed. A file that was broken
// before is still edited, since the edit is not what broke it.
TEST(StartupFileCheck, OneShellForAGoodEditTheOldTextOnlyWhenTheNewFails) {
  const std::string old = "x=1\nexport OPENAI_API_KEY='mine'\n";
  struct Case {
    std::string name;
    bool newPasses, oldPasses;
    size_t shells;
    bool refused;
  } cases[] = {
      {"a good edit", true, true, 1, false},
      {"a file that did not parse before", false, false, 2, false},
      {"an edit that breaks a file that parsed", false, true, 2, true},
  };
  for (const auto& c : cases) {
    FakeSystem system;
    system.file("/h/.bashrc", old);
    std::vector<std::string> inputs;
    system.programs = [&](const std::string& program, const std::vector<std::string>& args,
                          std::string_view input) -> std::optional<int> {
      EXPECT_EQ(program, "bash");
      EXPECT_EQ(args, (std::vector<std::string>{"-n", "/dev/stdin"}));
      inputs.emplace_back(input);
      // The input tells which text is being checked; exit status 2 stands for a syntax error.
      return (input == old ? c.oldPasses : c.newPasses) ? 0 : 2;
    };
    auto edit = writeExports(system, "/h/.bashrc", kURL, "sk_vorl_k");
    EXPECT_EQ(inputs.size(), c.shells) << c.name;
    ASSERT_FALSE(inputs.empty());
    // What is checked is the user's text after stripping, without the new block at its end.
    EXPECT_EQ(inputs[0], "x=1\n: # vorlhub Codex gateway disabled: export OPENAI_API_KEY='mine'\n")
        << c.name << ": the new text goes first";
    EXPECT_EQ(!edit.ok(), c.refused) << c.name;
  }
}

TEST(StartupFileCheck, EachFileIsCheckedByTheShellThatReadsIt) {
  const std::vector<std::string> zsh = {"zsh", "-n", "-f", "/dev/stdin"};
  const std::vector<std::string> bash = {"bash", "-n", "/dev/stdin"};
  const std::vector<std::string> sh = {"sh", "-n", "/dev/stdin"};
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {".zshrc", zsh},         {".zshenv", zsh},      {".bashrc", bash},
      {".bash_profile", bash}, {".bash_login", bash}, {".profile", sh},
  };
  for (const auto& [name, want] : cases) {
    FakeSystem system;
    system.file("/h/" + name, "x=1\nexport OPENAI_API_KEY='mine'\n");
    std::vector<std::string> ran;
    system.programs = [&](const std::string& program, const std::vector<std::string>& args,
                          std::string_view) -> std::optional<int> {
      ran = {program};
      ran.insert(ran.end(), args.begin(), args.end());
      return 0;
    };
    ASSERT_TRUE(writeExports(system, "/h/" + name, kURL, "sk_vorl_k").ok()) << name;
    EXPECT_EQ(ran, want) << name;
  }
}

TEST_F(ShellRC, TheShellReadsTheTextFromAFile) {
  // A stand-in for bash that says what its standard input is, then checks.
  std::string bin = scratch.path("bin");
  // The script logs here and then starts /bin/bash by its full path. Looked up through PATH, it
  // would find itself again.
  std::string log = scratch.path("stdin-kinds");
  writeText(bin + "/bash",
            "#!/bin/sh\nif [ -f /dev/stdin ]; then echo file; else echo other; fi >>'" + log +
                "'\nexec /bin/bash \"$@\"\n",
            0755);
  const char* path = std::getenv("PATH");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string savedPath = path != nullptr ? path : "";
  ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  writeText(rc, "export OPENAI_API_KEY='mine'\n");
  auto edit = writeExports(system, rc, kURL, "sk_vorl_k");
  ::setenv("PATH", savedPath.c_str(), 1);
  // Asserted only after PATH is restored, as a failure returns at once and would leave the changed
  // PATH to later tests.
  ASSERT_TRUE(edit.ok()) << edit.error->message;
  // A single line also shows that one shell was enough for the edit.
  EXPECT_EQ(readText(log), "file\n");
}

TEST(StartupFileCheck, NoShellWhenOnlyOurValuesChangeOrNothingOfTheUsersIsLeft) {
  const std::string block =
      "\n# vorlhub Codex gateway\nexport OPENAI_BASE_URL='https://gw.example.test/v1'\n"
      "export OPENAI_API_KEY='sk_vorl_old'\n";
  const std::string first =
      "# vorlhub Codex gateway\nexport OPENAI_BASE_URL='https://gw.example.test/v1'\n"
      "export OPENAI_API_KEY='sk_vorl_old'\n";
  struct Case {
    std::string name, text, key;
    bool uninstall;
    size_t shells;
    std::string file = "/h/.profile";
  } cases[] = {
      {"a reinstall with a new key", "alias ll='ls -l'\n" + block, "sk_vorl_new", false, 0},
      // A .bashrc's block comes first: the user's text after it is the same.
      {"a .bashrc's block first", first + "\nalias ll='ls -l'\n", "sk_vorl_new", false, 0,
       "/h/.bashrc"},
      {"a .bashrc's block first, with a here-document after it", first + "\ncat <<EOF\nx\nEOF\n",
       "sk_vorl_new", false, 0, "/h/.bashrc"},
      {"a .bashrc's block at the end, moved to the start", "alias ll='ls -l'\n" + block,
       "sk_vorl_new", false, 1, "/h/.bashrc"},
      {"a file of ours alone", block, "sk_vorl_new", false, 0},
      {"uninstall of a file of ours alone", "\n\n" + block, "", true, 0},
      {"uninstall of the user's file", "alias ll='ls -l'\n" + block, "", true, 1},
      {"a key that is not plain", "alias ll='ls -l'\n" + block, "sk_vorl_it's", false, 1},
      {"a here-document in the user's text", "cat <<EOF\nx\nEOF\n" + block, "sk_vorl_new", false,
       1},
      {"the block is not at the end", "a=1\n" + block + "b=2\n", "sk_vorl_new", false, 1},
      {"a user's export to disable", "export OPENAI_API_KEY=mine\n" + block, "sk_vorl_new", false,
       1},
      {"a second block of ours", block + "a=1\n" + block, "sk_vorl_new", false, 1},
  };
  for (const auto& c : cases) {
    FakeSystem system;
    system.file(c.file, c.text);
    size_t shells = 0;
    system.programs = [&](const std::string&, const std::vector<std::string>&,
                          std::string_view) -> std::optional<int> {
      ++shells;
      return 0;
    };
    auto edit =
        c.uninstall ? stripExports(system, c.file) : writeExports(system, c.file, kURL, c.key);
    ASSERT_TRUE(edit.ok()) << c.name;
    EXPECT_EQ(shells, c.shells) << c.name;
  }
}

TEST_F(ShellRC, ASwapOfOurValuesKeepsEveryFileParsingThatParsed) {
  // Endings of the user's text that leave a shell's lexer in some state
  // other than between commands; where the old text parsed, so must the new.
  const std::string endings[] = {
      "true &&", "true |",      "true \\",  "echo 'open",    "echo \"open",
      "f() {",   "case x in",   "x=$(",     "if true; then", "arr=(",
      "{ echo",  "# a comment", "echo $((", "x=`",           "echo ${x",
  };
  for (const auto& ending : endings) {
    writeText(rc, "alias ll='ls -l'\n" + ending + "\n");
    install(kURL, "sk_vorl_first");
    std::vector<bool> parsed;
    // Taken after the first install, because the block itself can complete or spoil the ending.
    // After "true &&" the export becomes the missing command and the file parses. After "echo
    // 'open" the block's four quotes make five in all, so the last string stays open.
    for (const auto& shell : kShells) parsed.push_back(parsesIn(shell, rc));
    // Both values differ in length and content from the first ones but remain plain, the kind of
    // swap that can go without a shell check.
    install("https://other.example.test/team/v1", "sk_vorl_second_key");
    for (size_t i = 0; i < std::size(kShells); ++i) {
      // A shell that rejected the file before the swap is held to nothing afterwards.
      if (parsed[i])
        EXPECT_TRUE(parsesIn(kShells[i], rc)) << kShells[i].name << " after \"" << ending << "\"";
    }
  }
}

namespace {

const char* const kOff = ": # vorlhub Codex gateway disabled: ";
const char* const kUninstalled =
    "Uninstalled. Fully quit Codex so it drops the old configuration.\n";

// Startup files made of shell fragments, each line with the form in which
// an uninstall gives it back: quotes and here-documents over several lines
// (data, whatever they hold), command substitutions and bodies (code),
// lines a backslash continues, markers and exports of ours and the user's.
// Every construct is closed, but for a user's value over two lines, which
// the install refuses to disable, and what may only end the file: a user's
// export whose quote no line closes, a here-document or a string that no
// line closes (where the block would be their text, the install is
// refused).
class StartupFileMaker {
public:
  explicit StartupFileMaker(uint32_t seed) : random_(seed) {}

  struct Line {
    std::string text;
    std::string back;  // as the uninstall gives it back
  };
  struct File {
    std::vector<Line> lines;
    bool finalLineEnd = true;
    bool continues = false;       // its last line ends with a continuing backslash
    bool valueOverLines = false;  // a user's value over two lines
    std::string oldBlock;         // an earlier install's block, appended
  };

  size_t below(size_t n) { return random_() % n; }
  bool oneIn(size_t n) { return below(n) == 0; }
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[below(from.size())];
  }

  File file() {
    File f;
    bool& broken = f.valueOverLines;
    for (size_t n = below(7); n > 0; --n) fragment(f.lines, broken);
    bool unclosed = true;
    size_t ending = below(8);
    switch (ending) {
    case 0:
      f.lines.push_back(same("export OPENAI_API_KEY='"));
      break;
    case 1:
      f.lines.push_back(same(pick<std::string>({": \\", "\\", "true \\"})));
      f.continues = true;
      unclosed = false;
      break;
    case 2: {
      auto [open, lead] = pick<std::pair<std::string, std::string>>(
          {{"cat >/dev/null <<EOF", ""}, {"cat >/dev/null <<-'END'", "\t"}});
      f.lines.push_back(same(open));
      for (size_t n = below(3); n > 0; --n) f.lines.push_back(same(lead + data("").text));
      break;
    }
    case 3: {
      bool single = oneIn(2);
      f.lines.push_back(same(single ? "note='" : "note=\""));
      for (size_t n = below(3); n > 0; --n) f.lines.push_back(data(single ? "'" : "\"\\$`"));
      break;
    }
    default:
      unclosed = false;
      break;
    }
    f.finalLineEnd = !oneIn(3);
    // An earlier install's block, never after what no line closes: that
    // block has always been a here-document's or a string's text.
    if (!unclosed && oneIn(4))
      f.oldBlock =
          "\n# vorlhub Codex gateway\nexport OPENAI_BASE_URL='https://old.example.test/v1'\n"
          "export OPENAI_API_KEY='sk_vorl_ours_old'\n";
    return f;
  }

private:
  static Line same(const std::string& text) { return {text, text}; }

  // A line where a command starts.
  Line code(bool inBackquotes = false) {
    const std::vector<std::string> plain = {"alias ll='ls -l'",
                                            "PATH=\"$HOME/bin:$PATH\"",
                                            "true",
                                            "# it's a comment",
                                            "",
                                            "export OPENAI_BASE_URL_OLD=keep",
                                            "# vorlhub Codex gateway!",
                                            "true \\\\",
                                            "# a comment ends with a backslash \\"};
    const std::vector<std::string> exports = {
        "export OPENAI_API_KEY=sk_vorl_mine",
        "export OPENAI_BASE_URL='https://mine.example.test/v1'",
        "export OPENAI_API_KEY=\"sk_vorl_mine\"",
        "export OPENAI_API_KEY=", "export OPENAI_BASE_URL=https://mine.example.test/v1\r"};
    std::string lead = pick<std::string>({"", "", "  ", "\t"});
    switch (below(5)) {
    case 0: {
      const std::string& line = pick(plain);
      // In backquotes a backslash is the substitution's before it is the
      // command's.
      if (inBackquotes && line.find('\\') != std::string::npos) return same("true");
      return same(line);
    }
    case 1: {
      std::string rest = oneIn(6) ? "export OPENAI_API_KEY='" : pick(exports);
      return {lead + kOff + rest, lead + rest};
    }
    default:
      return same(lead + pick(exports));
    }
  }

  // A line of a here-document or of a quoted string: `forbidden` are the
  // characters that would end it or mean something there.
  Line data(std::string_view forbidden) {
    const std::vector<std::string> lines = {
        "# vorlhub Codex gateway",
        "export OPENAI_BASE_URL='https://doc.example.test/v1'",
        "export OPENAI_API_KEY='sk_vorl_doc'",
        "export OPENAI_API_KEY=sk_vorl_doc",
        ": # vorlhub Codex gateway disabled: export OPENAI_API_KEY=sk_vorl_doc",
        "",
        "some words",
        "  export OPENAI_BASE_URL=\"https://doc.example.test/v1\""};
    for (;;) {
      const std::string& line = pick(lines);
      if (line.find_first_of(forbidden) == std::string::npos) return same(line);
    }
  }

  // Lines of code, at least one of them a command (a body may not be empty).
  void body(std::vector<Line>& out, bool inBackquotes = false) {
    bool command = false;
    for (size_t n = 1 + below(3); n > 0; --n) {
      Line line = code(inBackquotes);
      std::string_view t = trim(line.text);
      command |= !t.empty() && t[0] != '#';
      out.push_back(std::move(line));
    }
    if (!command) out.push_back(same("  true"));
  }

  void fragment(std::vector<Line>& out, bool& broken) {
    switch (below(12)) {
    case 0:
      out.push_back(same("if true; then"));
      body(out);
      out.push_back(same("fi"));
      break;
    case 1:
      out.push_back(same("f() {"));
      body(out);
      out.push_back(same("}"));
      break;
    case 2: {
      bool quoted = oneIn(2);
      out.push_back(same(quoted ? "x=\"$(" : "x=$("));
      body(out);
      out.push_back(same(quoted ? ")\"" : ")"));
      break;
    }
    case 3:
      out.push_back(same("y=`"));
      body(out, true);
      out.push_back(same("`"));
      break;
    case 4: {
      auto [open, word, close] = pick<std::tuple<std::string, std::string, std::string>>(
          {{"cat >/dev/null <<EOF", "", "EOF"},
           {"cat >/dev/null <<'EOF'", "", "EOF"},
           {"cat >/dev/null <<-END", "\t", "\tEND"},
           {"x=$(cat <<EOF", "", "EOF\n)"}});
      out.push_back(same(open));
      for (size_t n = below(4); n > 0; --n) {
        Line line = data("\\$`");
        out.push_back(same(word + line.text));
      }
      size_t split = close.find('\n');
      out.push_back(same(close.substr(0, split)));
      if (split != std::string::npos) out.push_back(same(close.substr(split + 1)));
      break;
    }
    case 5:
      out.push_back(same("note='"));
      for (size_t n = below(4); n > 0; --n) out.push_back(data("'"));
      out.push_back(same("'"));
      break;
    case 6:
      out.push_back(same("note=\""));
      for (size_t n = below(4); n > 0; --n) out.push_back(data("\"\\$`"));
      out.push_back(same("\""));
      break;
    case 7:
      // The line after a continued one is not where a command starts.
      out.push_back(same(": \\"));
      out.push_back(same(pick<std::string>(
          {"export OPENAI_API_KEY=sk_vorl_mine", "true",
           ": # vorlhub Codex gateway disabled: export OPENAI_API_KEY=sk_vorl_mine"})));
      break;
    case 8:
      // Valid: the second line closes the quote the first one opens.
      out.push_back(same("export OPENAI_API_KEY='"));
      out.push_back(same("export OPENAI_API_KEY='''"));
      break;
    case 9:
      if (!broken && oneIn(3)) {
        out.push_back(same("export OPENAI_API_KEY='sk_vorl_a"));
        out.push_back(same("b'"));
        broken = true;
        break;
      }
      [[fallthrough]];
    default:
      out.push_back(code());
      break;
    }
  }

  std::mt19937 random_;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  LineReader reader(text);
  for (std::string_view line; reader.next(line);) lines.emplace_back(line);
  return lines;
}

// The lines of `path` that the run's output says it left disabled.
std::set<size_t> namedLeftDisabled(const std::string& out, const std::string& path) {
  const std::string head = path + ": line ";
  const std::string tail = " left disabled: giving it back would break the file";
  std::set<size_t> named;
  for (const auto& line : linesOf(out)) {
    if (startsWith(line, head) && endsWith(line, tail))
      named.insert(std::stoul(line.substr(head.size(), line.size() - head.size() - tail.size())));
  }
  return named;
}

// What is wrong with the file an uninstall left, against the text expected:
// each line as expected, or disabled still and named; nothing when right.
std::string misjudged(const std::string& expected, const std::string& got,
                      const std::set<size_t>& named) {
  auto want = linesOf(expected);
  auto have = linesOf(got);
  if (want.size() != have.size())
    return std::to_string(have.size()) + " lines where " + std::to_string(want.size()) +
           " were expected";
  for (size_t i = 0; i < want.size(); ++i) {
    bool same = have[i] == want[i];
    bool isNamed = named.count(i + 1) != 0;
    size_t lead = std::min(want[i].find_first_not_of(" \t"), want[i].size());
    bool disabled = have[i] == want[i].substr(0, lead) + kOff + want[i].substr(lead);
    if (same && isNamed)
      return "line " + std::to_string(i + 1) + " is named left disabled, and came back";
    if (!same && !(disabled && isNamed))
      return "line " + std::to_string(i + 1) + " is " + doubleQuoted(have[i]) + ", not " +
             doubleQuoted(want[i]);
  }
  return "";
}

std::string joined(const std::vector<StartupFileMaker::Line>& lines, bool back, bool lineEnd) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i)
    text += (i > 0 ? "\n" : "") + (back ? lines[i].back : lines[i].text);
  if (lineEnd && !lines.empty()) text += "\n";
  return text;
}

// Every file under `dir` that holds `text`.
std::vector<std::string> filesHolding(const std::string& dir, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && readText(entry.path()).find(text) != std::string::npos)
      found.push_back(entry.path());
  }
  return found;
}

struct Planted {
  std::string path;
  StartupFileMaker::File file;
  std::string text;
  bool parses = false;
  bool written = false;  // by an install that succeeded
};

// One home: its files planted, some installs, an uninstall; what went
// wrong, said with all it takes to see the case again.
std::string startupFilesCase(uint32_t seed) {
  Scratch scratch;
  std::string home = scratch.path("home");
  ::mkdir(home.c_str(), 0755);
  StartupFileMaker maker(seed);
  std::string shell = maker.pick<std::string>({"/bin/bash", "/usr/bin/zsh", "/bin/dash"});
  std::ostringstream story;
  story << "seed " << seed << " (STARTUP_FILES_SEED=" << seed
        << " STARTUP_FILES_CASES=1 replays it), SHELL=" << shell << "\n";
  std::vector<Planted> planted;
  for (std::string name : {".bashrc", ".bash_profile", ".profile", ".zshrc", ".zshenv"}) {
    if (maker.oneIn(2)) continue;
    Planted p;
    p.path = home + "/" + name;
    p.file = maker.file();
    p.text = joined(p.file.lines, false, p.file.finalLineEnd) + p.file.oldBlock;
    writeText(p.path, p.text);
    p.parses = parsesIn(shellOf(name), p.path);
    story << name << ": " << doubleQuoted(p.text) << (p.parses ? "" : " (does not parse)") << "\n";
    planted.push_back(std::move(p));
  }
  Env env = installerEnv(home);
  env["SHELL"] = shell;
  auto said = [&](const char* what, const RunResult& r) {
    story << what << ": status " << r.status << "\n" << r.out << r.err;
  };

  const std::string ours = "sk_vorl_ours";
  size_t installs = maker.below(4);
  for (size_t round = 0; round < installs; ++round) {
    std::string key =
        ours + maker.pick<std::string>({"", "_it's", "_a\\", "_$HOME"}) + std::to_string(round);
    RunOptions options;
    options.args = {"-silent", "-api-key", key, "-gateway", kURL};
    options.env = env;
    std::string before = snapshot(home);
    auto r = runInstaller(options);
    said(("install " + key).c_str(), r);
    if (r.status != 0) {
      // Only a refusal, and a refusal writes nothing.
      if (r.status != 1 ||
          (r.err.find("would break the file; change it by hand") == std::string::npos &&
           r.err.find("where the exports would never run; close it and run again") ==
               std::string::npos))
        return story.str() + "the install failed";
      if (snapshot(home) != before) return story.str() + "the refused install wrote";
      continue;
    }
    for (auto& p : planted) {
      if (r.out.find("Wrote gateway exports to " + p.path + "\n") == std::string::npos) continue;
      p.written = true;
      // The block is where the shell runs it.
      std::string name = p.path.substr(p.path.rfind('/') + 1);
      // Whatever the file's last command returns (a backslash at its very
      // end is a command of its own).
      auto sourced = sourceIn(shellOf(name), p.path, "true; printf '%s' \"$OPENAI_API_KEY\"");
      if (p.parses && sourced.out != key)
        return story.str() + name + " sets " + doubleQuoted(sourced.out) + " after the install:\n" +
               doubleQuoted(readText(p.path));
    }
  }

  RunOptions options;
  options.args = {"-silent", "-uninstall"};
  options.env = env;
  auto r = runInstaller(options);
  said("uninstall", r);
  if (r.status != 0 || !endsWith(r.out, kUninstalled)) return story.str() + "the uninstall failed";
  for (const auto& p : planted) {
    std::string want = joined(p.file.lines, true, p.file.finalLineEnd);
    // Such a text gets a line end after its backslash once an install has
    // appended to it (.bashrc takes the block before its first line).
    if (p.file.continues && !p.file.finalLineEnd && p.written && !endsWith(p.path, "/.bashrc"))
      want += "\n";
    std::string got = readText(p.path);
    std::string wrong = misjudged(want, got, namedLeftDisabled(r.out, p.path));
    if (!wrong.empty())
      return story.str() + p.path + ": " + wrong + "\nexpected " + doubleQuoted(want) + "\ngot " +
             doubleQuoted(got);
  }
  for (std::string name : {".bashrc", ".bash_profile", ".profile", ".zshrc", ".zshenv"}) {
    std::string path = home + "/" + name;
    bool mine = std::any_of(planted.begin(), planted.end(),
                            [&](const Planted& p) { return p.path == path; });
    // What the install made stays, empty.
    if (!mine && exists(path) && !readText(path).empty())
      return story.str() + name + ", made by the install, holds " + doubleQuoted(readText(path));
  }
  for (const auto& path : filesHolding(home, ours))
    return story.str() + path + " still holds the key: " + doubleQuoted(readText(path));
  return "";
}

// Seeds from the environment, to see a failed case again.
uint32_t fromEnvironment(const char* name, uint32_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? static_cast<uint32_t>(std::stoul(value)) : fallback;
}

}  // namespace

TEST(RandomStartupFiles, AnyInstallsThenAnUninstallGiveEachFileBackAndLeaveNoKey) {
  uint32_t first = fromEnvironment("STARTUP_FILES_SEED", 4600);
  uint32_t cases = fromEnvironment("STARTUP_FILES_CASES", 60);
  for (uint32_t seed = first; seed < first + cases; ++seed) {
    std::string wrong = startupFilesCase(seed);
    if (!wrong.empty()) {
      ADD_FAILURE() << wrong;
      break;
    }
  }
}
