// Test helper: reads a TOML file with toml++ and prints every value as
// "dotted.path = value", one a line, in the file's order of tables; exits 1
// with the parser's reason when the file is not TOML.
#include <toml++/toml.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "toml_check.hpp"

namespace {

void dump(const toml::table& table, const std::string& prefix) {
  for (const auto& [key, node] : table) {
    std::string path =
        prefix.empty() ? std::string(key.str()) : prefix + "." + std::string(key.str());
    if (const auto* sub = node.as_table()) {
      dump(*sub, path);
    } else {
      std::cout << path << " = ";
      node.visit([](const auto& value) { std::cout << value; });
      std::cout << "\n";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: toml-dump FILE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  toml::parse_result parsed = toml::parse(installer::safeForParser(text.str()));
  if (!parsed) {
    std::cerr << argv[1] << ": " << parsed.error().description() << "\n";
    return 1;
  }
  dump(parsed.table(), "");
  return 0;
}
