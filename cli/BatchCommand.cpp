#include "cli/BatchCommand.h"

#include "cli/Processors.h"
#include "optimizer/OptimizeCommand.h"
#include "platform/Exceptions.h"

#include <atomic>
#include <charconv>
#include <ostream>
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
    "  --jobs N   work on N files at once (default: the number of processors)\n"
    "  --help     show this text\n"
    "\n"
    "Prints FILE: MESSAGE for each file. Exit status: 0 when every file was optimized, 1 when\n"
    "any was refused or failed, 2 for a usage error.\n";

} // namespace

FileOutcome OptimizeOneFile(const std::string& fileName, bool bevels) {
    FileOutcome outcome;
    NoScreen screen;
    RecordingDialog dialog(screen, outcome);
    optimizer::CommandHost host{screen, dialog, [bevels] { return bevels; }};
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
    const auto work = [&] {
        for (std::size_t index = next++; index < count; index = next++) {
            if (stopping())
                skipped[index] = 1;
            else
                outcomes[index] = OptimizeOneFile(options.files[index], options.bevels);
            done[index].store(true, std::memory_order_release);
            done[index].notify_one();
        }
    };
    const std::size_t wanted = std::min<std::size_t>(std::max(options.jobs, 1u), count);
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
