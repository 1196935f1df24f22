// Reading configuration files, each next to its floor: an env file of N lines beside the same text cut into its
// names and values with no rule applied, and a YAML file beside the refusal of a file whose aliases stand for 9^9
// values (its cost must stay that of reading the first 10,000).
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/env_file.h"
#include "config/loader.h"

namespace {

using namespace sv;

// N lines, each referring to the one before half the time: the shape of a generated env file.
std::string EnvText(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) {
        text += "NAME_" + std::to_string(i) + "=";
        text += i % 2 == 1 ? "${NAME_" + std::to_string(i - 1) + "}/x" : "value " + std::to_string(i);
        text += "\n";
    }
    return text;
}

void BM_ParseEnvFile(benchmark::State& state) {
    const std::string text = EnvText(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto vars = config::ParseEnvFile(text, nullptr);
        if (!vars) state.SkipWithError(vars.error().Text().c_str());
        benchmark::DoNotOptimize(vars);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseEnvFile)->Arg(1000)->Arg(10000)->Arg(40000);

// Floor: the lines cut at "=" into two strings each.
void BM_FloorCutLines(benchmark::State& state) {
    const std::string text = EnvText(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::vector<config::EnvVar> vars;
        size_t pos = 0;
        while (pos < text.size()) {
            const size_t end = text.find('\n', pos);
            const size_t eq = text.find('=', pos);
            vars.push_back({text.substr(pos, eq - pos), text.substr(eq + 1, end - eq - 1)});
            pos = end + 1;
        }
        benchmark::DoNotOptimize(vars);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FloorCutLines)->Arg(1000)->Arg(10000)->Arg(40000);

void BM_ParseYAMLExample(benchmark::State& state) {
    std::ifstream in(SV_SOURCE_DIR "/examples/quarantine.yaml");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    for (auto _ : state) {
        auto v = config::ParseYAML(text);
        if (!v) state.SkipWithError(v.error().Text().c_str());
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_ParseYAMLExample);

void BM_RefuseYAMLLaughs(benchmark::State& state) {
    std::string text = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (int i = 1; i < 9; ++i) {
        text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
        for (int j = 0; j < 9; ++j) text += (j ? ", *l" : "*l") + std::to_string(i - 1);
        text += "]\n";
    }
    for (auto _ : state) {
        auto v = config::ParseYAML(text);
        if (v) state.SkipWithError("the laughs were read");
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_RefuseYAMLLaughs);

}  // namespace

BENCHMARK_MAIN();
