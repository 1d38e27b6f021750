// Saves to another file (-o, --dir) on pictures of one and of many blocks: the result is what a
// save in place gives, byte for byte, the input and its directory are left alone, and a refusal
// reads no more of the input than its headers. Each run is a real process on real files.

#include "tests/cli/BatchScene.h"
#include "tests/support/TempDir.h"
#include "tests/support/TracedRun.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kestrane {
namespace {

using testing::Bytes;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;
namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The command run in `directory`; what it said goes to `err`.
int RunTool(const fs::path& directory, const std::string& arguments, std::string& err) {
    const fs::path errFile = directory.parent_path() / "err";
    const std::string command = "cd '" + directory.string() + "' && " KESTRANE_OPTIMIZE_TOOL " " +
                                arguments + " >/dev/null 2>'" + errFile.string() + "'";
    const int status = std::system(command.c_str());
    err = Slurp(errFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a save in place makes of `picture`.
Bytes SavedInPlace(const Bytes& picture) {
    TempDir reference;
    const fs::path dir = reference.Path() / "work";
    fs::create_directory(dir);
    WriteFileBytes((dir / "x.bmp").string(), picture);
    std::string err;
    EXPECT_EQ(RunTool(dir, "x.bmp", err), 0) << err;
    return ReadFileBytes((dir / "x.bmp").string());
}

struct Size {
    const char* what;
    std::int32_t width;
    std::int32_t height;
};

// One block, a few blocks, and more blocks than are written without a thread of their own; the
// odd widths give every row padding.
constexpr Size Sizes[] = {
    {"small", 29, 11},
    {"three blocks", 1501, 2001},
    {"eleven blocks", 3001, 3801},
};

TEST(OutputStream, AnotherFileGetsWhatASaveInPlaceGives) {
    for (const Size& size : Sizes) {
        const Bytes picture = testing::FewColours(size.width, size.height, 3);
        const Bytes expected = SavedInPlace(picture);
        ASSERT_NE(expected, picture) << size.what;
        const struct Case {
            const char* arguments;
            const char* output; // under the base directory
            bool exists;        // a file of that name is there before
        } cases[] = {
            {"-o ../new.bmp x.bmp", "new.bmp", false},
            {"-o ../old.bmp x.bmp", "old.bmp", true},
            {"--dir ../tree x.bmp", "tree/x.bmp", false},
        };
        for (const Case& run : cases) {
            const std::string what = std::string(size.what) + ", " + run.arguments;
            TempDir base;
            const fs::path dir = base.Path() / "work";
            fs::create_directory(dir);
            WriteFileBytes((dir / "x.bmp").string(), picture);
            if (run.exists)
                WriteFileBytes((base.Path() / run.output).string(), Bytes(100, 7));
            std::string err;
            EXPECT_EQ(RunTool(dir, run.arguments, err), 0) << what << ": " << err;
            EXPECT_EQ(ReadFileBytes((base.Path() / run.output).string()) == expected, true) << what;
            EXPECT_EQ(ReadFileBytes((dir / "x.bmp").string()) == picture, true)
                << what << ": the input changed";
            EXPECT_EQ(testing::DirectoryNames(dir), std::vector<std::string>{"x.bmp"}) << what;
        }
    }
}

// An output with another hard link takes its result in place, by way of a recovery copy beside
// it; one that a killed save of it left there is the output's own leftover, found as a run on
// that file finds it: a copy that differs is reported, with both left alone, and one that holds
// just the output's bytes is cleared away.
TEST(OutputStream, ARecoveryCopyLeftBesideALinkedOutputIsFoundAsForTheFileItself) {
    const Bytes picture = testing::FewColours(29, 11, 3);
    const Bytes expected = SavedInPlace(picture);
    const Bytes old(300, 7);
    for (const bool copyDiffers : {true, false}) {
        const std::string what = copyDiffers ? "a copy that differs" : "a copy of just its bytes";
        TempDir base;
        const fs::path work = base.Path() / "work";
        fs::create_directory(work);
        WriteFileBytes((work / "x.bmp").string(), picture);
        const fs::path output = base.Path() / "out.bmp";
        WriteFileBytes(output.string(), old);
        fs::create_hard_link(output, base.Path() / "link.bmp");
        struct stat status {};
        ASSERT_EQ(stat(output.c_str(), &status), 0);
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(status.st_ino));
        const fs::path copy = base.Path() / (std::string(".kestrane-") + hex);
        const Bytes copied = copyDiffers ? expected : old;
        WriteFileBytes(copy.string(), copied);
        std::string err;
        const int code = RunTool(work, "-o ../out.bmp x.bmp", err);
        if (copyDiffers) {
            EXPECT_EQ(code, 1) << what;
            EXPECT_EQ(err, "x.bmp: Cannot optimize file ../out.bmp, an interrupted save left a "
                           "recovery copy in " +
                               copy.string() + ".\n")
                << what;
            EXPECT_EQ(ReadFileBytes(output.string()) == old, true) << what;
            EXPECT_EQ(ReadFileBytes(copy.string()) == copied, true) << what;
        } else {
            EXPECT_EQ(code, 0) << what << ": " << err;
            EXPECT_EQ(ReadFileBytes(output.string()) == expected, true) << what;
            EXPECT_FALSE(fs::exists(copy)) << what;
        }
        EXPECT_EQ(ReadFileBytes((work / "x.bmp").string()) == picture, true) << what;
    }
}

// A run killed at any of its file system calls, the picture of two blocks: the input is as it
// was, the output is absent (or the file it was) or complete, and no name is left for it.
TEST(OutputStream, AKilledRunLeavesTheInputAsItWasAndTheOutputWholeOrAsItWas) {
    if (!testing::TracingAllowed())
        GTEST_SKIP() << "this system does not let a process trace its children";
    const Bytes picture = testing::FewColours(1100, 1000, 5);
    const Bytes expected = SavedInPlace(picture);
    const Bytes stranger(300, 9);
    for (const bool exists : {false, true}) {
        int completed = 0;
        for (int killAt = 1; completed == 0; ++killAt) {
            const std::string what = std::string(exists ? "over a file" : "a new file") +
                                     ", killed at call " + std::to_string(killAt);
            TempDir base;
            const fs::path work = base.Path() / "work";
            fs::create_directory(work);
            WriteFileBytes((work / "x.bmp").string(), picture);
            if (exists)
                WriteFileBytes((base.Path() / "out.bmp").string(), stranger);
            testing::TraceOptions run;
            run.arguments = {KESTRANE_OPTIMIZE_TOOL, "-o", "../out.bmp", "x.bmp"};
            run.directory = work.string();
            run.outFile = base.File(".out");
            run.errFile = base.File(".err");
            int calls = 0;
            const testing::TraceResult result =
                testing::RunTraced(run, [&](const testing::FileCall&) {
                    return ++calls == killAt ? testing::AtCall::Kill : testing::AtCall::Go;
                });
            ASSERT_TRUE(result.started) << what;
            if (result.exited) {
                EXPECT_EQ(result.exitCode, 0) << what << ": " << result.err;
                ++completed;
            }
            EXPECT_EQ(ReadFileBytes((work / "x.bmp").string()) == picture, true)
                << what << ": the input changed";
            const fs::path output = base.Path() / "out.bmp";
            if (fs::exists(output)) {
                const Bytes now = ReadFileBytes(output.string());
                EXPECT_TRUE(now == expected || (exists && now == stranger))
                    << what << ": the output is neither the old file nor the new one";
            } else {
                EXPECT_FALSE(exists) << what << ": the output went";
                EXPECT_FALSE(result.exited) << what << ": no output after a complete run";
            }
            EXPECT_EQ(testing::DirectoryNames(work), std::vector<std::string>{"x.bmp"}) << what;
            const auto left = [&] {
                std::vector<std::string> names;
                for (const std::string& name : testing::DirectoryNames(base.Path()))
                    if (name != "work" && name != "out.bmp" && name != ".out" && name != ".err" &&
                        name != "err")
                        names.push_back(name);
                return names;
            };
            if (left().empty())
                continue;
            // A name the new version had while it took the output's place: the next run of the
            // same command removes it.
            std::string err;
            EXPECT_EQ(RunTool(work, "-o ../out.bmp x.bmp", err), 0) << what << ": " << err;
            EXPECT_EQ(ReadFileBytes(output.string()) == expected, true) << what;
            for (const std::string& name : left()) {
#if defined(KESTRANE_PORTABLE_POSIX)
                // Without unnamed files a new file's version has a name of its own, of no file.
                if (!exists && name.starts_with(".kestrane-new-"))
                    continue;
#endif
                ADD_FAILURE() << what << ": " << name << " was left after the next run";
            }
        }
    }
}

constexpr int CannotMount = 77;

// Runs `body` in a child process of its own mount namespace and returns what it reported;
// `status` gets its exit code.
std::string InPrivateMounts(const std::function<int(std::ostream&)>& body, int& status) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return "no pipe";
    const pid_t child = fork();
    if (child < 0)
        return "no child";
    if (child == 0) {
        close(ends[0]);
        std::ostringstream report;
        int result = CannotMount;
        try {
            if (unshare(CLONE_NEWNS) == 0 &&
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
                result = body(report);
        } catch (const std::exception& error) {
            report << "stopped: " << error.what() << '\n';
            result = 1;
        }
        const std::string text = report.str();
        (void)!write(ends[1], text.data(), text.size());
        _exit(result);
    }
    close(ends[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    close(ends[0]);
    int waited = 0;
    status = waitpid(child, &waited, 0) == child && WIFEXITED(waited) ? WEXITSTATUS(waited) : -1;
    return text;
}

// The input on a tmpfs that has no room for another byte of it, the output on ext4: the new
// version is made on the output's file system, and the input's needs none.
TEST(OutputStream, AnOutputOnAnotherFileSystemNeedsNoRoomBesideTheInput) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: to mount";
    for (const Size& size : Sizes) {
        const Bytes picture = testing::FewColours(size.width, size.height, 4);
        const Bytes expected = SavedInPlace(picture);
        TempDir base;
        const fs::path input = base.Path() / "in";
        const fs::path output = base.Path() / "out";
        fs::create_directory(input);
        fs::create_directory(output);
        int status = 0;
        const std::string report = InPrivateMounts(
            [&](std::ostream& problems) {
                const std::size_t room = (picture.size() + 8191) / 4096 * 4096;
                const std::string image = (base.Path() / "ext4.img").string();
                const std::string command =
                    "mount -t tmpfs -o size=" + std::to_string(room) + " tmpfs '" + input.string() +
                    "' && truncate -s 64M '" + image + "' && mkfs.ext4 -q -F '" + image +
                    "' && mount -o loop '" + image + "' '" + output.string() + "'";
                if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
                    return CannotMount;
                struct Unmount {
                    const fs::path& at;
                    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
                } unmountInput{input}, unmountOutput{output};
                WriteFileBytes((input / "x.bmp").string(), picture);
                // Whatever room is left on the input's file system is taken.
                const std::string fill = "dd if=/dev/zero of='" + (input / "fill").string() +
                                         "' bs=4096 >/dev/null 2>&1";
                (void)std::system(fill.c_str());
                for (const char* arguments :
                     {"-o ../out/new.bmp x.bmp", "--dir ../out/tree x.bmp"}) {
                    std::string said;
                    const int exit = RunTool(input, arguments, said);
                    if (exit != 0)
                        problems << arguments << ": exit " << exit << ", " << said;
                    const fs::path result = std::string(arguments).starts_with("-o")
                                                ? output / "new.bmp"
                                                : output / "tree" / "x.bmp";
                    if (!fs::exists(result) || ReadFileBytes(result.string()) != expected)
                        problems << arguments << ": the output is not the result\n";
                    if (ReadFileBytes((input / "x.bmp").string()) != picture)
                        problems << arguments << ": the input changed\n";
                    if (testing::DirectoryNames(input) != std::vector<std::string>{"fill", "x.bmp"})
                        problems << arguments << ": names left beside the input\n";
                }
                return 0;
            },
            status);
        if (status == CannotMount)
            GTEST_SKIP() << "cannot mount tmpfs and a loop image here";
        EXPECT_EQ(status, 0) << size.what << ": " << report;
        EXPECT_EQ(report, "") << size.what;
    }
}

// A 24-bit picture of 256 MiB, whose bytes are a hole: its header refuses it, with or without
// an output, after no more than the first block of it was read.
TEST(OutputStream, ARefusalReadsNoMoreThanTheHeaders) {
    if (!testing::TracingAllowed())
        GTEST_SKIP() << "this system does not let a process trace its children";
    TempDir dir;
    Bytes header(54, 0);
    header[0] = 'B';
    header[1] = 'M';
    testing::SetField32(header, 10, 54);
    testing::SetField32(header, 14, 40);
    testing::SetField32(header, 18, 8192);
    testing::SetField32(header, 22, 10923);
    header[26] = 1;
    header[28] = 24;
    constexpr std::int64_t Size = std::int64_t{256} << 20;
    testing::SetField32(header, 2, static_cast<std::uint32_t>(Size));
    WriteFileBytes(dir.File("deep.bmp"), header);
    fs::resize_file(dir.File("deep.bmp"), Size);
    for (const char* output : {"", "-o", "--dir"}) {
        testing::TraceOptions run;
        run.arguments = {KESTRANE_OPTIMIZE_TOOL};
        if (std::string(output) == "-o")
            run.arguments.insert(run.arguments.end(), {"-o", "out.bmp"});
        else if (std::string(output) == "--dir")
            run.arguments.insert(run.arguments.end(), {"--dir", "tree"});
        run.arguments.push_back("deep.bmp");
        run.directory = dir.Path().string();
        run.outFile = dir.File(".out");
        run.errFile = dir.File(".err");
        std::uint64_t asked = 0;
        const testing::TraceResult result =
            testing::RunTraced(run, [&](const testing::FileCall& call) {
                const std::string name = call.name;
                if (name == "read" || name == "pread64")
                    asked += call.arguments[2];
                return testing::AtCall::Go;
            });
        ASSERT_TRUE(result.started);
        EXPECT_EQ(result.exitCode, 1) << output << ": " << result.err;
        EXPECT_NE(result.err.find("Not a 256 color bitmap."), std::string::npos)
            << output << ": " << result.err;
        EXPECT_LE(asked, std::uint64_t{4} << 20) << output << ": bytes asked for";
        EXPECT_FALSE(fs::exists(dir.Path() / "out.bmp")) << output;
    }
}

// Another program rewrites the input in place, at any of the run's file system calls, with a
// picture of the same length, and puts its modification time back. The output is made of one
// version or the other, never of both: the unchanged stretches are copied from the input at
// the end, so a change while the run reads and copies it fails the run, with no output.
TEST(OutputStream, AnInputRewrittenWhileItIsReadIsNeverMixedIntoTheOutput) {
    if (!testing::TracingAllowed())
        GTEST_SKIP() << "this system does not let a process trace its children";
    const Bytes mine = testing::FewColours(1501, 2001, 3);
    const Bytes theirs = testing::FewColours(1501, 2001, 4);
    ASSERT_EQ(mine.size(), theirs.size());
    const Bytes fromMine = SavedInPlace(mine), fromTheirs = SavedInPlace(theirs);
    for (const char* output : {"-o", "--dir"}) {
        int completedUntouched = 0;
        for (int changeAt = 1; completedUntouched == 0; ++changeAt) {
            const std::string what =
                std::string(output) + ", changed at call " + std::to_string(changeAt);
            TempDir base;
            const fs::path work = base.Path() / "work";
            fs::create_directory(work);
            const std::string input = (work / "x.bmp").string();
            WriteFileBytes(input, mine);
            testing::TraceOptions run;
            run.arguments = {KESTRANE_OPTIMIZE_TOOL, output,
                             std::string(output) == "-o" ? "../out.bmp" : "../tree", "x.bmp"};
            run.directory = work.string();
            run.outFile = base.File(".out");
            run.errFile = base.File(".err");
            int calls = 0;
            bool changed = false;
            const testing::TraceResult result =
                testing::RunTraced(run, [&](const testing::FileCall&) {
                    if (++calls == changeAt) {
                        struct stat before {};
                        stat(input.c_str(), &before);
                        const int fd = open(input.c_str(), O_WRONLY);
                        EXPECT_EQ(pwrite(fd, theirs.data(), theirs.size(), 0),
                                  static_cast<ssize_t>(theirs.size()));
                        const timespec times[2] = {before.st_atim, before.st_mtim};
                        futimens(fd, times);
                        close(fd);
                        changed = true;
                    }
                    return testing::AtCall::Go;
                });
            ASSERT_TRUE(result.started) << what;
            const fs::path out =
                std::string(output) == "-o" ? base.Path() / "out.bmp" : base.Path() / "tree/x.bmp";
            if (fs::exists(out)) {
                const Bytes now = ReadFileBytes(out.string());
                EXPECT_TRUE(now == fromMine || now == fromTheirs)
                    << what << ": the output mixes the two versions";
                EXPECT_TRUE(result.exited && result.exitCode == 0) << what << ": " << result.err;
            } else {
                EXPECT_EQ(result.err,
                          "x.bmp: Cannot save file x.bmp, another program changed it.\n")
                    << what;
            }
            if (!changed)
                ++completedUntouched;
        }
    }
}

} // namespace
} // namespace kestrane
