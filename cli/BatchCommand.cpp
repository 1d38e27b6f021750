#include "cli/BatchCommand.h"

#include "cli/FileWalk.h"
#include "cli/FilesAtWork.h"
#include "cli/OutputPlace.h"
#include "cli/PathText.h"
#include "cli/Progress.h"
#include "cli/StandardStreams.h"
#include "optimizer/OptimizeCommand.h"
#include "optimizer/RowRemap.h"
#include "platform/DiskWaits.h"
#include "platform/Exceptions.h"
#include "platform/SaveNames.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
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

// What the command showed, if anything, and how it ended.
struct Attempt {
    enum class Shown { Nothing, Completion, Refusal, Failure } shown = Shown::Nothing;
    std::string message;
    std::string reason; // of a failure, or of a file that is no bitmap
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

// How many files may be under way per job, and in all: a file waiting for its flush holds its
// descriptors and its blocks. The flushes of many files at once cost a journaling file system
// little more than one, as it commits them together.
constexpr std::size_t FilesUnderWayPerJob = 32;
constexpr std::size_t MostFilesUnderWay = 64;
// Descriptors a file under way may hold (its directory, itself, its replacement, a watch, a
// recovery copy's), and those kept for everything else (the standard streams, the walk's
// directories, the watch instance): at most this many, or a quarter of a small limit.
constexpr std::size_t DescriptorsPerFile = 8;
constexpr std::size_t OtherDescriptors = 64;

// As many files under way as the descriptors this process may open allow, and at least one:
// `jobs` of them at most while flushes take no time, more once they wait for a disk.
std::size_t FilesUnderWay(unsigned jobs) {
    std::size_t most =
        std::max<std::size_t>(jobs, std::min(jobs * FilesUnderWayPerJob, MostFilesUnderWay));
#if !defined(_WIN32)
    rlimit open{};
    if (getrlimit(RLIMIT_NOFILE, &open) == 0 && open.rlim_cur != RLIM_INFINITY) {
        const auto limit = static_cast<std::size_t>(open.rlim_cur);
        const std::size_t others = std::min(OtherDescriptors, limit / 4);
        most = std::min(most, (limit - others) / DescriptorsPerFile);
    }
#endif
    return std::max<std::size_t>(1, most);
}

// The files of the command line whose names beside them are looked up before the saves begin, at
// most: each costs a few microseconds and some of the kernel's memory for the names it keeps.
constexpr std::size_t FilesLookedUpAhead = 4096;
constexpr std::size_t FilesLookedUpPerThread = 64;

// A save in place first looks beside its file for the leftovers of an interrupted one, names that
// are seldom there. Where all the files lie in one directory, every such look made while the
// others' saves change that directory waits for them, and they for it: a batch of 2,000 small
// files on ext4 took twice as long as without the looks. Made all at once before, on every job's
// thread, they cost a few milliseconds, and the saves' own looks find their answers in the
// system's cache (NamesAhead), exact still.
// An interruption ends the looks where they are: no save that they are for will start.
void LookUpAhead(const std::vector<std::string>& files, unsigned jobs, platform::FileSystem& system,
                 const std::function<bool()>& stopping) {
    const std::size_t count = std::min(files.size(), FilesLookedUpAhead);
    if (count == 0)
        return;
    // No threads where the first file's directory keeps nothing looked up (a RAM disk).
    platform::NamesAhead probe(system);
    probe.LookUp(files[0]);
    if (!probe.Kept() || stopping())
        return;
    const std::size_t threads =
        std::min<std::size_t>(jobs, (count + FilesLookedUpPerThread - 1) / FilesLookedUpPerThread);
    const auto lookUp = [&](std::size_t first) {
        platform::NamesAhead names(system);
        for (std::size_t index = first; index < count && !stopping(); index += threads)
            names.LookUp(files[index]);
    };
    std::vector<std::jthread> helpers;
    for (std::size_t thread = 1; thread < threads; ++thread) {
        try {
            helpers.emplace_back(lookUp, thread);
        } catch (const std::system_error&) {
            break;
        }
    }
    // What a thread that would not start would have looked up is only looked up later.
    if (threads > 0)
        lookUp(0);
}

// A flush that takes longer than this waited for a disk; one on a RAM-backed file system takes
// a few microseconds, unless the thread lost the processor meanwhile. So flushes count as
// waiting once this many more of them have been slow than fast.
constexpr std::chrono::microseconds DiskFlush{500};
constexpr int SlowFlushesToJoin = 4;

// The turns at the processors that the batch's files take: a file works only in its turn (Begin
// to End). Once a flush has been seen to wait for a disk, a file gives its turn up while it waits
// for one, and workers beyond `jobs` are started (JoinOnceFlushesWait), so that files keep the
// processors busy and their flushes meet at the disk. Where flushes cost nothing that would only
// add switches between threads. It hears of the flushes from the saves of the threads that have
// made it their DiskWaits.
class Turns final : public platform::DiskWaits, public optimizer::SpareCores {
public:
    explicit Turns(unsigned jobs) : free_(jobs) {}

    // Turns that no file has: a large picture's remap borrows them for its helper threads.
    unsigned Take(unsigned most) override {
        const std::lock_guard lock(mutex_);
        const unsigned taken = std::min(most, free_);
        free_ -= taken;
        return taken;
    }
    void Give(unsigned count) override {
        {
            const std::lock_guard lock(mutex_);
            free_ += count;
        }
        turnFree_.notify_all();
    }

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

    // Waits until flushes wait for a disk (true), or the batch has ended without (false): whether
    // workers beyond `jobs` are to take files.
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

    void Waiting() override {
        gaveUpTurn_ = flushesWait_.load(std::memory_order_relaxed);
        if (gaveUpTurn_)
            End();
    }
    void Waited(std::chrono::steady_clock::duration took) override {
        if (gaveUpTurn_) {
            gaveUpTurn_ = false;
            Begin();
            return;
        }
        bool join = false;
        {
            const std::lock_guard lock(mutex_);
            slowOverFast_ = std::max(0, slowOverFast_ + (took > DiskFlush ? 1 : -1));
            if (slowOverFast_ >= SlowFlushesToJoin && !flushesWait_) {
                flushesWait_ = true;
                join = true;
            }
        }
        if (join)
            joining_.notify_all();
    }

private:
    // Whether the calling thread gave its turn up for the flush it waits for.
    static thread_local bool gaveUpTurn_;

    std::mutex mutex_;
    std::condition_variable turnFree_;
    std::condition_variable joining_;
    unsigned free_;
    int slowOverFast_ = 0;
    bool ended_ = false;
    std::atomic<bool> flushesWait_{false};
};

thread_local bool Turns::gaveUpTurn_ = false;

// The system's words for the error behind a failure, as strerror gives them. Asked only of the
// failures raised where a system call failed; the others say why in their message.
std::string SystemReason(const platform::Exception& error) {
    return error.SystemError() == 0 ? std::string() : std::strerror(error.SystemError());
}

// Why a file that could not be opened was not: a directory, or anything else that is not a
// regular file (a pipe, a device), which the file layer does not open at all, or the system's
// own words.
std::string WhyNotOpened(const std::string& name, const platform::Exception& error) {
    std::error_code ignored;
    const std::filesystem::file_status status = std::filesystem::status(PathOf(name), ignored);
    if (std::filesystem::is_directory(status))
        return "it is a directory";
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
        error.SystemError() == 0)
        return "it is not a regular file";
    return SystemReason(error);
}

// Why a walk could not read a directory, in the system's words; empty for anything else.
std::string WhyNotWalked(const std::string& name) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(PathOf(name), error);
    if (error)
        return error.message();
    if (!std::filesystem::is_directory(status))
        return {};
    std::filesystem::directory_iterator listing(PathOf(name), error);
    return error ? error.message() : std::string();
}

// Why the image object took a file for no bitmap, from its first bytes.
std::string WhyNoBitmap(const std::string& fileName) {
    std::ifstream file(PathOf(fileName), std::ios::binary);
    std::array<char, 54> head{};
    file.read(head.data(), head.size());
    const auto got = static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0));
    const std::optional<optimizer::HeaderRefusal> refusal = optimizer::RefusalOfHeaders(
        std::span(reinterpret_cast<const std::uint8_t*>(head.data()), got));
    if (refusal)
        return refusal->reason;
    return got < 18 ? "the file is " + std::to_string(got) + " bytes, too short for a BMP file"
                    : std::string();
}

// The run's own copy of standard input is rewritten without waiting for the disk: it is thrown
// away once it is on standard output, and a crash loses it however much of it was flushed.
class UnflushedScratch final : public platform::FileSystem {
public:
    int StartWriteBack(int, std::int64_t, std::int64_t) override { return 0; }
    int Flush(int) override { return 0; }
};

Attempt Run(const std::string& fileName, bool bevels, const optimizer::RunSettings& settings,
            platform::FileSystem& fileSystem) {
    Attempt attempt;
    NoScreen screen;
    RecordingDialog dialog(screen, attempt);
    optimizer::CommandHost host{screen, dialog, [bevels] { return bevels; }, fileSystem};
    try {
        optimizer::OptimizeBitmapFile(fileName, host, settings);
    } catch (...) {
        // A file that is no bitmap at all is refused as the command refuses one it cannot take.
        bool invalid = false;
        std::string reason;
        try {
            throw;
        } catch (const platform::EInvalidGraphic&) {
            invalid = true;
            reason = WhyNoBitmap(fileName);
        } catch (const platform::EFOpenError& error) {
            reason = WhyNotOpened(fileName, error);
        } catch (const platform::EFCreateError& error) {
            reason = SystemReason(error);
        } catch (const platform::EReadError& error) {
            reason = SystemReason(error);
        } catch (const platform::EWriteError& error) {
            reason = SystemReason(error);
        } catch (const platform::EWriteInPlaceError& error) {
            reason = SystemReason(error);
        } catch (...) {
        }
        attempt = {invalid ? Attempt::Shown::Refusal : Attempt::Shown::Failure,
                   platform::ReportText(std::current_exception()), std::move(reason)};
    }
    return attempt;
}

FileResult Fail(FileResult result, std::string message) {
    result.outcome = Outcome::Failed;
    result.message = std::move(message);
    return result;
}

FileResult Work(const FoundFile& found, const ToolOptions& options,
                platform::FileSystem& fileSystem, optimizer::SpareCores& cores,
                MadeDirectories& made, const StopRequested& stop,
                std::function<bool(const platform::FileIdentity&)> opened) {
    const auto started = std::chrono::steady_clock::now();
    FileResult result;
    result.name = found.name;
    if (!found.failure.empty()) {
        result.reason = WhyNotWalked(found.name);
        return Fail(std::move(result), found.failure);
    }
    // A file the walk found that standard output goes to: saved, it would take the lines into the
    // picture, or lose them with the old file. Passed over, as cat passes over an input that is
    // its output; files named on the command line were refused before the run began.
    if (found.foundIn && !options.check && !options.output && StandardOutputIsRegularFile()) {
        const std::string written =
            options.directory ? MirroredPath(*options.directory, found.name) : found.name;
        if (StandardOutputIsFile(written)) {
            result.reason = "standard output goes to the file";
            return Fail(std::move(result), "Not written: standard output goes to " + written + ".");
        }
    }
    // Opened by its name: not once that leads elsewhere than where the walk found it.
    if (found.foundIn && !found.foundIn->StillNamed())
        return Fail(std::move(result), "Cannot open directory " + found.foundIn->Path() + ".");

    optimizer::RunSettings settings;
    settings.checkOnly = options.check;
    settings.keepTimes = options.preserve;
    settings.findings = &result.findings;
    settings.spareCores = &cores;
    settings.fileOpened = std::move(opened);
    if (found.foundIn)
        settings.directory = found.foundIn->WhichDirectory();
    std::string input = found.name;
    // The picture written to the very file read would go there outside the save, over bytes
    // still to be read or after them: refused before anything is written, as cat refuses it.
    if (options.ToStandardOutput() && StandardOutputIsFile(input)) {
        result.reason = "standard output is the file read";
        return Fail(std::move(result), "Cannot write standard output.");
    }
    std::optional<StreamScratch> scratch;
    if (input == "-" || options.ToStandardOutput()) {
        scratch.emplace();
        if (!scratch->Ready()) {
            result.reason = scratch->Failure();
            return Fail(std::move(result),
                        "Cannot create a scratch directory for " +
                            std::string(input == "-" ? "standard input." : "standard output."));
        }
    }
    if (input == "-") {
        const auto refused = [](std::span<const std::uint8_t> head) {
            return optimizer::RefusalOfHeaders(head).has_value();
        };
        if (!scratch->TakeStandardInput(stop, refused)) {
            result.reason = scratch->Failure();
            return Fail(std::move(result), "Cannot read standard input.");
        }
        input = scratch->InputPath();
    }
    std::string unmade; // why the directory for the result could not be made
    if (options.ToStandardOutput()) {
        // The copy of standard input is the run's own: rewritten where it is, not in memory.
        if (input != scratch->InputPath())
            settings.outputName = scratch->OutputPath();
    } else if (options.output) {
        settings.outputName = *options.output;
    } else if (options.directory) {
        settings.outputName = MirroredPath(*options.directory, found.name);
        unmade = made.Make(TextOf(PathOf(settings.outputName).parent_path()));
    }

    if (!options.ToStandardOutput())
        result.outputName = settings.outputName;
    UnflushedScratch unflushed;
    const bool scratchInPlace =
        scratch && input == scratch->InputPath() && settings.outputName.empty();
    const Attempt attempt =
        Run(input, options.bevels, settings, scratchInPlace ? unflushed : fileSystem);
    result.message = scratch ? scratch->Shown(attempt.message) : attempt.message;
    result.reason = !attempt.reason.empty() ? attempt.reason : result.findings.reason;
    if (attempt.shown == Attempt::Shown::Failure && !unmade.empty())
        result.reason = unmade;
    // Refused at the opening because the directory's name led elsewhere by then.
    if (attempt.shown == Attempt::Shown::Failure && found.foundIn && !found.foundIn->StillNamed())
        result.message = "Cannot open directory " + found.foundIn->Path() + ".";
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
        !scratch->GiveStandardOutput(settings.outputName.empty() ? input : settings.outputName)) {
        result.reason = scratch->Failure();
        result = Fail(std::move(result), "Cannot write standard output.");
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

bool Succeeded(Outcome outcome, const ToolOptions& options) {
    return outcome == Outcome::Unchanged || (!options.check && outcome == Outcome::Optimized) ||
           (options.ignoreRefused && outcome == Outcome::Refused);
}

// A file handed to a worker: its result, and whether it is there yet.
struct Slot {
    FoundFile file;
    FileResult result;
    bool skipped = false;
    bool done = false; // under the batch's lock
};

} // namespace

FileOutcome OptimizeOneFile(const std::string& fileName, bool bevels,
                            platform::FileSystem& fileSystem) {
    const Attempt attempt = Run(fileName, bevels, {}, fileSystem);
    return {attempt.shown == Attempt::Shown::Completion, attempt.message};
}

int RunBatch(const ToolOptions& options, std::ostream& out, std::ostream& err,
             const StopRequested& stopRequested, platform::FileSystem& system) {
    const auto started = std::chrono::steady_clock::now();
    FileWalk walk(options.files, options.recursive, options.directory.value_or(""), stopRequested);
    Report report(
        {options.check, options.quiet, options.verbose, options.json, options.ToStandardOutput()},
        out, err);
    ProgressBar progress(err, ShowsProgress(err) && !options.quiet && !options.json);
    const bool outIsTerminal = IsTerminal(out);

    // Workers take the next file from the walk and append its slot, under the lock; the slots
    // stay where they are (a deque), so each worker then fills in its own without it. The worker
    // that finishes the file next in line prints it and every finished one after it, so that
    // lines come in the order of the files and nobody waits for them: a thread woken for each
    // line took the processors from the files. A slot goes once its line is printed, and no file
    // is taken while too many wait for theirs, so that a batch's memory follows the files under
    // way, not the files of the batch.
    std::deque<Slot> slots; // from the first one not yet printed on
    bool walked = false;
    std::size_t printed = 0; // the files whose lines are printed, and the index of slots.front()
    std::size_t taken = 0;   // the files taken from the walk
    std::condition_variable room; // a slot went
    bool printing = false;        // a worker is printing, and prints what is finished meanwhile too
    std::mutex lock;
    std::atomic<bool> outputFailed{false};
    bool allSucceeded = true;

    const auto print = [&](Slot& slot, std::size_t index, std::optional<std::size_t> total) {
        if (slot.skipped) {
            allSucceeded = false;
            return;
        }
        // Metadata asked for and not kept fails the run, as it does cp -p's.
        allSucceeded = allSucceeded && Succeeded(slot.result.outcome, options) &&
                       slot.result.findings.notKept.empty();
        if (outputFailed.load(std::memory_order_relaxed))
            return;
        // The bar makes way for a line that goes to a terminal, its own or another.
        if (std::ostream* stream = report.StreamFor(slot.result);
            stream == &err || (stream == &out && outIsTerminal) ||
            !slot.result.findings.notKept.empty())
            progress.Clear();
        // A line nobody got is a file nobody was told about.
        if (!report.File(slot.result)) {
            outputFailed.store(true, std::memory_order_relaxed);
            allSucceeded = false;
        }
        progress.Show(index + 1, total);
    };
    // Under the lock, which it lets go of while it prints.
    const auto printFinished = [&](std::unique_lock<std::mutex>& held) {
        if (printing)
            return;
        printing = true;
        // Only the printer takes slots off the front; the workers add theirs at the back, which
        // leaves this one where it is.
        while (!slots.empty() && slots.front().done) {
            Slot& slot = slots.front();
            // Files given by name are all known at once; a walk's only once it has ended.
            std::optional<std::size_t> total;
            if (walked)
                total = taken;
            else if (!options.recursive)
                total = options.files.size();
            held.unlock();
            print(slot, printed, total);
            held.lock();
            slots.pop_front();
            ++printed;
            room.notify_one();
        }
        printing = false;
    };

    const auto stopping = [&] {
        return outputFailed.load(std::memory_order_relaxed) || (stopRequested && stopRequested());
    };
    const unsigned jobs = std::max(options.jobs, 1u);
    Turns turns(jobs);
    // Outlives the workers: the directories are looked at once every file is done.
    MadeDirectories made;
    FilesAtWork atWork;
    std::optional<ResultPlaces> places;
    if (options.directory && WalkMayMeetItself(options.files, options.recursive))
        places.emplace();
    std::atomic<std::size_t> working{0};
    // Files given by name are known in number; a walk may find any number.
    const std::size_t wanted = options.recursive
                                   ? FilesUnderWay(jobs)
                                   : std::min(options.files.size(), FilesUnderWay(jobs));
    // Lines that may wait behind a slow file before the workers wait for it too.
    const std::size_t waiting = std::max<std::size_t>(4 * wanted, 64);
    const auto work = [&] {
        const platform::WaitsHeardBy flushesHeard(turns);
        for (;;) {
            Slot* slot = nullptr;
            {
                std::unique_lock held(lock);
                room.wait(held, [&] { return slots.size() < waiting || walked || stopping(); });
                std::optional<FoundFile> next;
                if (!walked && !stopping())
                    next = walk.Next();
                if (!next) {
                    walked = true;
                    room.notify_all();
                    break;
                }
                // In the walk's order, so that the first found keeps its place.
                if (places && next->failure.empty()) {
                    const std::string place = MirroredPath(*options.directory, next->name);
                    if (const std::optional<std::string> other = places->Take(place, next->name))
                        next->failure =
                            "Not written: " + place + " holds the result of " + *other + ".";
                }
                slot = &slots.emplace_back();
                slot->file = std::move(*next);
                ++taken;
            }
            {
                FilesAtWork::Hold hold(atWork, [&](bool waits) {
                    if (waits)
                        turns.End();
                    else
                        turns.Begin();
                });
                turns.Begin();
                if (stopping())
                    slot->skipped = true;
                else
                    slot->result =
                        Work(slot->file, options, system, turns, made, stopping,
                             [&](const platform::FileIdentity& file) { return hold.Opened(file); });
                turns.End();
            }
            std::unique_lock held(lock);
            slot->done = true;
            printFinished(held);
        }
        // The walk has ended: the last worker out ends the batch.
        if (working.fetch_sub(1) == 1)
            turns.EndBatch();
    };
    {
        std::vector<std::jthread> workers;
        // On every way out, before the workers are joined.
        struct EndOfBatch {
            Turns& turns;
            ~EndOfBatch() { turns.EndBatch(); }
        } const endOfBatch{turns};
        const auto start = [&](std::size_t count) {
            while (workers.size() < count) {
                working.fetch_add(1);
                // A system that will start no more threads leaves fewer workers, not a failed
                // batch.
                try {
                    workers.emplace_back(work);
                } catch (const std::system_error&) {
                    working.fetch_sub(1);
                    return;
                }
            }
        };
        // Only saves in place look beside each file; a walk's files are not known beforehand.
        if (platform::NamesAhead::Pays && !options.recursive && !options.check && !options.output &&
            !options.directory && !options.ToStandardOutput())
            LookUpAhead(options.files, jobs, system, stopping);
        start(std::min<std::size_t>(jobs, wanted));
        if (workers.empty()) {
            working.fetch_add(1);
            work();
        } else if (wanted > workers.size() && turns.JoinOnceFlushesWait()) {
            // More files under way only once flushes wait for a disk: until then they would only
            // add switches between threads.
            start(wanted);
        }
    }
    progress.Finish();
    if (!outputFailed.load(std::memory_order_relaxed))
        report.Summary(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return allSucceeded ? 0 : 1;
}

int RunOptimizeTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                    const StopRequested& stopRequested) {
    auto parsed = ParseOptions(arguments);
    if (const EarlyExit* exit = std::get_if<EarlyExit>(&parsed))
        return GiveEarlyExit(*exit, out, err);
    return RunBatch(std::get<ToolOptions>(parsed), out, err, stopRequested);
}

} // namespace kestrane::cli
