// The tool's own outputs as a pipeline treats them: a line that could not be written is a failed
// run, and a reader that leaves once it has taken everything costs the run nothing.

#include "tests/support/BitmapBuilder.h"
#include "tests/support/TempDir.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrane {
namespace {

using testing::BitmapBuilder;
using testing::Bytes;
using testing::TempDir;

// Three used entries spread to the end of the table: a file the tool rewrites.
Bytes Picture() {
    return BitmapBuilder(9, 4)
        .Pixels([](std::int64_t x, std::int64_t row) {
            return static_cast<std::uint8_t>(255 - (x + row) % 3);
        })
        .Build();
}

int Shell(const std::string& command) {
    return std::system(("bash -c '" + command + "'").c_str());
}

TEST(OutputStreams, ALineThatCannotBeWrittenFailsTheRun) {
    TempDir dir;
    const std::string picture = dir.Write("a.bmp", Picture());
    const std::string tool = KESTRANE_OPTIMIZE_TOOL;
    const struct {
        const char* what;
        std::string command;
    } cases[] = {
        {"the completion line", tool + " " + picture + " >/dev/full"},
        // Compact once the first run is through, so that only the lost line can fail the check.
        {"the check's answer",
         tool + " " + picture + " >/dev/null && " + tool + " --check " + picture + " >/dev/full"},
        {"a JSON line", tool + " --json " + picture + " >/dev/full"},
    };
    for (const auto& c : cases) {
        dir.Write("a.bmp", Picture());
        const int status = Shell(c.command);
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), 1) << c.what;
    }
}

// The help and the version are the run's whole output: when they cannot be written (a full
// device, a closed standard output), the run fails and says why, as GNU tools do.
TEST(OutputStreams, HelpOrVersionThatCannotBeWrittenFailsTheRun) {
    TempDir dir;
    const std::string tool = KESTRANE_OPTIMIZE_TOOL;
    const std::string said = dir.File("said");
    const struct {
        const char* what;
        std::string redirection;
        const char* reason;
    } cases[] = {
        {"a full device", ">/dev/full", "No space left on device"},
        {"a closed standard output", ">&-", "Bad file descriptor"},
    };
    for (const auto& c : cases) {
        for (const char* option : {"--help", "--version"}) {
            const int status = Shell(tool + " " + option + " " + c.redirection + " 2>" + said);
            ASSERT_TRUE(WIFEXITED(status)) << option << " to " << c.what;
            EXPECT_EQ(WEXITSTATUS(status), 1) << option << " to " << c.what;
            const Bytes text = testing::ReadFileBytes(said);
            EXPECT_EQ(std::string(text.begin(), text.end()),
                      std::string("kestrane-optimize: write error: ") + c.reason + "\n")
                << option << " to " << c.what;
        }
    }
}

// An output named that is the very file standard output goes to (/dev/stdout, or the name the
// shell redirected it to) takes the picture as "-o -" does, the line going to standard error:
// written to it as well, the line would land over the picture's first bytes (a file with other
// links is written in place) or in a file the save has removed.
TEST(OutputStreams, AnOutputThatIsStandardOutputTakesThePictureAndNotTheLine) {
    TempDir dir;
    const std::string tool = KESTRANE_OPTIMIZE_TOOL;
    const std::string picture = dir.Write("a.bmp", Picture());
    ASSERT_EQ(Shell(tool + " -q -o " + dir.File("expected.bmp") + " " + picture), 0);
    const Bytes expected = testing::ReadFileBytes(dir.File("expected.bmp"));
    const std::string out = dir.File("out.bmp");
    const struct {
        const char* what;
        std::string command;
    } cases[] = {
        {"/dev/stdout", tool + " -o /dev/stdout " + picture + " >" + out},
        {"/dev/stdout, a file of two links", "ln " + out + " " + dir.File("link.bmp") + " && " +
                                                 tool + " -o /dev/stdout " + picture + " >" + out},
        {"the name redirected to", tool + " -o " + out + " " + picture + " >" + out},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir.File("link.bmp"));
        dir.Write("out.bmp", Bytes(7, 'x'));
        const int status = Shell(c.command + " 2>" + dir.File("said"));
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.what;
        EXPECT_EQ(testing::ReadFileBytes(out), expected) << c.what;
        const Bytes said = testing::ReadFileBytes(dir.File("said"));
        EXPECT_EQ(std::string(said.begin(), said.end()), picture + ": Optimaztion complete.\n")
            << c.what;
    }
}

// Standard output sent into a file the run saves (the input, a result under --dir) would put
// the line in the picture, or in a file the save has removed: a usage error, before anything is
// written, as cat refuses to read the file it writes.
TEST(OutputStreams, StandardOutputIntoAFileTheRunWritesIsAUsageError) {
    TempDir dir;
    const std::string tool = KESTRANE_OPTIMIZE_TOOL;
    const struct {
        const char* what;
        std::string command;
        std::string written; // the file standard output goes to
    } cases[] = {
        {"the input", "cd " + dir.Path().string() + " && " + tool + " b.bmp a.bmp >>a.bmp",
         "a.bmp"},
        {"the input, of two links",
         "cd " + dir.Path().string() + " && ln a.bmp link.bmp && " + tool + " a.bmp >>link.bmp",
         "a.bmp"},
        {"a result under --dir",
         "cd " + dir.Path().string() + " && mkdir out && " + tool + " --dir out a.bmp >out/a.bmp",
         "out/a.bmp"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir.File("out"));
        std::filesystem::remove(dir.File("link.bmp"));
        const std::string a = dir.Write("a.bmp", Picture());
        dir.Write("b.bmp", Picture());
        const Bytes before = testing::ReadFileBytes(a);
        const int status = Shell(c.command + " 2>" + dir.File("said"));
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), 2) << c.what;
        const Bytes said = testing::ReadFileBytes(dir.File("said"));
        const std::string text(said.begin(), said.end());
        EXPECT_EQ(text.substr(0, text.find('\n')), "kestrane-optimize: standard output goes to '" +
                                                       c.written + "', which this run writes")
            << c.what;
        EXPECT_EQ(testing::ReadFileBytes(a), before) << c.what << ": untouched";
        EXPECT_EQ(testing::ReadFileBytes(dir.File("b.bmp")), Picture()) << c.what << ": untouched";
    }
}

// A file that a walk finds and standard output goes to is passed over, as cat passes over an input
// that is its output: saved, it would take the lines into the picture or lose them with the old
// file. The run goes on with the others, whose lines go where the user sent them, and fails.
TEST(OutputStreams, AWalkedFileThatStandardOutputGoesToIsNotWritten) {
    TempDir dir;
    const std::string tool = KESTRANE_OPTIMIZE_TOOL;
    const std::string in = "cd " + dir.Path().string() + " && ";
    const struct {
        const char* what;
        std::string command;
        std::string written; // the file standard output goes to, as the line names it
    } cases[] = {
        {"the file walked", in + tool + " -r art >>art/x.bmp", "art/x.bmp"},
        {"another link to it", in + "ln art/x.bmp y.bmp && " + tool + " -r art >>y.bmp",
         "art/x.bmp"},
        {"its result under --dir",
         in + "mkdir -p out/art && cp art/x.bmp out/art/x.bmp && " + tool +
             " --dir out -r art >>out/art/x.bmp",
         "out/art/x.bmp"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir.File("art"));
        std::filesystem::remove_all(dir.File("out"));
        std::filesystem::remove(dir.File("y.bmp"));
        std::filesystem::create_directory(dir.File("art"));
        dir.Write("art/w.bmp", Picture());
        dir.Write("art/x.bmp", Picture());
        const int status = Shell(c.command + " 2>" + dir.File("said"));
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), 1) << c.what;
        const Bytes said = testing::ReadFileBytes(dir.File("said"));
        EXPECT_NE(std::string(said.begin(), said.end())
                      .find("art/x.bmp: Not written: standard output goes to " + c.written + "."),
                  std::string::npos)
            << c.what << ": " << std::string(said.begin(), said.end());
        // Only the other file's line was added to it, at its end.
        const Bytes now = testing::ReadFileBytes(dir.File(c.written));
        ASSERT_GE(now.size(), Picture().size()) << c.what;
        EXPECT_EQ(Bytes(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(Picture().size())),
                  Picture())
            << c.what;
        const std::string added(now.begin() + static_cast<std::ptrdiff_t>(Picture().size()),
                                now.end());
        EXPECT_EQ(added.find("x.bmp"), std::string::npos) << c.what << ": " << added;
    }
}

// The run's standard error is a pipe already full, so that the run, once it has written its
// picture, waits on its line while the reader of the picture takes it all and leaves.
TEST(OutputStreams, AReaderThatLeavesOnceItHasEverythingCostsTheRunNothing) {
    TempDir dir;
    const Bytes picture = Picture();
    const std::string input = dir.Write("in.bmp", picture);
    int out[2], err[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const int size = fcntl(err[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(size, 0);
    const std::string filling(static_cast<std::size_t>(size), 'x');
    ASSERT_EQ(write(err[1], filling.data(), filling.size()), size);

    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open(input.c_str(), O_RDONLY);
        dup2(in, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execl(KESTRANE_OPTIMIZE_TOOL, KESTRANE_OPTIMIZE_TOOL, "-", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Bytes taken(picture.size());
    std::size_t got = 0;
    while (got < taken.size()) {
        const ssize_t n = read(out[0], taken.data() + got, taken.size() - got);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    close(out[0]);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(n));
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(said.substr(filling.size()), "-: Optimaztion complete.\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "");
}

} // namespace
} // namespace kestrane
