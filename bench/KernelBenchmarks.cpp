// Bytes per second of CountColors, FindUsedColors, RemapRow and ShadeColor on one core. Two kinds
// of row: random indices drawn from about 100 used entries (what pictures look like to the
// kernels), and a row of one index repeated, where every increment lands on the same counter.

#include "optimizer/BevelShades.h"
#include "optimizer/Palette.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using kestrane::optimizer::ColorCounts;
using kestrane::optimizer::IndexMap;
using kestrane::optimizer::RGBQUAD;
using kestrane::optimizer::UsedColors;

enum class Pixels { Scattered, OneIndex };

std::vector<std::uint8_t> MakeRow(std::size_t size, Pixels kind) {
    std::vector<std::uint8_t> row(size, 200);
    if (kind == Pixels::OneIndex)
        return row;
    std::mt19937 random(static_cast<std::uint32_t>(size));
    std::vector<std::uint8_t> used(100);
    for (std::size_t k = 0; k < used.size(); ++k)
        used[k] = static_cast<std::uint8_t>(k * 5 % 256 ^ 0x35);
    std::uniform_int_distribution<std::size_t> pick(0, used.size() - 1);
    for (std::uint8_t& pixel : row)
        pixel = used[pick(random)];
    return row;
}

void CountColorsBenchmark(benchmark::State& state, Pixels kind) {
    const std::vector<std::uint8_t> row = MakeRow(static_cast<std::size_t>(state.range(0)), kind);
    ColorCounts counts;
    for (auto _ : state) {
        kestrane::optimizer::CountColors(row, counts);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(counts[200]);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The set is kept from row to row, as the command keeps it over a picture's rows.
void FindUsedColorsBenchmark(benchmark::State& state, Pixels kind) {
    const std::vector<std::uint8_t> row = MakeRow(static_cast<std::size_t>(state.range(0)), kind);
    UsedColors used;
    for (auto _ : state) {
        kestrane::optimizer::FindUsedColors(row, used);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(used.Tables());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void RemapRowBenchmark(benchmark::State& state, Pixels kind) {
    std::vector<std::uint8_t> row = MakeRow(static_cast<std::size_t>(state.range(0)), kind);
    // A map that is its own inverse, so that the row keeps the same mix of indices throughout.
    IndexMap map{};
    for (std::size_t k = 0; k < map.size(); ++k)
        map[k] = static_cast<std::uint8_t>(255 - k);
    for (auto _ : state) {
        kestrane::optimizer::RemapRow(row, map);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(row.data());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A row here is a run of colour-table entries, four bytes each.
void ShadeColorBenchmark(benchmark::State& state) {
    const std::size_t entries = static_cast<std::size_t>(state.range(0)) / sizeof(RGBQUAD);
    std::vector<RGBQUAD> colors(entries);
    std::mt19937 random(7);
    for (RGBQUAD& color : colors)
        color = {static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random()),
                 static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random())};
    std::vector<RGBQUAD> shades(entries);
    for (auto _ : state) {
        for (std::size_t k = 0; k < entries; ++k)
            shades[k] = kestrane::optimizer::ShadeColor(colors[k], k % 2 == 0 ? 60 : 140);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(shades.data());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

constexpr std::int64_t SmallestRow = 64;
constexpr std::int64_t LargestRow = 32 << 10;

} // namespace

BENCHMARK_CAPTURE(CountColorsBenchmark, scattered, Pixels::Scattered)
    ->RangeMultiplier(4)
    ->Range(SmallestRow, LargestRow);
BENCHMARK_CAPTURE(CountColorsBenchmark, one_index, Pixels::OneIndex)
    ->RangeMultiplier(4)
    ->Range(SmallestRow, LargestRow);
BENCHMARK_CAPTURE(FindUsedColorsBenchmark, scattered, Pixels::Scattered)
    ->RangeMultiplier(4)
    ->Range(SmallestRow, LargestRow);
BENCHMARK_CAPTURE(FindUsedColorsBenchmark, one_index, Pixels::OneIndex)
    ->RangeMultiplier(4)
    ->Range(SmallestRow, LargestRow);
BENCHMARK_CAPTURE(RemapRowBenchmark, scattered, Pixels::Scattered)
    ->RangeMultiplier(4)
    ->Range(SmallestRow, LargestRow);
BENCHMARK_CAPTURE(RemapRowBenchmark, one_index, Pixels::OneIndex)
    ->RangeMultiplier(4)
    ->Range(SmallestRow, LargestRow);
BENCHMARK(ShadeColorBenchmark)->RangeMultiplier(4)->Range(SmallestRow, LargestRow);

BENCHMARK_MAIN();
