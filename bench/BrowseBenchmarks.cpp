// Names per second of what a file list does with a directory's names once they are read: match
// them against the mask and sort them as shown. The names look like a folder of artwork: mixed
// case, digits, a few outside ASCII and a few that are not UTF-8.

#include "platform/browse/FileMask.h"
#include "platform/browse/NameOrder.h"

#include <benchmark/benchmark.h>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<std::string> MakeNames(std::size_t count) {
    static const char* const stems[] = {"Sunset", "logo", "BUTTON",  "caf\xC3\xA9",
                                        "panel",  "Icon", "caf\xE9", "\xD0\x9A\xD0\xBE\xD1\x82"};
    static const char* const extensions[] = {".bmp", ".BMP", ".png", ".txt", ".Bmp"};
    std::mt19937 random(7);
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        names.push_back(std::string(stems[random() % std::size(stems)]) + " " +
                        std::to_string(random() % 100000) +
                        extensions[random() % std::size(extensions)]);
    return names;
}

void MaskBenchmark(benchmark::State& state) {
    const std::vector<std::string> names = MakeNames(static_cast<std::size_t>(state.range(0)));
    const kestrane::platform::browse::FileMask mask("*.bmp;*.dib");
    for (auto _ : state) {
        std::size_t matching = 0;
        for (const std::string& name : names)
            matching += mask.Matches(name) ? 1 : 0;
        benchmark::DoNotOptimize(matching);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(MaskBenchmark)->Arg(1000)->Arg(100000);

void SortBenchmark(benchmark::State& state) {
    const std::vector<std::string> names = MakeNames(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::vector<std::string> sorted = names;
        kestrane::platform::browse::SortNames(sorted);
        benchmark::DoNotOptimize(sorted.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(SortBenchmark)->Arg(1000)->Arg(100000);

} // namespace

BENCHMARK_MAIN();
