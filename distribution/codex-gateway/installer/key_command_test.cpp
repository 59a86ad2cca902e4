#include "key_command.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "config_toml.hpp"
#include "requirements_toml.hpp"
#include "toml_check.hpp"

using namespace installer;

namespace {

const std::string kURL = "https://gw.example.test/team/v1";

KeyCommand readBack(const std::string& text) {
  toml::parse_result parsed = toml::parse(safeForParser(text));
  EXPECT_TRUE(parsed) << text;
  if (!parsed) return {};
  auto auth = parsed.table()["model_providers"]["vorl-gateway"]["auth"];
  KeyCommand read{auth["command"].value_or(std::string()), {}};
  if (const toml::array* args = auth["args"].as_array())
    for (const auto& arg : *args) read.args.push_back(arg.value_or(std::string()));
  return read;
}

}  // namespace

// Codex reads back, from either block, the very command the installer
// meant: the backslashes and percent signs of cmd.exe's line survive the
// TOML quoting, and each block is one the edit's check takes.
TEST(KeyCommand, EachBlockGivesCodexTheCommandAsMeant) {
  for (const KeyCommand& command : {shKeyCommand(), cmdKeyCommand()}) {
    std::string config = installCodexBlock("", kURL, "sk_vorl_abc", command).str();
    EXPECT_EQ(readBack(config), command) << config;
    EXPECT_FALSE(checkCodexEdit("config.toml", "model = \"o3\"\n",
                                installCodexBlock("model = \"o3\"\n", kURL, "sk_vorl_abc", command),
                                kURL))
        << command.program;
    std::string requirement = requirementBlock(kURL, command);
    EXPECT_EQ(readBack(requirement), command) << requirement;
  }
}

// Codex quotes each argument by the Microsoft C rules, which cmd.exe does
// not undo: a quotation mark would reach it as \", an argument with a space
// would be quoted. Only the command line itself may hold spaces (cmd.exe
// /s takes the quotes around it away), and nothing may need escaping.
TEST(KeyCommand, CmdLineReachesCmdAsItStands) {
  KeyCommand command = cmdKeyCommand();
  ASSERT_FALSE(command.args.empty());
  for (size_t i = 0; i < command.args.size(); ++i) {
    const std::string& arg = command.args[i];
    EXPECT_EQ(arg.find('"'), std::string::npos) << arg;
    EXPECT_FALSE(arg.empty());
    if (i + 1 < command.args.size()) EXPECT_EQ(arg.find(' '), std::string::npos) << arg;
  }
  EXPECT_NE(command.args.back().back(), '\\');
  EXPECT_EQ(command.args[command.args.size() - 2], "/c");
}
