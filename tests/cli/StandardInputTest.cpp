// Standard input read by a real run through a pipe that the test holds open: a signal ends the
// run without waiting for the input, a run killed outright leaves a scratch directory that the
// next run removes, and a picture whose headers refuse it is answered without the rest.

#include "tests/support/BitmapBuilder.h"
#include "tests/support/TempDir.h"
#include "tests/support/TracedRun.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrane {
namespace {

using testing::BitmapBuilder;
using testing::Bytes;
using testing::TempDir;

// The tool reading `-` from a pipe whose writing end the test keeps, with TMPDIR set to
// `scratchBase` and its output in files of `dir`.
struct PipedRun {
    pid_t pid = -1;
    int input = -1;

    PipedRun(const TempDir& dir, const std::string& scratchBase,
             const std::vector<std::string>& options = {}) {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        const std::string out = dir.File(".out"), err = dir.File(".err");
        std::vector<std::string> words = {KESTRANE_OPTIMIZE_TOOL};
        words.insert(words.end(), options.begin(), options.end());
        words.push_back("-");
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        std::string scratch = "TMPDIR=" + scratchBase;
        std::vector<char*> environment;
        for (char** variable = environ; *variable != nullptr; ++variable)
            if (std::string_view(*variable).substr(0, 7) != "TMPDIR=")
                environment.push_back(*variable);
        environment.push_back(scratch.data());
        environment.push_back(nullptr);
        // Spawned rather than forked: the child of a fork, in a process with other threads (a
        // thread checker's among them), can hang in any call that takes a lock before its exec.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environment.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_GT(pid, 0) << "the tool could not be started";
        close(ends[0]);
        input = ends[1];
    }
    ~PipedRun() {
        if (input >= 0)
            close(input);
        if (pid > 0)
            Wait(std::chrono::seconds(30));
    }

    void Write(const Bytes& bytes) const {
        EXPECT_EQ(write(input, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // The status once the run has ended, or nothing when it is still running after `longest`
    // (then it is killed, so that a test does not hang on it).
    std::optional<int> Wait(std::chrono::milliseconds longest) {
        const auto until = std::chrono::steady_clock::now() + longest;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                pid = -1;
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid = -1;
        return status;
    }
};

bool HasEntries(const std::filesystem::path& directory) {
    return !testing::DirectoryNames(directory).empty();
}

// Waits until the run has made its scratch directory: it is then reading its input.
bool ScratchMade(const std::filesystem::path& base) {
    for (int wait = 0; wait < 500 && !HasEntries(base); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return HasEntries(base);
}

// The start of a picture the tool takes, whose rows are still to come.
Bytes HeadOfAPicture() {
    const Bytes picture = BitmapBuilder(64, 64).Build();
    return Bytes(picture.begin(), picture.begin() + 2000);
}

TEST(StandardInput, ASignalEndsTheRunWhileItWaitsForInputAndLeavesNothing) {
    // Held back for a thread that makes no call the checker watches, the signal may never be
    // handled at all while the run waits.
    if (!testing::SignalsHandledAtOnce)
        GTEST_SKIP() << "signals are handled late under the thread checker";
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        TempDir dir, scratch;
        PipedRun run(dir, scratch.Path().string());
        run.Write(HeadOfAPicture());
        ASSERT_TRUE(ScratchMade(scratch.Path())) << signal;
        ASSERT_EQ(kill(run.pid, signal), 0);
        // The input stays open: a run that waited for it would not end at all.
        const std::optional<int> status = run.Wait(std::chrono::seconds(10));
        ASSERT_TRUE(status) << "still waiting for its input after signal " << signal;
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << signal;
        EXPECT_EQ(testing::DirectoryNames(scratch.Path()), std::vector<std::string>{}) << signal;
    }
}

TEST(StandardInput, TheNextRunRemovesWhatAKilledRunLeftButNotALivingRunsDirectory) {
    TempDir dir, scratch;
    const std::string picture = dir.Write("picture.bmp", BitmapBuilder(8, 8).Build());
    {
        PipedRun killed(dir, scratch.Path().string());
        killed.Write(HeadOfAPicture());
        ASSERT_TRUE(ScratchMade(scratch.Path()));
        ASSERT_EQ(kill(killed.pid, SIGKILL), 0);
        ASSERT_TRUE(killed.Wait(std::chrono::seconds(10)));
    }
    const std::vector<std::string> left = testing::DirectoryNames(scratch.Path());
    ASSERT_EQ(left.size(), 1u);

    PipedRun living(dir, scratch.Path().string());
    living.Write(HeadOfAPicture());
    // Settled once the leftover is gone and its own is made: an empty list is still on the way.
    const auto settled = [&] {
        const std::vector<std::string> names = testing::DirectoryNames(scratch.Path());
        return names.size() == 1 && names != left;
    };
    // A bound only for a run that never gets there: a sanitizer's build on a busy machine can
    // take seconds to start.
    for (int wait = 0; wait < 6000 && !settled(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The living run removed the leftover on its way in, and holds its own.
    const std::vector<std::string> held = testing::DirectoryNames(scratch.Path());
    ASSERT_EQ(held.size(), 1u);
    EXPECT_NE(held, left);

    const std::string command = "TMPDIR='" + scratch.Path().string() + "' " +
                                KESTRANE_OPTIMIZE_TOOL " --check - <'" + picture + "' >/dev/null";
    // A table with unused entries left: it would be optimized.
    EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 1);
    EXPECT_EQ(testing::DirectoryNames(scratch.Path()), held);
    ASSERT_EQ(kill(living.pid, SIGTERM), 0);
    ASSERT_TRUE(living.Wait(std::chrono::seconds(10)));
    EXPECT_EQ(testing::DirectoryNames(scratch.Path()), std::vector<std::string>{});
}

// A directory of the user's own that merely has a scratch directory's name keeps what it holds.
TEST(StandardInput, TheNextRunLeavesAnotherDirectoryOfTheSameNameAlone) {
    TempDir dir, scratch;
    const std::string picture = dir.Write("picture.bmp", BitmapBuilder(8, 8).Build());
    for (const char* name : {"kestrane-backup", "kestrane-stream-backup"}) {
        const std::filesystem::path own = scratch.Path() / name;
        ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
        testing::WriteFileBytes((own / "notes.txt").string(), {'k', 'e', 'e', 'p'});
        // A recovery copy that an interrupted save of a picture kept there: a scratch directory
        // never holds one, as its copies are saved by rename.
        testing::WriteFileBytes((own / ".kestrane-1a2b3c").string(), {'k', 'e', 'e', 'p'});
    }
    const std::string command = "TMPDIR='" + scratch.Path().string() + "' " +
                                KESTRANE_OPTIMIZE_TOOL " --check - <'" + picture + "' >/dev/null";
    EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 1);
    for (const char* name : {"kestrane-backup", "kestrane-stream-backup"})
        EXPECT_EQ(testing::DirectoryNames(scratch.Path() / name),
                  (std::vector<std::string>{".kestrane-1a2b3c", "notes.txt"}))
            << name;
}

TEST(StandardInput, HeadersThatRefuseThePictureAreAnsweredWithoutTheRest) {
    TempDir dir, scratch;
    const Bytes trueColour = BitmapBuilder(64, 64).BitCount(24).Build();
    PipedRun run(dir, scratch.Path().string());
    run.Write(Bytes(trueColour.begin(), trueColour.begin() + 100));
    const std::optional<int> status = run.Wait(std::chrono::seconds(10));
    ASSERT_TRUE(status) << "still reading a picture its headers refuse";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_EQ(testing::ReadFileBytes(dir.File(".err")),
              Bytes({'-', ':', ' ', 'N', 'o', 't', ' ', 'a', ' ', '2', '5', '6', ' ', 'c',
                     'o', 'l', 'o', 'r', ' ', 'b', 'i', 't', 'm', 'a', 'p', '.', '\n'}));
    EXPECT_EQ(testing::DirectoryNames(scratch.Path()), std::vector<std::string>{});
}

} // namespace
} // namespace kestrane

namespace kestrane {
namespace {

// Where the scratch copy cannot be made or written, -v says why in the system's words.
TEST(StandardInput, AScratchCopyThatCannotBeMadeOrWrittenSaysWhy) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: to mount a small file system";
    TempDir dir;
    const std::string picture = dir.Write("picture.bmp", BitmapBuilder(512, 400).Build());
    const std::string small = dir.File("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    const struct {
        std::string tmpdir;
        std::string err;
    } cases[] = {
        {dir.File("missing"),
         "-: Cannot create a scratch directory for standard input. (No such file or directory)\n"},
        // 64 KiB hold the directory and part of the copy.
        {small, "-: Cannot read standard input. (No space left on device, writing its copy "
                "under " +
                    small + ")\n"},
    };
    for (const auto& c : cases) {
        const std::string command =
            "unshare -m sh -c \"mount --make-rprivate / && mount -t tmpfs -o size=64k tmpfs '" +
            small + "' && TMPDIR='" + c.tmpdir + "' exec " KESTRANE_OPTIMIZE_TOOL " -v - <'" +
            picture + "' >'" + dir.File(".out") + "' 2>'" + dir.File(".err") + "'\"";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << c.tmpdir;
        EXPECT_EQ(WEXITSTATUS(status), 1) << c.tmpdir;
        const Bytes err = testing::ReadFileBytes(dir.File(".err"));
        EXPECT_EQ(std::string(err.begin(), err.end()), c.err);
    }
}

} // namespace
} // namespace kestrane
