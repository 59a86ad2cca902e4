// The text transforms on inputs from 1 MiB to 64 MiB; the reported
// complexity shows how their time grows with the size.
#include <benchmark/benchmark.h>

#include <string>

#include "config_toml.hpp"
#include "shell_rc.hpp"

using namespace installer;

namespace {

// Lines shaped like a real config.toml or startup file, repeated to size.
std::string textOfSize(size_t size, bool shell) {
  const std::string config =
      "[projects.\"/home/u/src/project\"]\ntrust_level = \"trusted\"\nmodel = \"o3\"\n"
      "openai_base_url = \"https://old.example.test/v1\"\n# a comment line\n\n";
  const std::string rc =
      "export PATH=\"$HOME/bin:$PATH\"\nalias ll='ls -l'\n  export OPENAI_API_KEY='old'\n"
      "if [ -f ~/.aliases ]; then . ~/.aliases; fi\n\n";
  const std::string& unit = shell ? rc : config;
  std::string text;
  // The loop stops only once size is reached, so the text can run over by part of a unit; the
  // extra room avoids a reallocation, and no unit is ever cut.
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  return text;
}

// Builds the text once, outside the timed loop, so that only the transform is timed. DoNotOptimize
// keeps the compiler from dropping a result that nobody reads.
template <class Transform>
void measure(benchmark::State& state, bool shell, Transform transform) {
  std::string text = textOfSize(static_cast<size_t>(state.range(0)), shell);
  for (auto _ : state) benchmark::DoNotOptimize(transform(text));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The text opens with a table header, so its openai_base_url lines are not top-level and none of
// them is disabled.
void installBlock(benchmark::State& state) {
  measure(state, false, [](const std::string& text) {
    return installCodexBlock(text, "https://gw.example.test/v1", "sk_vorl_k");
  });
}

// The text holds no managed block, so this times a pass that finds nothing to remove.
void stripBlock(benchmark::State& state) {
  measure(state, false, [](const std::string& text) { return stripCodexBlock(text).text; });
}

void stripExports(benchmark::State& state) {
  measure(state, true, [](const std::string& text) { return stripExportLines(text); });
}

void readExports(benchmark::State& state) {
  measure(state, true, [](const std::string& text) { return exportsFrom(text); });
}

}  // namespace

// Seven sizes, doubling from 1 MiB to 64 MiB; oN fits the times to a straight line, and the
// reported error shows how far they stray from it.
BENCHMARK(installBlock)->RangeMultiplier(2)->Range(1 << 20, 64 << 20)->Complexity(benchmark::oN);
BENCHMARK(stripBlock)->RangeMultiplier(2)->Range(1 << 20, 64 << 20)->Complexity(benchmark::oN);
BENCHMARK(stripExports)->RangeMultiplier(2)->Range(1 << 20, 64 << 20)->Complexity(benchmark::oN);
BENCHMARK(readExports)->RangeMultiplier(2)->Range(1 << 20, 64 << 20)->Complexity(benchmark::oN);
BENCHMARK_MAIN();
