/*
 * Checks how the managed block is put into a config.toml, renewed and taken out again, first on
 * plain strings and then through a FakeSystem that stands for the machine. The string tests run
 * installCodexBlock and stripCodexBlock over tables of inputs and compare the raw text, and for
 * the shapes in kShapes also the values toml++ reads from it. The fixture tests go through
 * writeCodexConfig and clearCodexConfig, which return an edit, so a test that needs the result on
 * file stores it itself. The expected blocks are spelled out by hand, so a change to the block's
 * wording has to be made in these constants too.
 */
#include "config_toml.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "fake_system.hpp"
#include "test_support.hpp"
#include "text.hpp"
#include "toml_check.hpp"

using namespace installer;
using namespace testing_support;

namespace {

const std::string kURL = "https://gw.example.test/team/v1";
// The block shows the first ten bytes of the key. For this one that is sk_vorl_01, the eight bytes
// of sk_vorl_ and two more, which is what kBlock is built with.
const std::string kKey = "sk_vorl_0123456789";
// A marker counts when it has a line to itself: white space around it is allowed, further text
// after it is not, and inside a multi-line string it is part of the user's value.
const std::string kStart = "# >>> vorlhub Codex gateway >>>";
const std::string kEnd = "# <<< vorlhub Codex gateway <<<";
// Goes in front of the whole line, its indentation and line ending untouched, so that taking the
// prefix off gives the line back byte for byte.
const std::string kOff = "# vorlhub Codex gateway disabled: ";

// The URL goes in twice, as the top-level openai_base_url and as the provider's base_url, and a
// new URL has to reach both. The provider is written in dotted keys because a table header here
// would claim the user's top-level keys that follow the block. shownKey is inserted as it is, so
// the caller passes a prefix that is already cut.
std::string blockFor(const std::string& url, const std::string& shownKey) {
  return kStart + "\nopenai_base_url = \"" + url +
         "\"\n"
         "model_provider = \"vorl-gateway\"\n"
         "model_providers.vorl-gateway.name = \"vorl gateway\"\n"
         "model_providers.vorl-gateway.base_url = \"" +
         url +
         "\"\n"
         "model_providers.vorl-gateway.auth.command = \"/bin/sh\"\n"
         "model_providers.vorl-gateway.auth.args = [\"-c\", "
         "\"f=\\\"${CODEX_HOME:-$HOME/.codex}/vorl-gateway.key\\\"; [ -s \\\"$f\\\" ] && "
         "exec cat \\\"$f\\\"; echo \\\"no tenant key in $f: run codex-gateway-installer\\\" "
         ">&2; exit 1\"]\n"
         "model_providers.vorl-gateway.wire_api = \"responses\"\n"
         "# Codex reads the tenant key from vorl-gateway.key beside this file.\n"
         "# key prefix: " +
         shownKey + "\u2026\n" + kEnd + "\n";
}

const std::string kBlock = blockFor(kURL, "sk_vorl_01");

// The block as an older install wrote it: openai_base_url alone.
const std::string kOldBlock = kStart +
                              "\nopenai_base_url = \"https://old.example.test/v1\"\n"
                              "# OPENAI_API_KEY is set in the user environment by the installer.\n"
                              "# key prefix: sk_vorl_ol\u2026\n" +
                              kEnd + "\n";

// The block as the install before the key file wrote it: the key from the
// environment.
const std::string kEnvKeyBlock =
    kStart +
    "\nopenai_base_url = \"https://old.example.test/v1\"\n"
    "model_provider = \"vorl-gateway\"\n"
    "model_providers.vorl-gateway.name = \"vorl gateway\"\n"
    "model_providers.vorl-gateway.base_url = \"https://old.example.test/v1\"\n"
    "model_providers.vorl-gateway.env_key = \"OPENAI_API_KEY\"\n"
    "model_providers.vorl-gateway.wire_api = \"responses\"\n"
    "# OPENAI_API_KEY is set in the user environment by the installer.\n"
    "# key prefix: sk_vorl_ol\u2026\n" +
    kEnd + "\n";

// The block as the install before the message for a missing key wrote it:
// cat alone.
const std::string kCatBlock =
    kStart +
    "\nopenai_base_url = \"https://old.example.test/v1\"\n"
    "model_provider = \"vorl-gateway\"\n"
    "model_providers.vorl-gateway.name = \"vorl gateway\"\n"
    "model_providers.vorl-gateway.base_url = \"https://old.example.test/v1\"\n"
    "model_providers.vorl-gateway.auth.command = \"/bin/sh\"\n"
    "model_providers.vorl-gateway.auth.args = [\"-c\", \"exec cat "
    "\\\"${CODEX_HOME:-$HOME/.codex}/vorl-gateway.key\\\"\"]\n"
    "model_providers.vorl-gateway.wire_api = \"responses\"\n"
    "# Codex reads the tenant key from vorl-gateway.key beside this file.\n"
    "# key prefix: sk_vorl_ol\u2026\n" +
    kEnd + "\n";

// str() joins the pieces into a string of its own. The pieces point into `text`, so a NewText kept
// instead would depend on the argument outliving it.
std::string install(const std::string& text) { return installCodexBlock(text, kURL, kKey).str(); }
std::string strip(const std::string& text) { return stripCodexBlock(text).text.str(); }

// Text goes through safeForParser first, as toml++ must not see certain characters raw. Parsed
// strings can therefore differ from the file in those characters, which does no harm where both
// sides of a comparison are read this way. Text that is no TOML gives nullopt.
std::optional<toml::table> parse(const std::string& text) {
  toml::parse_result parsed = toml::parse(safeForParser(text));
  if (!parsed) return std::nullopt;
  return std::move(parsed).table();
}

// Every value by its dotted path, leaving out what the gateway settings
// own: openai_base_url wherever it stands, the top-level model_provider and
// our provider.
void flatten(const toml::table& table, const std::string& prefix,
             std::map<std::string, std::string>& out) {
  // openai_base_url is skipped at any depth because the name alone is compared, while
  // model_provider is skipped at the top only: a profile's own model_provider has the path
  // profiles.local.model_provider and must survive an install.
  for (const auto& [key, node] : table) {
    std::string name(key.str());
    std::string path = prefix.empty() ? name : prefix + "." + name;
    if (name == "openai_base_url" || path == "model_provider" ||
        path == "model_providers.vorl-gateway")
      continue;
    if (const auto* sub = node.as_table()) {
      // The table itself is recorded as well as its contents, so an empty table that got lost
      // still shows up as a difference.
      out[path] = "(table)";
      flatten(*sub, path, out);
    } else {
      std::ostringstream value;
      // Arrays land here too and are compared by their printed form as one value.
      node.visit([&](const auto& v) { value << v; });
      out[path] = value.str();
    }
  }
}

std::map<std::string, std::string> userValues(const toml::table& doc) {
  std::map<std::string, std::string> values;
  flatten(doc, "", values);
  // This drops just the entry for the table itself. Entries beneath it, such as
  // model_providers.ollama.name, stay in the map and are still compared.
  values.erase("model_providers");  // present after install even when the user had none
  return values;
}

// The lines are copied into strings, so the result may outlive the text it came from.
std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  LineReader reader(text);
  for (std::string_view line; reader.next(line);) lines.emplace_back(line);
  return lines;
}

// Every line of the user's is in the output, in order, as it was or
// disabled; the lines of our own blocks may go.
void expectEveryUserLineKept(const std::string& name, const std::string& input,
                             const std::string& output) {
  // A line that also occurs in one of the four block versions is not looked for, since the text
  // alone cannot tell whose it was. The check is thus blind to a user's line that equals one of
  // ours.
  std::set<std::string> ours;
  for (const auto& block : {kBlock, kOldBlock, kEnvKeyBlock, kCatBlock})
    for (const auto& line : linesOf(block)) ours.insert(line);
  // The byte order mark comes off both texts. Install keeps it at the very start, in front of the
  // block, so in the input it clings to the user's first line and in the output to the start
  // marker, and that first line would not be found.
  auto out = linesOf(output.rfind("\xef\xbb\xbf", 0) == 0 ? output.substr(3) : output);
  // `at` moves forward and never back, which is what proves the order: a line that turns up before
  // the previous match counts as lost.
  size_t at = 0;
  for (const auto& line : linesOf(input.rfind("\xef\xbb\xbf", 0) == 0 ? input.substr(3) : input)) {
    if (ours.count(std::string(trim(line))) != 0) continue;
    while (at < out.size() && out[at] != line && out[at] != kOff + line) ++at;
    EXPECT_LT(at, out.size()) << name << ": lost the line \"" << line << "\"\n" << output;
    // Steps past the match, so that a line the user has twice needs two copies in the output. Once
    // a line is lost, `at` stays at the end and the lines after it are reported as well.
    if (at < out.size()) ++at;
  }
}

// The name appears in failure messages. The text must parse before install touches it, as the test
// over kShapes asserts first, because the comparison of values before and after needs both sides.
struct Shape {
  std::string name;
  std::string text;
};

// config.toml shapes that users and Codex leave behind, all valid TOML.
const Shape kShapes[] = {
    {"empty", ""},
    {"only newlines", "\n\n\n"},
    {"plain keys", "model = \"o3\"\napproval_policy = \"never\""},
    {"tables",
     "model = \"o3\"\n\n[projects.\"/home/u/src\"]\ntrust_level = \"trusted\"\n\n"
     "[mcp_servers.docs]\ncommand = \"docs-mcp\"\nargs = [\"--port\", \"9\"]\n"},
    {"comments", "# my settings\nmodel = \"o3\" # inline\n\n# [disabled]\n"},
    {"crlf", "model = \"o3\"\r\n[tools]\r\nweb_search = true\r\n"},
    {"byte order mark", "\xef\xbb\xbfmodel = \"o3\"\n[tui]\nnotifications = true\n"},
    {"byte order mark before an old block", "\xef\xbb\xbf" + kOldBlock + "\nmodel = \"o3\"\n"},
    {"multi-line basic string holding a marker and the key",
     "instructions = \"\"\"\n" + kStart + "\nopenai_base_url = \"x\"\n" + kEnd +
         "\nmodel_provider = \"y\"\n\"\"\"\nmodel = \"o3\"\n"},
    {"multi-line literal string holding a marker and the key",
     "[profiles.p]\nnotes = '''\nopenai_base_url = 'x'\n" + kStart + "\n'''\nmodel = \"o3\"\n"},
    {"openai_base_url as a multi-line string",
     "openai_base_url = \"\"\"\nhttps://old.example.test/v1\"\"\"\nmodel = \"o3\"\n"},
    {"openai_base_url as an array over lines",
     "openai_base_url = [\n  \"a\",\n  [\"b\", \"c\"],\n]\nmodel = \"o3\"\n"},
    {"user openai_base_url at top and in a table",
     "openai_base_url = \"https://old.example.test/v1\"\nmodel = \"o3\"\n[profiles.p]\n"
     "  openai_base_url = \"https://other.example.test/v1\"\nmodel = \"o4\"\n"},
    {"openai_base_url in [profiles.p] only", "[profiles.p]\nopenai_base_url = \"https://p/v1\"\n"},
    {"lone start marker followed by tables",
     "model = \"o3\"\n" + kStart + "\n[projects.\"/src\"]\ntrust_level = \"trusted\"\n"},
    {"block left at the end by an older install",
     "model = \"o3\"\n[projects.\"/src\"]\ntrust_level = \"trusted\"\n\n" + kOldBlock},
    {"indented markers", "model = \"o3\"\n  " + kStart +
                             "\t\nopenai_base_url = \"https://old.example.test/v1\"\n\t" + kEnd +
                             "  \n[tui]\nnotifications = true\n"},
    {"user model_provider at top and in a profile",
     "model_provider = \"ollama\"\n[profiles.local]\nmodel_provider = \"ollama\"\n"},
    {"quoted model_provider at top", "'model_provider' = \"ollama\"\nmodel = \"o3\"\n"},
    {"Codex tables written inside the block",
     kBlock.substr(0, kBlock.find("# Codex reads")) +
         "\n[projects.\"/home/u/src\"]\ntrust_level = \"trusted\"\n\n"
         "[mcp_servers.docs]\ncommand = \"docs-mcp\"\n" +
         kBlock.substr(kBlock.find("# Codex reads"))},
    {"another provider of the user's",
     "[model_providers.ollama]\nname = \"Ollama\"\nbase_url = \"http://localhost:11434/v1\"\n"},
    {"a proxy and a provider of the user's at the top",
     "model_provider = \"azure\"\nopenai_base_url = \"https://proxy.example.test/v1\"\n"
     "model = \"gpt-5\"\n[model_providers.azure]\nname = \"Azure\"\n"
     "base_url = \"https://azure.example.test/openai\"\n"},
    {"quoted keys at the top",
     "\"openai_base_url\" = \"https://p/v1\"\n'model_provider' = \"lite\"\n"},
    {"openai_base_url in [tui] and in an MCP server's env",
     "[tui]\nopenai_base_url = \"x\"\n[mcp_servers.docs]\ncommand = \"docs\"\n"
     "[mcp_servers.docs.env]\nopenai_base_url = \"https://proxy.example.test/v1\"\n"},
    {"keys that begin like ours",
     "openai_base_url_backup = \"https://b/v1\"\nmodel_provider_note = \"x\"\n"},
    // TOML 1.1, which Codex reads.
    {"inline table over lines with a trailing comma",
     "mcp_servers.docs = {\n  command = \"docs\",\n  args = [\"a\"],\n}\nmodel = \"o3\"\n"},
    {"escape \\e and a time without seconds",
     "prompt = \"\\e[1m>\"\nmodel_provider = \"lite\"\n[tui]\nquiet_from = 07:32\n"},
};

}  // namespace

// Takes each shape through install, a second install and a strip. After the first and the last
// step the text must parse, the user's values must be equal to those before and the user's lines
// must still be there in order.
TEST(InstallCodexBlock, EveryShapeStaysTOMLWithTheGatewayInForce) {
  for (const auto& [name, text] : kShapes) {
    // A shape that does not parse would have no values to compare with, so the test ends here
    // instead of blaming install for it.
    auto before = parse(text);
    ASSERT_TRUE(before) << name << " is no valid TOML to begin with";

    std::string installed = install(text);
    auto after = parse(installed);
    ASSERT_TRUE(after) << name << "\n" << installed;
    EXPECT_EQ((*after)["openai_base_url"].value_or(std::string()), kURL) << name;
    EXPECT_EQ((*after)["model_provider"].value_or(std::string()), "vorl-gateway") << name;
    // Codex runs the command for the key (KeyCommand, below).
    auto auth = (*after)["model_providers"]["vorl-gateway"]["auth"];
    EXPECT_EQ(auth["command"].value_or(std::string()), "/bin/sh") << name;
    EXPECT_EQ(auth["args"][0].value_or(std::string()), "-c") << name;
    EXPECT_EQ(userValues(*after), userValues(*before)) << name << "\n" << installed;
    expectEveryUserLineKept(name, text, installed);
    // Installing again with the same URL and key must change nothing. A block found twice, a
    // second empty line or a second disabling prefix on the same line would show here.
    EXPECT_EQ(install(installed), installed) << name;

    std::string removed = strip(installed);
    auto cleared = parse(removed);
    ASSERT_TRUE(cleared) << name << "\n" << removed;
    EXPECT_EQ(userValues(*cleared), userValues(*before)) << name << "\n" << removed;
    expectEveryUserLineKept(name, text, removed);
    // Shapes that hold a marker or an old block cannot come back byte for byte, as strip removes
    // those lines too. For them it is enough that no top-level setting of the gateway is left
    // behind.
    if (text.find("vorlhub") == std::string::npos) {
      // Uninstall gives back what install set aside: the file is as it was,
      // but for the empty lines install took from its top.
      EXPECT_EQ(removed, text.substr(std::min(text.find_first_not_of('\n'), text.size()))) << name;
    } else {
      EXPECT_FALSE((*cleared)["openai_base_url"]) << name << "\n" << removed;
      EXPECT_FALSE((*cleared)["model_provider"]) << name << "\n" << removed;
    }
  }
}

// Pins the exact bytes, where the test over kShapes compares values. The separating line is
// written when something follows the block: "\n\n" gives the block alone, while "\n\na = 1\n\n"
// loses its two leading breaks, gets one empty line and keeps the breaks at its end.
TEST(InstallCodexBlock, PutsTheBlockFirstThenOneEmptyLine) {
  const std::string bom = "\xef\xbb\xbf";
  // Among the cases, a lone start marker loses its own line and no more, so "b = 2" after it
  // survives. A key is matched whole, quoted or bare: openai_base_url_extra and
  // "openai_base_url.x" are other keys and stay active. The same key after a table header belongs
  // to that table and is left alone, and a value over three lines gets the prefix three times,
  // since one bare line of it would break the file.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", kBlock},
      {"\n\n", kBlock},
      {"a = 1", kBlock + "\na = 1"},
      {"a = 1\n", kBlock + "\na = 1\n"},
      {"\n\na = 1\n\n", kBlock + "\na = 1\n\n"},
      {"a = 1\n" + kOldBlock + "b = 2\n", kBlock + "\na = 1\nb = 2\n"},
      {kEnvKeyBlock + "\na = 1\n", kBlock + "\na = 1\n"},
      {kCatBlock + "\na = 1\n", kBlock + "\na = 1\n"},
      {"openai_base_url = 'x'\nopenai_base_url_extra = 1\n# openai_base_url = 'y'\n",
       kBlock + "\n" + kOff + "openai_base_url = 'x'\nopenai_base_url_extra = 1\n" +
           "# openai_base_url = 'y'\n"},
      {"  openai_base_url\t= \"x\"\r\n[t]\n  openai_base_url=\"x\"\r\nk = 1\r\n",
       kBlock + "\n" + kOff +
           "  openai_base_url\t= \"x\"\r\n[t]\n  openai_base_url=\"x\"\r\nk = 1\r\n"},
      {bom + "a = 1\n", bom + kBlock + "\na = 1\n"},
      {bom, bom + kBlock},
      {"model_provider = \"x\"\n\"model_provider\"=\"y\"\nmodel_providers.x.name = \"z\"\n",
       kBlock + "\n" + kOff + "model_provider = \"x\"\n" + kOff +
           "\"model_provider\"=\"y\"\nmodel_providers.x.name = \"z\"\n"},
      {"'openai_base_url' = 1\n\"openai_base_url\" = 2\n\"openai_base_url.x\" = 3\n",
       kBlock + "\n" + kOff + "'openai_base_url' = 1\n" + kOff +
           "\"openai_base_url\" = 2\n\"openai_base_url.x\" = 3\n"},
      {"[p]\nmodel_provider = \"x\"\n", kBlock + "\n[p]\nmodel_provider = \"x\"\n"},
      {"openai_base_url = \"\"\"\na\n\"\"\"\nb = 1\n", kBlock + "\n" + kOff +
                                                           "openai_base_url = \"\"\"\n" + kOff +
                                                           "a\n" + kOff + "\"\"\"\nb = 1\n"},
      {"s = \"\"\"\nopenai_base_url = 1\n" + kStart + "\n\"\"\"\n",
       kBlock + "\ns = \"\"\"\nopenai_base_url = 1\n" + kStart + "\n\"\"\"\n"},
      {"a = 1\n" + kStart + "\nb = 2\n", kBlock + "\na = 1\nb = 2\n"},
      {"openai_base_url = '''\n" + kEnd.substr(2) + "\n'''\n",
       kBlock + "\n" + kOff + "openai_base_url = '''\n" + kOff + kEnd.substr(2) + "\n" + kOff +
           "'''\n"},
      {kOldBlock + "a = 1\n\n" + kOldBlock + "[t]\n", kBlock + "\na = 1\n\n[t]\n"},
      {kStart + "\n'model_provider' = \"y\"\n" + kEnd + "\n",
       kBlock + "\n" + kOff + "'model_provider' = \"y\"\n"},
      {kStart + "\nopenai_base_url = \"x\"\n[projects.\"/p\"]\ntrust_level = \"trusted\"\n" + kEnd +
           "\n",
       kBlock + "\n[projects.\"/p\"]\ntrust_level = \"trusted\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(install(c.in), c.want) << c.in;
}

// The second install works on the output of the first, so it replaces the block in place. The new
// key is shown as sk_vorl_ZZ, ten bytes of fourteen, and the user's line and the one empty line
// stay as they were.
TEST(InstallCodexBlock, ANewURLOrKeyChangesOnlyTheirLines) {
  std::string first = install("a = 1\n");
  std::string second =
      installCodexBlock(first, "https://new.example.test/v1", "sk_vorl_ZZZZZZ").str();
  EXPECT_EQ(second, blockFor("https://new.example.test/v1", "sk_vorl_ZZ") + "\na = 1\n");
}

// The script is taken from the parsed block, so a mistake in either layer of quoting, TOML's or
// the shell's, makes the test fail. It runs cat when the key file exists and is not empty, and
// otherwise prints where it looked and exits with 1.
TEST(InstallCodexBlock, TheKeyCommandPrintsTheKeyOrSaysWhatToDo) {
  // The command as Codex runs it, from the block as toml++ reads it, in
  // each shell that may be /bin/sh.
  auto block = parse(install(""));
  ASSERT_TRUE(block);
  auto auth = (*block)["model_providers"]["vorl-gateway"]["auth"];
  std::string script = auth["args"][1].value_or(std::string());
  Scratch scratch;
  const std::string home = scratch.path("home");
  const std::string codexHome = scratch.path("codex");
  // The key file's place and codexHomeSet have to agree, as the script looks in CODEX_HOME when
  // that is set and in $HOME/.codex when not. The error must name the folder that was really
  // searched.
  struct Case {
    std::string name;
    std::string keyFile;  // written with `text`, unless empty
    std::string text;
    bool codexHomeSet;
    int status;
    std::string out, err;
  } cases[] = {
      {"the key", home + "/.codex/vorl-gateway.key", kKey + "\n", false, 0, kKey + "\n", ""},
      {"the key in CODEX_HOME", codexHome + "/vorl-gateway.key", kKey + "\n", true, 0, kKey + "\n",
       ""},
      {"no key file", "", "", false, 1, "",
       "no tenant key in " + home + "/.codex/vorl-gateway.key: run codex-gateway-installer\n"},
      {"an empty key file", codexHome + "/vorl-gateway.key", "", true, 1, "",
       "no tenant key in " + codexHome + "/vorl-gateway.key: run codex-gateway-installer\n"},
  };
  for (const std::string shell : {"/bin/sh", "/bin/dash", "/bin/bash", "/usr/bin/zsh"}) {
    // Not each machine has all four shells, and one that is absent is passed over.
    if (!exists(shell)) continue;
    for (const auto& c : cases) {
      // Both folders start out empty for each run. A key file left by an earlier case would turn
      // "no key file" into a success.
      std::filesystem::remove_all(home);
      std::filesystem::remove_all(codexHome);
      std::filesystem::create_directories(home + "/.codex");
      std::filesystem::create_directories(codexHome);
      if (!c.keyFile.empty()) writeText(c.keyFile, c.text, 0600);
      RunOptions o;
      o.args = {"-c", script};
      // PATH is needed because the script calls cat by its bare name.
      o.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home}};
      if (c.codexHomeSet) o.env["CODEX_HOME"] = codexHome;
      auto r = run(shell, o);
      EXPECT_EQ(r.status, c.status) << shell << ": " << c.name;
      EXPECT_EQ(r.out, c.out) << shell << ": " << c.name;
      EXPECT_EQ(r.err, c.err) << shell << ": " << c.name;
    }
  }
  // One that cannot be read: cat says why.
  writeText(home + "/.codex/vorl-gateway.key", kKey + "\n", 0000);
  RunOptions o;
  o.args = {"-c", script};
  o.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home}};
  // Root may read a file whatever its mode, so the command has to run as another user for the mode
  // 0000 to count.
  runUnprivileged(o, scratch.dir());
  auto r = run("/bin/sh", o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("cat: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("no tenant key"), std::string::npos) << r.err;
}

// TOML allows neither control characters nor broken UTF-8 in a comment, so a strange key could
// make the whole file unreadable. The shown prefix ends at the first such byte, even inside the
// first ten: of sk_vorl_, 0xff and A, the A goes too, though it is byte ten.
TEST(InstallCodexBlock, KeyCommentStaysValidTOML) {
  // In the case of two é, each takes two bytes: the first fills bytes nine and ten and stays, the
  // second begins at byte eleven and goes.
  struct Case {
    std::string key, shown;
  } cases[] = {
      {"sk_vorl_", "sk_vorl_"},
      {"sk_vorl_ab", "sk_vorl_ab"},
      {"sk_vorl_\u00e9\u00e9", "sk_vorl_\u00e9"},  // a character cut at byte ten goes
      {"sk_vorl_\xff\x41", "sk_vorl_"},
      {"sk_vorl_a\x0b"
       "b",
       "sk_vorl_a"},
      {"sk_vorl_\x7f", "sk_vorl_"},
      {"sk_vorl_\u00a0x", "sk_vorl_\u00a0"},
  };
  for (const auto& c : cases) {
    std::string installed = installCodexBlock("", kURL, c.key).str();
    EXPECT_NE(installed.find("# key prefix: " + c.shown + "\u2026\n"), std::string::npos)
        << installed;
    EXPECT_TRUE(parse(installed)) << c.key;
  }
}

// Position between the markers is not enough to remove a line; it must also be one the block
// writes. Here "x" and "y" between markers stay, while openai_base_url goes. That is what saves
// tables written into the middle of the block.
TEST(StripCodexBlock, RemovesOnlyTheBlocksOwnLines) {
  // The empty line after the block goes when the block stands at the top, with or without a byte
  // order mark, because install puts it there. After "a\n" the same empty line stays. Of two empty
  // lines one is kept, and a line holding a space is not taken for empty.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"a\nb\n", "a\nb\n"},
      {"a\n" + kEnd + "\nb", "a\nb"},
      {"a\n" + kStart + "\nx\ny", "a\nx\ny"},
      {"a\n  " + kStart + " \nopenai_base_url = 1\n\t" + kEnd + "\nb", "a\nb"},
      {"a\n" + kStart + " extra\nb", "a\n" + kStart + " extra\nb"},
      {kStart + "\nx\n" + kEnd + "\nkeep\n" + kStart + "\ny\n" + kEnd + "\n", "x\nkeep\ny\n"},
      {kStart + "\n" + kStart + "\nopenai_base_url = 1\n" + kEnd + "\nafter", "after"},
      {kBlock, ""},
      {kOldBlock, ""},
      {kEnvKeyBlock, ""},
      {kCatBlock, ""},
      {"rest\n\n" + kBlock, "rest\n\n"},
      {kBlock + "\nrest\n", "rest\n"},
      {kBlock + "\n\nrest\n", "\nrest\n"},
      // Only a real empty line after the block is install's.
      {kBlock + " \nrest\n", " \nrest\n"},
      // A file that was the block alone, with Codex's tables written into it,
      // keeps its final line break.
      {kBlock.substr(0, kBlock.find("# Codex reads")) +
           "\n[projects.\"/p\"]\ntrust_level = \"trusted\"\n" +
           kBlock.substr(kBlock.find("# Codex reads")),
       "\n[projects.\"/p\"]\ntrust_level = \"trusted\"\n"},
      {"\xef\xbb\xbf" + kBlock + "\nrest\n", "\xef\xbb\xbfrest\n"},
      {"a\n" + kBlock + "\nrest\n", "a\n\nrest\n"},
      // Lines install disabled come back; those of older versions stay.
      {kBlock + "\n" + kOff + "model_provider = \"azure\"\n# model_provider = \"old\"\n",
       "model_provider = \"azure\"\n# model_provider = \"old\"\n"},
      {kOff + "openai_base_url = \"\"\"\n" + kOff + "a\n" + kOff + "\"\"\"\nb = 1\n",
       "openai_base_url = \"\"\"\na\n\"\"\"\nb = 1\n"},
      {"s = '''\n" + kOff + "x = 1\n'''\n", "s = '''\n" + kOff + "x = 1\n'''\n"},
      {"s = '''\n" + kStart + "\n'''\n", "s = '''\n" + kStart + "\n'''\n"},
      {"openai_base_url = 'mine'\n", "openai_base_url = 'mine'\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip(c.in), c.want) << c.in;
}

// The value is found by a line search and not by parsing, so it can still be read from a file that
// is no TOML. A table header does not end the search, escapes stay undecoded, so two backslashes
// remain two, and quotes of either kind come off the ends in any mix.
TEST(CodexBaseURLFrom, TakesTheFirstLineWithAnEqualsSign) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"model = 1\n", ""},
      {"openai_base_url\nopenai_base_url = \"https://b/v1\"\n", "https://b/v1"},
      {"  openai_base_url = 'https://a/v1'\r\n", "https://a/v1"},
      {"openai_base_url=https://a/v1", "https://a/v1"},
      {"openai_base_url = \"a\\\\b\"", "a\\\\b"},
      {"openai_base_url = \"https://a/v1\" # note", "https://a/v1\" # note"},
      {"openai_base_url = \"'\"x\"'\"", "x"},
      {"[t]\nopenai_base_url = \"in-table\"\n", "in-table"},
      {"# openai_base_url = \"commented\"\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(codexBaseURLFrom(c.in), c.want) << c.in;
}

namespace {

// SetUp makes the home folder but neither .codex nor the config file, so a test begins with no
// configuration and adds what it needs.
class CodexConfig : public ::testing::Test {
protected:
  FakeSystem system;
  // Follows from the HOME given in SetUp with CODEX_HOME unset; the two have to change together.
  std::string path = "/home/u/.codex/config.toml";
  void SetUp() override {
    system.env["HOME"] = "/home/u";
    system.folder("/home/u");
  }
};

}  // namespace

// White space decides only whether CODEX_HOME counts as blank. Otherwise it is part of the name,
// so " /opt/codex" keeps its leading space. The path is also tidied: in "/opt//codex/./x/.." the
// double slash, the dot and the step into x and back all disappear. A relative folder stays
// relative.
TEST_F(CodexConfig, PathFollowsCodexHome) {
  struct Case {
    std::optional<std::string> codexHome;
    std::string want;
  } cases[] = {
      {std::nullopt, path},
      {" \t", path},
      {"/opt/codex/", "/opt/codex/config.toml"},
      {"/opt//codex/./x/..", "/opt/codex/config.toml"},
      {" /opt/codex", " /opt/codex/config.toml"},
      {"rel/dir", "rel/dir/config.toml"},
  };
  for (const auto& c : cases) {
    // The environment lasts over the loop, so the value of the case before has to go first, or the
    // nullopt case would depend on the order of the table.
    system.env.erase("CODEX_HOME");
    if (c.codexHome) system.env["CODEX_HOME"] = *c.codexHome;
    EXPECT_EQ(codexConfigPath(system).value, c.want);
  }
  system.env.erase("CODEX_HOME");
  // An empty HOME is treated like none. The path and the edit report that as an error, while
  // readCodexBaseURL, which has no error to return, gives empty text.
  system.env["HOME"] = "";
  EXPECT_EQ(codexConfigPath(system).error->message, "$HOME is not defined");
  EXPECT_EQ(writeCodexConfig(system, kURL, kKey).error->message, "$HOME is not defined");
  EXPECT_EQ(readCodexBaseURL(system), "");
}

// The block creates model_providers through dotted keys, and TOML does not let a later header open
// a table made that way. Both texts may be fine alone and still clash, so the edit is refused.
TEST_F(CodexConfig, TheGuardRefusesAnEditThatWouldBreakAValidFile) {
  auto refused = [&](const std::string& why) {
    return path + ": would no longer be valid TOML (" + why + ")";
  };
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"a [model_providers] table", "[model_providers]\nx = 1\n",
       refused("line 1: Error while parsing table header: cannot redefine existing table "
               "'model_providers'")},
      {"the same, further down", "a = 1\n\nb = 2\n[model_providers]\n",
       refused("line 4: Error while parsing table header: cannot redefine existing table "
               "'model_providers'")},
      // TOML 1.1, which Codex reads: a trailing comma in an inline table.
      {"a provider of the user's in an inline table",
       "[model_providers]\nlite = { name = \"LiteLLM\", base_url = \"http://localhost:4000/v1\", "
       "}\n",
       refused("line 1: Error while parsing table header: cannot redefine existing table "
               "'model_providers'")},
      {"our provider's table", "[model_providers.vorl-gateway]\nname = \"mine\"\n",
       refused("line 1: Error while parsing table header: cannot redefine existing table "
               "'model_providers.vorl-gateway'")},
      {"a key of the user's in our provider", "model_providers.vorl-gateway.extra = 1\n",
       refused("model_providers.vorl-gateway is defined in the file already")},
      {"openai_base_url as a table header", "[openai_base_url]\n",
       refused("line 1: Error while parsing table header: cannot redefine existing string "
               "'openai_base_url' as table")},
  };
  for (const auto& c : cases) {
    system.file(path, c.text);
    auto edit = writeCodexConfig(system, kURL, kKey);
    ASSERT_FALSE(edit.ok()) << c.name;
    EXPECT_EQ(edit.error->message, c.error) << c.name;
    EXPECT_TRUE(edit.error->refused);
  }
}

// A reinstall whose edit only gives our block new values is not parsed:
// each shape here must be parsed exactly where the guard (toml++) could
// refuse it, or where the edit does more than swap the values.
TEST_F(CodexConfig, AReinstallIsParsedUnlessItOnlySwapsTheBlocksValues) {
  const std::string second = "https://second.example.test/v1";
  const std::string bom = "\xef\xbb\xbf";
  // The settings of the block without its two comments and end marker. One case puts a user's line
  // at this point, inside the block, and adds the remainder after it.
  const std::string blockLines = kBlock.substr(0, kBlock.find("# Codex reads"));
  struct Case {
    std::string name, before, url;
    bool spared;  // the guard is not asked
    bool refused;
  } cases[] = {
      {"a new key", kBlock + "\na = 1\n", kURL, true, false},
      {"a new URL over Codex's tables",
       kBlock + "\nmodel = \"o3\"\n\n[projects.\"/home/u/src\"]\ntrust_level = \"trusted\"\n",
       second, true, false},
      {"a byte order mark", bom + kBlock + "\na = 1\n", second, true, false},
      {"the block alone", kBlock, second, true, false},
      {"a file that did not parse", kBlock + "\nb = \n", second, true, false},
      {"a table of the user's in our provider",
       kBlock + "\n[model_providers.vorl-gateway.extra]\nx = 1\n", second, false, true},
      {"a dotted key of the user's in our provider",
       kBlock + "\nmodel_providers.vorl-gateway.extra = 1\n", second, false, true},
      {"our provider's name escaped",
       kBlock + "\n[model_providers.\"vorl\\u002Dgateway\".extra]\nx = 1\n", second, false, true},
      {"our provider's name in a TOML 1.1 escape",
       kBlock + "\nmodel_providers.\"vorl\\x2Dgateway\".query_params = { t = \"o\" }\n", second,
       false, true},
      {"its auth table escaped", kBlock + "\n[model_providers.\"\\U00000076orl-gateway\".auth.x]\n",
       second, false, true},
      {"an escape in the old URL",
       blockFor("https://gw.example.test/team/v\\u0031", "sk_vorl_01") + "\na = 1\n", second, false,
       false},
      {"a new URL that is not plain ASCII", kBlock + "\na = 1\n",
       "https://gw.example.test/\u00e9quipe/v1", false, false},
      {"a line of the user's in the block",
       blockLines + "model = \"o3\"\n" + kBlock.substr(blockLines.size()) + "\na = 1\n", second,
       false, false},
      {"a line of the user's above the block", "a = 1\n" + kBlock, second, false, false},
      {"no empty line after the block", kBlock + "a = 1\n", second, false, false},
      {"the user's openai_base_url below the block", kBlock + "\nopenai_base_url = \"x\"\n", second,
       false, false},
      {"an older block", kCatBlock + "\na = 1\n", second, false, false},
      {"a key prefix the block would not write", blockFor(kURL, "sk_vorl_0123") + "\na = 1\n",
       second, false, false},
  };
  for (const auto& c : cases) {
    // `after` points into c.before, which the table keeps alive for the whole loop.
    NewText after = installCodexBlock(c.before, c.url, "sk_vorl_ZZZZZZ");
    EXPECT_EQ(swapsOnlyBlockValues(c.before, after, c.url, "sk_vorl_ZZZZZZ"), c.spared) << c.name;
    // The guard is asked directly here, also for the spared rows. This is what shows that skipping
    // it in those rows hides no refusal.
    auto guard = checkCodexEdit(path, c.before, after, c.url);
    EXPECT_EQ(guard.has_value(), c.refused) << c.name << ": " << (guard ? guard->message : "");
    system.file(path, c.before);
    auto edit = writeCodexConfig(system, c.url, "sk_vorl_ZZZZZZ");
    // The outcome of the full call must be the same whether or not the text was parsed on the way.
    EXPECT_EQ(edit.ok(), !c.refused) << c.name;
  }
}

// The two texts clash in a duplicate key, and what differs is which side the parser trips over.
// That is the later definition, so the order of add and keep decides the message.
TEST(CheckCodexEdit, NamesTheUsersLineOrTheBlock) {
  const std::string before = "a = 1\nb = 2\n";
  NewText userFault;
  userFault.add("b = 3\n");
  userFault.keep(before);
  auto err = checkCodexEdit("f", before, userFault, std::nullopt);
  ASSERT_TRUE(err);
  // rfind with position 0 looks at the start alone, which makes this a test for the prefix. The
  // parser's own words after it are left open.
  EXPECT_EQ(err->message.rfind("f: would no longer be valid TOML (line 2: ", 0), 0u)
      << err->message;
  NewText ourFault;
  ourFault.keep(before);
  // Now the second "a" is in the added text, which has no line in the user's file, so the message
  // names the managed block instead.
  ourFault.add("a = 3\n");
  err = checkCodexEdit("f", before, ourFault, std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message.rfind("f: would no longer be valid TOML (the managed block: ", 0), 0u)
      << err->message;
}

TEST_F(CodexConfig, UninstallGivesBackWhatInstallSetAside) {
  // A proxy user's own settings, as install leaves them and as they come back.
  const std::string mine =
      "model_provider = \"azure\"\r\nopenai_base_url = \"https://proxy.example.test/v1\"\r\n"
      "model = \"gpt-5\"\r\n[model_providers.azure]\r\nname = \"Azure\"\r\n";
  system.file(path, mine);
  auto installed = writeCodexConfig(system, kURL, kKey);
  ASSERT_TRUE(installed.ok()) << installed.error->message;
  std::string text = installed.value.text.str();
  EXPECT_NE(text.find(kOff + "model_provider = \"azure\"\r\n" + kOff + "openai_base_url"),
            std::string::npos)
      << text;
  // writeCodexConfig has only returned the edit, so its text is put on file by hand before the
  // uninstall reads it.
  system.file(path, text);
  auto cleared = clearCodexConfig(system);
  ASSERT_TRUE(cleared.ok()) << cleared.error->message;
  // Equal to the byte, with the CRLF line endings and without the empty line that install had put
  // after the block.
  EXPECT_EQ(cleared.value.text.str(), mine);
  EXPECT_TRUE(cleared.value.notes.empty());

  struct Case {
    std::string name, text, want;
    std::vector<std::string> notes;
  } cases[] = {
      // The user's own choice of the gateway provider is theirs to keep.
      {"the user's own model_provider of ours comes back",
       kBlock + "\n" + kOff + "model_provider = \"vorl-gateway\"\n",
       "model_provider = \"vorl-gateway\"\n",
       {}},
      // Each line of a value left disabled is named where the uninstall
      // leaves it, the block gone.
      {"one value comes back, the other cannot",
       kBlock + "\n" + kOff + "openai_base_url = \"https://p/v1\"\n" + kOff +
           "model_provider = [\n" + kOff + "  \"x\",\nb = 1\n",
       "openai_base_url = \"https://p/v1\"\n" + kOff + "model_provider = [\n" + kOff +
           "  \"x\",\nb = 1\n",
       {path + ": line 2 left disabled: giving it back would break the file",
        path + ": line 3 left disabled: giving it back would break the file"}},
      // The lines a value goes on over go with it: alone, the middle one
      // would come back as a key of the file's, out of the array it was in.
      {"a value over three lines stays whole",
       kBlock + "\n" + kOff + "model_provider = [\n" + kOff + "b = 1\n" + kOff + "]\n",
       kOff + "model_provider = [\n" + kOff + "b = 1\n" + kOff + "]\n",
       {path + ": line 1 left disabled: giving it back would break the file",
        path + ": line 2 left disabled: giving it back would break the file",
        path + ": line 3 left disabled: giving it back would break the file"}},
      // A file that is no TOML already gets the line rules alone.
      {"a file that was broken by hand",
       kBlock + "\n" + kOff + "model_provider = \"azure\"\nmodel_provider = \"later\"\n",
       "model_provider = \"azure\"\nmodel_provider = \"later\"\n",
       {}},
      {"after a table header it would belong to the table",
       kBlock + "\n[projects.\"/src\"]\n" + kOff + "model_provider = 'x'\n",
       "[projects.\"/src\"]\n" + kOff + "model_provider = 'x'\n",
       {path + ": line 2 left disabled: giving it back would break the file"}},
      {"a file without our block is never refused",
       "a = 1\n" + kOff + "model_provider = \n" + kOff + "openai_base_url = \"https://p/v1\"\n",
       "a = 1\n" + kOff + "model_provider = \nopenai_base_url = \"https://p/v1\"\n",
       {path + ": line 2 left disabled: giving it back would break the file"}},
  };
  for (const auto& c : cases) {
    system.file(path, c.text);
    auto edit = clearCodexConfig(system);
    // An uninstall must go through in all these cases: a line that cannot come back gives a note,
    // never an error.
    ASSERT_TRUE(edit.ok()) << c.name << ": " << edit.error->message;
    EXPECT_EQ(edit.value.text.str(), c.want) << c.name;
    EXPECT_EQ(edit.value.notes, c.notes) << c.name;
  }
}

TEST_F(CodexConfig, FilesThatAreNoTOMLOrTooLargeGetTheLineRulesAlone) {
  // Invalid before: edited by the line rules, with no refusal.
  system.file(path, "model = \nopenai_base_url = \"x\"\n");
  auto edit = writeCodexConfig(system, kURL, kKey);
  ASSERT_TRUE(edit.ok()) << edit.error->message;
  EXPECT_EQ(edit.value.text.str(), kBlock + "\nmodel = \n" + kOff + "openai_base_url = \"x\"\n");

  // Past 1 MiB nothing is parsed: a table that the check would refuse goes through.
  std::string large = "[model_providers]\nx = 1\n" + std::string(1 << 20, '#') + "\n";
  // The run of 1 << 20 number signs is a single comment, so the file is valid TOML and a little
  // over 1 MiB. Its first two lines are refused when they stand alone, as the first case of the
  // guard's test shows, so the size makes the difference.
  system.file(path, large);
  edit = writeCodexConfig(system, kURL, kKey);
  EXPECT_TRUE(edit.ok());
}

TEST_F(CodexConfig, CharactersThatTomlPlusPlusMishandlesAreSafe) {
  // Each sends toml++ 3.3 into undefined behaviour where white space may
  // stand; the sanitizer build would report it.
  for (std::string c : {"\u00e9", "\u0499", "\u2c5e", "\u3001", "\ufb26", "\ufbfb", "\ufe7f"}) {
    system.file(path, c + "ps = 1\n");
    EXPECT_TRUE(writeCodexConfig(system, kURL, kKey).ok()) << c;
    // A backslash at the end of a line in a multi-line string makes the parser skip white space up
    // to the next character. That puts the character exactly where the parser asks whether it is
    // white space.
    system.file(path, "note = \"\"\"a \\\n  " + c + "\"\"\"\n");
    auto edit = writeCodexConfig(system, kURL, kKey);
    ASSERT_TRUE(edit.ok()) << c << edit.error->message;
    auto installed = parse(edit.value.text.str());
    ASSERT_TRUE(installed) << c;
    EXPECT_EQ((*installed)["openai_base_url"].value_or(std::string()), kURL);
  }
  // A replacement takes as many bytes as what it replaces: two for é and U+05D0, three for U+3001
  // and U+4E00. Positions in the text therefore stay the same. U+3000 and U+00A0 are left as they
  // are.
  EXPECT_EQ(safeForParser("a\u00e9\u3001\ufe7f\u3000\u00a0"), "a\u05d0\u4e00\u4e00\u3000\u00a0");
  // A URL with such characters, escaped in the file or not, passes the check.
  system.file(path, "a = 1\n");
  EXPECT_TRUE(writeCodexConfig(system, "https://gw.example.test/\u00e9\u00ad/v1", kKey).ok());
}

// Sets three obstacles in turn: a file where the folder should be, a folder where the file should
// be, and an entry that is neither. Each must come back as an error that names the path, not be
// taken for an absent file and answered with a fresh one.
TEST_F(CodexConfig, ReadFailuresStopTheEdit) {
  system.file("/home/u/.codex", "not a folder");
  EXPECT_EQ(writeCodexConfig(system, kURL, kKey).error->message,
            "mkdir /home/u/.codex: not a directory");
  // The file at .codex has to go before a folder can stand at the path below it.
  system.entries.erase("/home/u/.codex");
  system.folder(path);
  EXPECT_EQ(writeCodexConfig(system, kURL, kKey).error->message,
            "open " + path + ": is a directory");
  EXPECT_EQ(clearCodexConfig(system).error->message, "open " + path + ": is a directory");
  // Reading the URL meets the same folder but has only a string to return, so the failure looks
  // the same as no URL being set.
  EXPECT_EQ(readCodexBaseURL(system), "");

  system.entries.erase(path);
  system.entries[path] = FakeSystem::Entry{FileKind::other, "", 0644, {}};
  EXPECT_EQ(writeCodexConfig(system, kURL, kKey).error->message,
            "open " + path + ": not a regular file");
  // The log must still be empty at the end, after all the failed calls above.
  EXPECT_TRUE(system.log.empty());
}
