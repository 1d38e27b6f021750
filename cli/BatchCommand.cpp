#include "cli/BatchCommand.h"

#include "cli/Processors.h"
#include "optimizer/OptimizeCommand.h"
#include "platform/Exceptions.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif
#include <system_error>
#include <thread>

namespace kestrane::cli {

namespace {

// A batch has nobody to look at a cursor.
class NoScreen final : public platform::TScreen {
protected:
    void ShowCursor(platform::TCursor) override {}
};

class RecordingDialog final : public platform::TMessageDialog {
public:
    RecordingDialog(platform::TScreen& screen, FileOutcome& outcome)
        : TMessageDialog(screen), outcome_(outcome) {}

protected:
    void ShowModal(const std::string& text, platform::TMsgDlgType type) override {
        outcome_.completed = type == platform::TMsgDlgType::mtInformation;
        outcome_.message = text;
    }

private:
    FileOutcome& outcome_;
};

constexpr const char* Usage =
    "Usage: kestrane-optimize [--bevels] [--jobs N] FILE...\n"
    "Packs the used colour-table entries of each 256-colour BMP file at the front of its table,\n"
    "rewrites the pixels to match and saves the file in place.\n"
    "\n"
    "  --bevels   also add a dark (60 %) and a light (140 %) shade of each used colour\n"
    "  --jobs N   work on N files at once (default: the number of processors); files\n"
    "             waiting for the disk to take their new bytes leave room for others\n"
    "  --help     show this text\n"
    "\n"
    "Prints FILE: MESSAGE for each file. Exit status: 0 when every file was optimized, 1 when\n"
    "any was refused or failed, 2 for a usage error.\n";

// How many files may be under way per job, and in all: a file waiting for its flush holds its
// descriptors and its blocks. The flushes of many files at once cost a journaling file system
// little more than one, as it commits them together.
constexpr std::size_t FilesUnderWayPerJob = 32;
constexpr std::size_t MostFilesUnderWay = 64;
// Descriptors a file under way may hold (its directory, itself, its replacement, a watch, a
// recovery copy's), and those kept for everything else.
constexpr std::size_t DescriptorsPerFile = 8;
constexpr std::size_t OtherDescriptors = 64;

// As many files under way as the descriptors this process may open allow, but at least `jobs`.
std::size_t FilesUnderWay(unsigned jobs) {
    std::size_t most = std::min(jobs * FilesUnderWayPerJob, MostFilesUnderWay);
#if !defined(_WIN32)
    rlimit open{};
    if (getrlimit(RLIMIT_NOFILE, &open) == 0 && open.rlim_cur != RLIM_INFINITY)
        most = std::min<std::size_t>(
            most,
            open.rlim_cur > OtherDescriptors
                ? (static_cast<std::size_t>(open.rlim_cur) - OtherDescriptors) / DescriptorsPerFile
                : 0);
#endif
    return std::max<std::size_t>(jobs, most);
}

// A flush that takes longer than this waited for a disk; one on a RAM-backed file system takes
// a few microseconds, unless the thread lost the processor meanwhile. So flushes count as
// waiting once this many more of them have been slow than fast.
constexpr std::chrono::microseconds DiskFlush{500};
constexpr int SlowFlushesToJoin = 4;

// The system's file system, through which the batch's files take turns at the processors: a
// file works only in its turn (Begin to End). Once a flush has been seen to wait for a disk, a
// file gives its turn up while its flushes wait, and the workers beyond `jobs` join in
// (JoinOnceFlushesWait), so that files keep the processors busy and their flushes meet at the
// disk. Where flushes cost nothing that would only add switches between threads.
class TakingTurns final : public platform::FileSystem {
public:
    explicit TakingTurns(unsigned jobs) : free_(jobs) {}

    // A mutex and a condition rather than a semaphore, whose waiting spins: with dozens of files
    // waiting, the spinning took the processors from the files at work.
    void Begin() {
        std::unique_lock lock(mutex_);
        turnFree_.wait(lock, [&] { return free_ > 0; });
        --free_;
    }
    void End() {
        {
            const std::lock_guard lock(mutex_);
            ++free_;
        }
        turnFree_.notify_one();
    }

    // For a worker beyond `jobs`: whether it is to take files, once flushes wait for a disk;
    // false once the batch ends without.
    bool JoinOnceFlushesWait() {
        std::unique_lock lock(mutex_);
        joining_.wait(lock, [&] { return flushesWait_ || ended_; });
        return flushesWait_;
    }
    void EndBatch() {
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
        }
        joining_.notify_all();
    }

    int Flush(int fd) override {
        if (flushesWait_.load(std::memory_order_relaxed)) {
            End();
            const int result = FileSystem::Flush(fd);
            const int error = errno;
            Begin();
            errno = error;
            return result;
        }
        const auto start = std::chrono::steady_clock::now();
        const int result = FileSystem::Flush(fd);
        const bool slow = std::chrono::steady_clock::now() - start > DiskFlush;
        const int error = errno;
        bool join = false;
        {
            const std::lock_guard lock(mutex_);
            slowOverFast_ = std::max(0, slowOverFast_ + (slow ? 1 : -1));
            if (slowOverFast_ >= SlowFlushesToJoin && !flushesWait_) {
                flushesWait_ = true;
                join = true;
            }
        }
        if (join)
            joining_.notify_all();
        errno = error;
        return result;
    }

private:
    std::mutex mutex_;
    std::condition_variable turnFree_;
    std::condition_variable joining_;
    unsigned free_;
    int slowOverFast_ = 0;
    bool ended_ = false;
    std::atomic<bool> flushesWait_{false};
};

} // namespace

FileOutcome OptimizeOneFile(const std::string& fileName, bool bevels,
                            platform::FileSystem& fileSystem) {
    FileOutcome outcome;
    NoScreen screen;
    RecordingDialog dialog(screen, outcome);
    optimizer::CommandHost host{screen, dialog, [bevels] { return bevels; }, fileSystem};
    try {
        optimizer::OptimizeBitmapFile(fileName, host);
    } catch (...) {
        outcome = {false, platform::ReportText(std::current_exception())};
    }
    return outcome;
}

bool RunBatch(const BatchOptions& options, std::ostream& out, std::ostream& err,
              const StopRequested& stopRequested) {
    const std::size_t count = options.files.size();
    std::vector<FileOutcome> outcomes(count);
    // A worker fills in an outcome, or marks a file it was told not to start as skipped, and then
    // raises the file's flag; the printing below waits on the flag of the next file in line.
    std::vector<std::atomic<bool>> done(count);
    std::vector<char> skipped(count, 0);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> outputFailed{false};

    const auto stopping = [&] {
        return outputFailed.load(std::memory_order_relaxed) || (stopRequested && stopRequested());
    };
    const unsigned jobs = std::max(options.jobs, 1u);
    TakingTurns system(jobs);
    const auto work = [&](bool extra) {
        if (extra && !system.JoinOnceFlushesWait())
            return;
        for (std::size_t index = next++; index < count; index = next++) {
            system.Begin();
            if (stopping())
                skipped[index] = 1;
            else
                outcomes[index] = OptimizeOneFile(options.files[index], options.bevels, system);
            system.End();
            done[index].store(true, std::memory_order_release);
            done[index].notify_one();
        }
    };
    const std::size_t wanted = std::min(count, FilesUnderWay(jobs));
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < wanted; ++i) {
        // A system that will start no more threads leaves fewer workers, not a failed batch.
        try {
            workers.emplace_back(work, i >= jobs);
        } catch (const std::system_error&) {
            break;
        }
    }
    if (workers.empty())
        work(false);
    // Before the workers are joined, on every way out: those still waiting to join in are not
    // needed any more.
    struct EndOfBatch {
        TakingTurns& system;
        ~EndOfBatch() { system.EndBatch(); }
    } const endOfBatch{system};

    bool allCompleted = true;
    for (std::size_t index = 0; index < count; ++index) {
        done[index].wait(false, std::memory_order_acquire);
        if (skipped[index]) {
            allCompleted = false;
            continue;
        }
        const FileOutcome outcome = std::move(outcomes[index]);
        allCompleted = allCompleted && outcome.completed;
        if (outputFailed.load(std::memory_order_relaxed))
            continue;
        std::ostream& stream = outcome.completed ? out : err;
        stream << options.files[index] << ": " << outcome.message << '\n';
        stream.flush();
        if (!stream)
            outputFailed.store(true, std::memory_order_relaxed);
    }
    return allCompleted;
}

int RunOptimizeTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                    const StopRequested& stopRequested) {
    BatchOptions options;
    options.jobs = UsableProcessors();
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
            options.files.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "--help") {
            out << Usage;
            return 0;
        } else if (argument == "--bevels") {
            options.bevels = true;
        } else if (argument == "--jobs" || argument.starts_with("--jobs=")) {
            std::string value;
            if (argument == "--jobs") {
                if (i + 1 == arguments.size()) {
                    err << "kestrane-optimize: --jobs needs a number\n" << Usage;
                    return 2;
                }
                value = arguments[++i];
            } else {
                value = argument.substr(7);
            }
            unsigned jobs = 0;
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), jobs);
            if (error != std::errc{} || end != value.data() + value.size() || jobs == 0) {
                err << "kestrane-optimize: --jobs needs a whole number of at least 1\n" << Usage;
                return 2;
            }
            options.jobs = jobs;
        } else {
            err << "kestrane-optimize: unknown option " << argument << '\n' << Usage;
            return 2;
        }
    }
    if (options.files.empty()) {
        err << "kestrane-optimize: no file given\n" << Usage;
        return 2;
    }
    return RunBatch(options, out, err, stopRequested) ? 0 : 1;
}

} // namespace kestrane::cli
