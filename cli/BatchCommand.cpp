#include "cli/BatchCommand.h"

#include "cli/FileWalk.h"
#include "cli/Progress.h"
#include "cli/StandardStreams.h"
#include "optimizer/OptimizeCommand.h"
#include "platform/Exceptions.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <ostream>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace kestrane::cli {

namespace {

// A batch has nobody to look at a cursor.
class NoScreen final : public platform::TScreen {
protected:
    void ShowCursor(platform::TCursor) override {}
};

// What the command showed, if anything, and how it ended.
struct Attempt {
    enum class Shown { Nothing, Completion, Refusal, Failure } shown = Shown::Nothing;
    std::string message;
};

class RecordingDialog final : public platform::TMessageDialog {
public:
    RecordingDialog(platform::TScreen& screen, Attempt& attempt)
        : TMessageDialog(screen), attempt_(attempt) {}

protected:
    void ShowModal(const std::string& text, platform::TMsgDlgType type) override {
        attempt_.shown = type == platform::TMsgDlgType::mtInformation ? Attempt::Shown::Completion
                                                                      : Attempt::Shown::Refusal;
        attempt_.message = text;
    }

private:
    Attempt& attempt_;
};

Attempt Run(const std::string& fileName, bool bevels, const optimizer::RunSettings& settings) {
    Attempt attempt;
    NoScreen screen;
    RecordingDialog dialog(screen, attempt);
    optimizer::CommandHost host{screen, dialog, [bevels] { return bevels; }};
    try {
        optimizer::OptimizeBitmapFile(fileName, host, settings);
    } catch (...) {
        // A file that is no bitmap at all is refused as the command refuses one it cannot take.
        bool invalid = false;
        try {
            throw;
        } catch (const platform::EInvalidGraphic&) {
            invalid = true;
        } catch (...) {
        }
        attempt = {invalid ? Attempt::Shown::Refusal : Attempt::Shown::Failure,
                   platform::ReportText(std::current_exception())};
    }
    return attempt;
}

// Where --dir puts the result for `file`: at its path from the current directory.
std::string MirroredPath(const std::string& directory, const std::string& file) {
    const std::filesystem::path relative =
        std::filesystem::absolute(file).lexically_normal().lexically_relative(
            std::filesystem::current_path());
    return (std::filesystem::path(directory) / relative).string();
}

FileResult Fail(FileResult result, std::string message) {
    result.outcome = Outcome::Failed;
    result.message = std::move(message);
    return result;
}

FileResult Work(const FoundFile& found, const ToolOptions& options) {
    const auto started = std::chrono::steady_clock::now();
    FileResult result;
    result.name = found.name;
    if (!found.failure.empty())
        return Fail(std::move(result), found.failure);

    optimizer::RunSettings settings;
    settings.checkOnly = options.check;
    settings.keepTimes = options.preserve;
    settings.findings = &result.findings;
    std::string input = found.name;
    std::optional<StreamScratch> scratch;
    if (input == "-" || options.ToStandardOutput()) {
        scratch.emplace();
        if (!scratch->Ready())
            return Fail(std::move(result),
                        "Cannot create a scratch directory for " +
                            std::string(input == "-" ? "standard input." : "standard output."));
    }
    if (input == "-") {
        if (!scratch->TakeStandardInput())
            return Fail(std::move(result), "Cannot read standard input.");
        input = scratch->InputPath();
    }
    if (options.ToStandardOutput()) {
        settings.outputName = scratch->OutputPath();
    } else if (options.output) {
        settings.outputName = *options.output;
    } else if (options.directory) {
        settings.outputName = MirroredPath(*options.directory, found.name);
        // A directory that cannot be made shows as the file that cannot be created in it.
        std::error_code ignored;
        std::filesystem::create_directories(
            std::filesystem::path(settings.outputName).parent_path(), ignored);
    }

    const Attempt attempt = Run(input, options.bevels, settings);
    result.message = scratch ? scratch->Shown(attempt.message) : attempt.message;
    switch (attempt.shown) {
    case Attempt::Shown::Nothing: // a check's answer
        result.outcome = result.findings.bytesChanged ? Outcome::Optimized : Outcome::Unchanged;
        result.message = CheckMessage(result.findings.bytesChanged);
        break;
    case Attempt::Shown::Completion:
        result.outcome = result.findings.bytesChanged ? Outcome::Optimized : Outcome::Unchanged;
        break;
    case Attempt::Shown::Refusal:
        result.outcome = Outcome::Refused;
        break;
    case Attempt::Shown::Failure:
        result.outcome = Outcome::Failed;
        break;
    }
    if (options.ToStandardOutput() && attempt.shown == Attempt::Shown::Completion &&
        !scratch->GiveStandardOutput())
        result = Fail(std::move(result), "Cannot write standard output.");
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

bool Succeeded(Outcome outcome, bool check) {
    return outcome == Outcome::Unchanged || (!check && outcome == Outcome::Optimized);
}

bool IsTerminal(const std::ostream& stream) {
    if (&stream == &std::cout)
        return isatty(STDOUT_FILENO) == 1;
    return (&stream == &std::cerr || &stream == &std::clog) && isatty(STDERR_FILENO) == 1;
}

// A file handed to a worker: its result, and whether it is there yet.
struct Slot {
    FoundFile file;
    FileResult result;
    bool skipped = false;
    std::atomic<bool> done{false};
};

} // namespace

FileOutcome OptimizeOneFile(const std::string& fileName, bool bevels) {
    const Attempt attempt = Run(fileName, bevels, {});
    return {attempt.shown == Attempt::Shown::Completion, attempt.message};
}

int RunBatch(const ToolOptions& options, std::ostream& out, std::ostream& err,
             const StopRequested& stopRequested) {
    const auto started = std::chrono::steady_clock::now();
    FileWalk walk(options.files, options.recursive, options.directory.value_or(""));
    // Workers take the next file from the walk and append its slot, under the lock; the slots
    // stay where they are (a deque), so each worker then fills in its own without it. The
    // printing below waits for the next slot in line to appear, and then on its flag.
    std::deque<Slot> slots;
    bool walked = false;
    std::mutex lock;
    std::condition_variable appended;
    std::atomic<bool> outputFailed{false};

    const auto stopping = [&] {
        return outputFailed.load(std::memory_order_relaxed) || (stopRequested && stopRequested());
    };
    const auto work = [&] {
        for (;;) {
            Slot* slot = nullptr;
            {
                const std::lock_guard held(lock);
                std::optional<FoundFile> next;
                if (!walked && !stopping())
                    next = walk.Next();
                if (!next) {
                    walked = true;
                    appended.notify_all();
                    return;
                }
                slot = &slots.emplace_back();
                slot->file = std::move(*next);
            }
            appended.notify_all();
            if (stopping())
                slot->skipped = true;
            else
                slot->result = Work(slot->file, options);
            slot->done.store(true, std::memory_order_release);
            slot->done.notify_one();
        }
    };
    std::vector<std::jthread> workers;
    for (unsigned i = 0; i < std::max(options.jobs, 1u); ++i) {
        // A system that will start no more threads leaves fewer workers, not a failed batch.
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    if (workers.empty())
        work();

    Report report(
        {options.check, options.quiet, options.verbose, options.json, options.ToStandardOutput()},
        out, err);
    ProgressBar progress(err, IsTerminal(err) && !options.quiet && !options.json);
    bool allSucceeded = true;
    for (std::size_t index = 0;; ++index) {
        Slot* slot = nullptr;
        std::optional<std::size_t> total;
        {
            std::unique_lock held(lock);
            appended.wait(held, [&] { return index < slots.size() || walked; });
            if (index == slots.size())
                break;
            slot = &slots[index];
            // Files given by name are all known at once; a walk's only once it has ended.
            if (walked)
                total = slots.size();
            else if (!options.recursive)
                total = options.files.size();
        }
        slot->done.wait(false, std::memory_order_acquire);
        if (slot->skipped) {
            allSucceeded = false;
            continue;
        }
        allSucceeded = allSucceeded && Succeeded(slot->result.outcome, options.check);
        if (outputFailed.load(std::memory_order_relaxed))
            continue;
        // The bar makes way for a line that goes to a terminal, its own or another.
        if (std::ostream* stream = report.StreamFor(slot->result);
            stream == &err || (stream != nullptr && IsTerminal(*stream)))
            progress.Clear();
        if (!report.File(slot->result))
            outputFailed.store(true, std::memory_order_relaxed);
        progress.Show(index + 1, total);
        // Its result is reported; a tree of many files need not keep them all.
        slot->result = {};
    }
    progress.Finish();
    workers.clear();
    if (!outputFailed.load(std::memory_order_relaxed))
        report.Summary(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return allSucceeded ? 0 : 1;
}

int RunOptimizeTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                    const StopRequested& stopRequested) {
    auto parsed = ParseOptions(arguments);
    if (const EarlyExit* exit = std::get_if<EarlyExit>(&parsed)) {
        (exit->status == 0 ? out : err) << exit->text;
        return exit->status;
    }
    return RunBatch(std::get<ToolOptions>(parsed), out, err, stopRequested);
}

} // namespace kestrane::cli
