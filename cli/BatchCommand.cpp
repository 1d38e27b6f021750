#include "cli/BatchCommand.h"

#include "optimizer/OptimizeCommand.h"
#include "platform/Exceptions.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <ostream>
#include <sched.h>
#include <semaphore>
#include <sys/resource.h>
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

// The processors this process may run on: under taskset or a container's CPU limit that is fewer
// than the machine has, and more workers than that only take turns.
unsigned DefaultJobs() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<unsigned>(CPU_COUNT(&allowed));
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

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
    rlimit open{};
    if (getrlimit(RLIMIT_NOFILE, &open) == 0 && open.rlim_cur != RLIM_INFINITY)
        most = std::min<std::size_t>(
            most,
            open.rlim_cur > OtherDescriptors
                ? (static_cast<std::size_t>(open.rlim_cur) - OtherDescriptors) / DescriptorsPerFile
                : 0);
    return std::max<std::size_t>(jobs, most);
}

// The system's file system, through which the batch's files take turns at the processors: a
// file works only in its turn (Begin to End), and gives the turn up while a flush waits for the
// disk.
class TakingTurns final : public platform::FileSystem {
public:
    explicit TakingTurns(unsigned jobs) : turns_(static_cast<std::ptrdiff_t>(jobs)) {}

    void Begin() { turns_.acquire(); }
    void End() { turns_.release(); }

    int Flush(int fd) override {
        End();
        const int result = FileSystem::Flush(fd);
        const int error = errno;
        Begin();
        errno = error;
        return result;
    }

private:
    std::counting_semaphore<> turns_;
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
    const auto work = [&] {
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
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    if (workers.empty())
        work();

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
    options.jobs = DefaultJobs();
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
