// The files a run reads for more than one of its lines, each read once:
// -verify takes the gateway URL and the provider from one read of
// config.toml, the key Codex sends and what is said of it from one read of
// the key file.
#pragma once

#include <map>
#include <string>

#include "system.hpp"

namespace installer {

class FileReads {
public:
  explicit FileReads(System& system) : system_(system) {}
  // The file's bytes, or why they cannot be read, as the first read found.
  const Result<Bytes>& read(const std::string& path) {
    auto it = reads_.find(path);
    if (it == reads_.end()) it = reads_.emplace(path, system_.readFile(path)).first;
    return it->second;
  }

private:
  System& system_;
  std::map<std::string, Result<Bytes>> reads_;
};

}  // namespace installer
