// Every system call of a save fails in turn, and the disk fills up after every byte: the old file
// must come through each of them byte for byte, with nothing left beside it and the right error.
// Both ways of saving are put through this: writing the bytes to a new file, and naming the
// unnamed file that a stream kept a large content in.

#include "platform/Exceptions.h"
#include "platform/FileReplace.h"
#include "platform/SpillFile.h"
#include "tests/support/BitmapBuilder.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kestrane::platform {
namespace {

using testing::BitmapBuilder;
using testing::Bytes;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;
namespace fs = std::filesystem;

// The steps of a save as they happen, each one passed on to the system unless the test says
// otherwise. Every call is written down by name, so that a run without faults gives the list of
// points at which a later run can fail.
class ScriptedSteps : public FileReplaceSteps {
public:
    // Called before each step with its name and how many steps came before it; returning an errno
    // value makes that step fail with it.
    std::function<std::optional<int>(const std::string&, std::size_t)> fault;
    // Called for each Write and WriteAt in place of the system's: how many of `size` bytes the
    // disk takes (-1 with errno set for none), or nothing to pass the write on.
    std::function<std::optional<ssize_t>(int fd, const void* data, std::size_t size)> write;
    std::vector<std::string> calls;

    int OpenDirectory(const char* path) override {
        return Step("OpenDirectory", [&] { return FileReplaceSteps::OpenDirectory(path); });
    }
    int CreateTemporary(int directory, const char* name) override {
        return Step("CreateTemporary",
                    [&] { return FileReplaceSteps::CreateTemporary(directory, name); });
    }
    ssize_t Write(int fd, const void* data, std::size_t size) override {
        return Step("Write", [&]() -> ssize_t {
            if (write)
                if (const std::optional<ssize_t> taken = write(fd, data, size))
                    return *taken < 0 ? *taken
                                      : FileReplaceSteps::Write(fd, data,
                                                                static_cast<std::size_t>(*taken));
            return FileReplaceSteps::Write(fd, data, size);
        });
    }
    int ChangeOwner(int fd, uid_t owner, gid_t group) override {
        return Step("ChangeOwner", [&] { return FileReplaceSteps::ChangeOwner(fd, owner, group); });
    }
    int ChangeMode(int fd, mode_t mode) override {
        return Step("ChangeMode", [&] { return FileReplaceSteps::ChangeMode(fd, mode); });
    }
    int Flush(int fd) override {
        return Step("Flush", [&] { return FileReplaceSteps::Flush(fd); });
    }
    int Close(int fd) override {
        // A close that fails has still let go of the descriptor, as the system's does.
        return Step(
            "Close", [&] { return FileReplaceSteps::Close(fd); },
            [&] { FileReplaceSteps::Close(fd); });
    }
    int Rename(int directory, const char* from, const char* to) override {
        return Step("Rename", [&] { return FileReplaceSteps::Rename(directory, from, to); });
    }
    int FlushDirectory(int directory) override {
        return Step("FlushDirectory", [&] { return FileReplaceSteps::FlushDirectory(directory); });
    }
    int Remove(int directory, const char* name) override {
        return Step("Remove", [&] { return FileReplaceSteps::Remove(directory, name); });
    }
    int CreateUnnamed(const char* directory) override {
        return Step("CreateUnnamed", [&] { return FileReplaceSteps::CreateUnnamed(directory); });
    }
    ssize_t WriteAt(int fd, const void* data, std::size_t size, off_t at) override {
        return Step("WriteAt", [&]() -> ssize_t {
            if (write)
                if (const std::optional<ssize_t> taken = write(fd, data, size))
                    return *taken < 0 ? *taken
                                      : FileReplaceSteps::WriteAt(
                                            fd, data, static_cast<std::size_t>(*taken), at);
            return FileReplaceSteps::WriteAt(fd, data, size, at);
        });
    }
    int Link(int fd, int directory, const char* name) override {
        return Step("Link", [&] { return FileReplaceSteps::Link(fd, directory, name); });
    }

private:
    template <typename Call, typename Failed = void (*)()>
    auto Step(
        const std::string& name, Call call, Failed failed = [] {}) -> decltype(call()) {
        const std::size_t before = calls.size();
        calls.push_back(name);
        if (fault)
            if (const std::optional<int> error = fault(name, before)) {
                failed();
                errno = *error;
                return -1;
            }
        return call();
    }
};

std::size_t OpenDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// What one save made of the file: the error it raised ("" when none) and its message.
struct Outcome {
    std::string error;
    std::string message;
};

// What a save must end in when the step of that name fails.
struct StepOutcome {
    const char* step;
    std::string error;
    std::string message;
};

enum class Way { Writing, Naming };

std::string WayName(Way way) {
    return way == Way::Writing ? "writing a new file" : "naming an unnamed file";
}

// Small blocks, so that the bytes go to the unnamed file in many writes.
constexpr std::size_t SpillBlockSize = 16;

class SaveFaults : public ::testing::Test {
protected:
    void SetUp() override {
        oldBytes = BitmapBuilder(9, 7).Padding(5).Build();
        newBytes = oldBytes;
        for (std::size_t at = 54; at < newBytes.size(); ++at)
            newBytes[at] = static_cast<std::uint8_t>(newBytes[at] ^ 0xA5);
        path = dir.Write("picture.bmp", oldBytes);
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    }

    // As a stream and the image object save a large content: kept in an unnamed file beside the
    // picture, written a row at a time, then named; in memory and written where no such file can
    // be made or named.
    void SaveByNaming(ScriptedSteps& steps) {
        std::unique_ptr<SpillFile> spill =
            SpillFile::Create(dir.Path().string(), steps, SpillBlockSize);
        if (!spill) {
            ReplaceFileContents(path, newBytes.data(), newBytes.size(), steps);
            return;
        }
        constexpr std::size_t Row = 7;
        for (std::size_t at = 0; at < newBytes.size(); at += Row)
            spill->Write(at, newBytes.data() + at, std::min(Row, newBytes.size() - at));
        const SharedBytes bytes = std::move(*spill).Freeze(newBytes.size());
        if (!PlaceUnnamedFile(path, *bytes.file))
            ReplaceFileContents(path, bytes.data, bytes.size, steps);
    }

    Outcome Save(ScriptedSteps& steps, Way way = Way::Writing) {
        const std::size_t descriptors = OpenDescriptors();
        Outcome outcome;
        try {
            if (way == Way::Writing)
                ReplaceFileContents(path, newBytes.data(), newBytes.size(), steps);
            else
                SaveByNaming(steps);
        } catch (const EFCreateError& error) {
            outcome = {"EFCreateError", error.Message()};
        } catch (const EWriteError& error) {
            outcome = {"EWriteError", error.Message()};
        } catch (const Exception& error) {
            outcome = {"another Exception", error.Message()};
        }
        EXPECT_EQ(OpenDescriptors(), descriptors) << "a descriptor was left open";
        return outcome;
    }

    // The file as it must be after a save that failed: the old bytes, alone in the directory.
    void ExpectUntouched(const std::string& what) {
        EXPECT_EQ(ReadFileBytes(path), oldBytes) << what;
        EXPECT_EQ(testing::DirectoryNames(dir.Path()), std::vector<std::string>{"picture.bmp"})
            << what;
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u) << what;
    }

    // ... and after one that completed: the new bytes, with the old mode, alone.
    void ExpectReplaced(const std::string& what) {
        EXPECT_EQ(ReadFileBytes(path), newBytes) << what;
        EXPECT_EQ(testing::DirectoryNames(dir.Path()), std::vector<std::string>{"picture.bmp"})
            << what;
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u) << what;
    }

    // Makes step `point` of the save (`steps`, as a run without faults made them) fail, with each
    // of a few reasons in turn: the save must raise the error expected and leave the old file, or
    // raise none and leave the new one.
    void FailStep(Way way, const std::vector<std::string>& steps, std::size_t point,
                  const Outcome& expected) {
        for (const int error : {EIO, ENOSPC, EACCES}) {
            const std::string what = WayName(way) + ": step " + std::to_string(point) + " (" +
                                     steps[point] + ") failing with errno " + std::to_string(error);
            WriteFileBytes(path, oldBytes);
            ASSERT_EQ(chmod(path.c_str(), 0640), 0);
            ScriptedSteps failing;
            failing.fault = [&](const std::string&, std::size_t index) -> std::optional<int> {
                if (index == point)
                    return error;
                return std::nullopt;
            };
            const Outcome outcome = Save(failing, way);
            EXPECT_EQ(outcome.error, expected.error) << what;
            EXPECT_EQ(outcome.message, expected.message) << what;
            if (expected.error.empty())
                ExpectReplaced(what);
            else
                ExpectUntouched(what);
        }
    }

    TempDir dir;
    Bytes oldBytes;
    Bytes newBytes;
    std::string path;
};

TEST_F(SaveFaults, EveryStepThatFailsLeavesTheOldFileOrAFinishedNewOne) {
    ScriptedSteps clean;
    ASSERT_EQ(Save(clean).error, "");
    const std::vector<std::string> steps = clean.calls;
    const std::vector<std::string> expectedSteps{
        "OpenDirectory", "CreateTemporary", "Write",  "ChangeOwner",    "ChangeMode",
        "Flush",         "Close",           "Rename", "FlushDirectory", "Close"};
    ASSERT_EQ(steps, expectedSteps) << "the list of failure points below no longer fits the save";

    const std::string cannotCreate = "Cannot create file " + path;
    const StepOutcome expected[] = {
        {"OpenDirectory", "EFCreateError", cannotCreate},
        {"CreateTemporary", "EFCreateError", cannotCreate},
        {"Write", "EWriteError", "Stream write error"},
        // Not every user may give a file away; the owner is kept where the system allows.
        {"ChangeOwner", "", ""},
        {"ChangeMode", "EWriteError", "Stream write error"},
        {"Flush", "EWriteError", "Stream write error"},
        {"Close", "EWriteError", "Stream write error"},
        {"Rename", "EWriteError", "Stream write error"},
        // The new file is complete and in place by then.
        {"FlushDirectory", "", ""},
        {"Close", "", ""}, // the directory's, after everything else
    };
    ASSERT_EQ(std::size(expected), steps.size());

    for (std::size_t point = 0; point < steps.size(); ++point) {
        EXPECT_EQ(steps[point], expected[point].step);
        FailStep(Way::Writing, steps, point, {expected[point].error, expected[point].message});
    }
}

TEST_F(SaveFaults, EveryStepOfASaveByNamingThatFailsLeavesTheOldFileOrAFinishedNewOne) {
    ScriptedSteps clean;
    ASSERT_EQ(Save(clean, Way::Naming).error, "");
    const std::vector<std::string> steps = clean.calls;
    const std::size_t writes = (newBytes.size() + SpillBlockSize - 1) / SpillBlockSize;
    std::vector<std::string> expectedSteps{"CreateUnnamed"};
    expectedSteps.insert(expectedSteps.end(), writes, "WriteAt");
    for (const char* step : {"OpenDirectory", "Link", "ChangeOwner", "ChangeMode", "Flush",
                             "Rename", "FlushDirectory", "Close"})
        expectedSteps.emplace_back(step);
    ASSERT_EQ(steps, expectedSteps) << "the list of failure points below no longer fits the save";

    const std::string cannotCreate = "Cannot create file " + path;
    const StepOutcome expected[] = {
        // Where no unnamed file can be made or named, the bytes are written instead.
        {"CreateUnnamed", "", ""},
        {"WriteAt", "EWriteError", "Stream write error"},
        {"OpenDirectory", "EFCreateError", cannotCreate},
        {"Link", "", ""},
        {"ChangeOwner", "", ""},
        {"ChangeMode", "EWriteError", "Stream write error"},
        {"Flush", "EWriteError", "Stream write error"},
        {"Rename", "EWriteError", "Stream write error"},
        {"FlushDirectory", "", ""},
        {"Close", "", ""},
    };

    for (std::size_t point = 0; point < steps.size(); ++point) {
        const auto* row = std::find_if(std::begin(expected), std::end(expected),
                                       [&](const auto& each) { return steps[point] == each.step; });
        ASSERT_NE(row, std::end(expected)) << steps[point];
        FailStep(Way::Naming, steps, point, {row->error, row->message});
    }
}

TEST_F(SaveFaults, AFullDiskAfterAnyNumberOfBytesLeavesTheOldFile) {
    // The disk takes `room` bytes and then no more, whether it says so with an error or by
    // taking nothing; the write before that may have been cut short at any byte.
    for (const Way way : {Way::Writing, Way::Naming}) {
        for (const bool saysFull : {true, false}) {
            for (std::size_t room = 0; room < newBytes.size(); ++room) {
                const std::string what = WayName(way) + ": disk full after " +
                                         std::to_string(room) + " bytes" +
                                         (saysFull ? " (ENOSPC)" : " (a write of nothing)");
                std::size_t taken = 0;
                ScriptedSteps steps;
                steps.write = [&](int, const void*, std::size_t size) -> std::optional<ssize_t> {
                    const std::size_t left = room - taken;
                    if (left == 0) {
                        if (!saysFull)
                            return 0;
                        errno = ENOSPC;
                        return -1;
                    }
                    const std::size_t now = std::min(size, left);
                    taken += now;
                    return static_cast<ssize_t>(now);
                };
                const Outcome outcome = Save(steps, way);
                EXPECT_EQ(outcome.error, "EWriteError") << what;
                EXPECT_EQ(outcome.message, "Stream write error") << what;
                ExpectUntouched(what);
            }
        }
    }
}

TEST_F(SaveFaults, AWriteCutShortAtAnyByteIsCarriedOnWithTheRest) {
    for (const Way way : {Way::Writing, Way::Naming})
        for (std::size_t cut = 1; cut < newBytes.size(); ++cut) {
            const std::string what =
                WayName(way) + ": first write cut after " + std::to_string(cut) + " bytes";
            bool first = true;
            bool interrupted = false;
            ScriptedSteps steps;
            steps.write = [&](int, const void*, std::size_t size) -> std::optional<ssize_t> {
                // One interruption before anything is written, then one short write.
                if (!interrupted) {
                    interrupted = true;
                    errno = EINTR;
                    return -1;
                }
                if (!first)
                    return std::nullopt;
                first = false;
                return static_cast<ssize_t>(std::min(size, cut));
            };
            EXPECT_EQ(Save(steps, way).error, "") << what;
            ExpectReplaced(what);
            WriteFileBytes(path, oldBytes);
            ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        }
}

TEST_F(SaveFaults, TriesAnotherTemporaryNameWhenOneIsTakenAndGivesUpAfterMany) {
    for (const auto& [way, naming] :
         {std::pair{Way::Writing, "CreateTemporary"}, std::pair{Way::Naming, "Link"}}) {
        const std::string step = naming;
        std::size_t taken = 0;
        ScriptedSteps steps;
        steps.fault = [&](const std::string& name, std::size_t) -> std::optional<int> {
            if (name == step && taken < 3) {
                ++taken;
                return EEXIST;
            }
            return std::nullopt;
        };
        EXPECT_EQ(Save(steps, way).error, "") << WayName(way);
        ExpectReplaced(WayName(way) + ": three names taken");

        WriteFileBytes(path, oldBytes);
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        ScriptedSteps alwaysTaken;
        alwaysTaken.fault = [&](const std::string& name, std::size_t) -> std::optional<int> {
            if (name == step)
                return EEXIST;
            return std::nullopt;
        };
        const Outcome outcome = Save(alwaysTaken, way);
        EXPECT_EQ(outcome.error, "EFCreateError") << WayName(way);
        EXPECT_EQ(outcome.message, "Cannot create file " + path) << WayName(way);
        ExpectUntouched(WayName(way) + ": every name taken");
    }
}

} // namespace
} // namespace kestrane::platform
