// Memory the -r walk holds at its peak, and its speed, down a tree one directory wide and
// hundreds deep with names as long as a file system takes: what a hostile user can leave in a
// shared directory for someone else's batch to walk; and over one directory of many pictures.

#include "cli/FileWalk.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <malloc.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<std::size_t> held{0};
std::atomic<std::size_t> peak{0};

void Took(void* block) {
    if (block == nullptr)
        throw std::bad_alloc();
    const std::size_t now = held += malloc_usable_size(block);
    for (std::size_t before = peak; now > before && !peak.compare_exchange_weak(before, now);) {
    }
}

} // namespace

// Every allocation of the program counted, so that the peak of what is held shows.
void* operator new(std::size_t size) {
    void* block = std::malloc(size);
    Took(block);
    return block;
}
namespace {
void Release(void* block) noexcept {
    held -= malloc_usable_size(block);
    std::free(block);
}
} // namespace
void operator delete(void* block) noexcept {
    Release(block);
}
void operator delete(void* block, std::size_t) noexcept {
    Release(block);
}

namespace {

// `levels` directories one in the other, each name 255 bytes, a picture's name every 100 levels
// and `atBottom` more in the deepest; made through each directory's descriptor, as no path
// reaches that deep.
std::filesystem::path MakeDeepTree(int levels, int atBottom = 0) {
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("kestrane-walk-" + std::to_string(getpid()));
    std::filesystem::create_directory(root);
    const std::string name(255, 'n');
    int at = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < levels; ++level) {
        if (level % 100 == 0)
            close(openat(at, "x.bmp", O_WRONLY | O_CREAT, 0644));
        mkdirat(at, name.c_str(), 0755);
        const int below = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(at);
        at = below;
    }
    for (int file = 0; file < atBottom; ++file)
        close(openat(at, ("y" + std::to_string(file) + ".bmp").c_str(), O_WRONLY | O_CREAT, 0644));
    close(at);
    return root;
}

// Removes the tree from the bottom up, through descriptors too.
void RemoveDeepTree(const std::filesystem::path& root, int levels, int atBottom = 0) {
    const std::string name(255, 'n');
    for (int level = levels; level >= 0; --level) {
        int at = open(root.c_str(), O_RDONLY | O_DIRECTORY);
        for (int step = 0; step < level; ++step) {
            const int below = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
            close(at);
            at = below;
        }
        unlinkat(at, "x.bmp", 0);
        if (level == levels)
            for (int file = 0; file < atBottom; ++file)
                unlinkat(at, ("y" + std::to_string(file) + ".bmp").c_str(), 0);
        unlinkat(at, name.c_str(), AT_REMOVEDIR);
        close(at);
    }
    rmdir(root.c_str());
}

void DeepWalkBenchmark(benchmark::State& state) {
    const int levels = static_cast<int>(state.range(0));
    const std::filesystem::path root = MakeDeepTree(levels);
    std::size_t largest = 0;
    for (auto _ : state) {
        peak = held.load();
        const std::size_t start = held;
        std::size_t found = 0;
        {
            kestrane::cli::FileWalk walk({root.string()}, /*recursive=*/true);
            for (auto next = walk.Next(); next; next = walk.Next())
                ++found;
        }
        benchmark::DoNotOptimize(found);
        largest = std::max(largest, peak - start);
    }
    state.counters["peak_MiB"] = static_cast<double>(largest) / (1 << 20);
    state.SetItemsProcessed(state.iterations() * levels);
    RemoveDeepTree(root, levels);
}
BENCHMARK(DeepWalkBenchmark)->Arg(500)->Arg(1500)->Unit(benchmark::kMillisecond);

// Files handed out per second from a directory 500 levels down: each one's name is made anew.
void DeepFilesBenchmark(benchmark::State& state) {
    constexpr int Levels = 500;
    const int files = static_cast<int>(state.range(0));
    const std::filesystem::path root = MakeDeepTree(Levels, files);
    for (auto _ : state) {
        std::size_t found = 0;
        kestrane::cli::FileWalk walk({root.string()}, /*recursive=*/true);
        for (auto next = walk.Next(); next; next = walk.Next())
            found += next->name.size();
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * files);
    RemoveDeepTree(root, Levels, files);
}
BENCHMARK(DeepFilesBenchmark)->Arg(2000)->Unit(benchmark::kMillisecond);

// One directory of `files` pictures, read `namesAtOnce` names at a time: the memory the walk holds
// at its peak and the files it hands out per second. Made under $TMPDIR (a RAM disk there measures
// the walk, not the disk).
void WideWalkBenchmark(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const auto namesAtOnce = static_cast<std::size_t>(state.range(1));
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("kestrane-wide-" + std::to_string(getpid()));
    std::filesystem::create_directory(root);
    const int at = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    // Made in a scrambled order, as names come to a directory.
    for (int file = 0; file < files; ++file)
        close(openat(at, ("tiny" + std::to_string(file * 7919 % files + 1000000) + ".bmp").c_str(),
                     O_WRONLY | O_CREAT, 0644));
    std::size_t largest = 0;
    for (auto _ : state) {
        peak = held.load();
        const std::size_t start = held;
        std::size_t found = 0;
        {
            kestrane::cli::FileWalk walk({root.string()}, /*recursive=*/true, {}, {}, namesAtOnce);
            for (auto next = walk.Next(); next; next = walk.Next())
                ++found;
        }
        benchmark::DoNotOptimize(found);
        largest = std::max(largest, peak - start);
    }
    state.counters["peak_MiB"] = static_cast<double>(largest) / (1 << 20);
    state.SetItemsProcessed(state.iterations() * files);
    for (int file = 0; file < files; ++file)
        unlinkat(at, ("tiny" + std::to_string(file * 7919 % files + 1000000) + ".bmp").c_str(), 0);
    close(at);
    rmdir(root.c_str());
}
BENCHMARK(WideWalkBenchmark)
    ->ArgsProduct({{50000, 200000}, {1024, 4096, 16384, 32768, 65536, 1 << 20}})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
