#include "tests/support/BitmapBuilder.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrane {
namespace {

using testing::BitmapBuilder;
using testing::Bytes;
using testing::ReadFileBytes;
using testing::TempDir;

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the real tool inside `dir`, as the unprivileged user when `unprivileged` is set.
ToolRun Tool(const TempDir& dir, const std::string& arguments, bool unprivileged = false) {
    std::string prefix;
    if (unprivileged && geteuid() == 0)
        prefix = "setpriv --reuid=" + std::to_string(testing::UnprivilegedUid) +
                 " --regid=" + std::to_string(testing::UnprivilegedGid) + " --clear-groups ";
    const std::string out = dir.File(".out"), err = dir.File(".err");
    const std::string command = "cd '" + dir.Path().string() + "' && " + prefix +
                                KESTRANE_OPTIMIZE_TOOL " " + arguments + " >'" + out + "' 2>'" +
                                err + "'";
    const int status = std::system(command.c_str());
    ToolRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
    unlink(out.c_str());
    unlink(err.c_str());
    return run;
}

Bytes Picture(int colours) {
    return BitmapBuilder(9, 4)
        .Pixels([=](std::int64_t x, std::int64_t row) {
            return static_cast<std::uint8_t>(255 - (x + row) % colours);
        })
        .Build();
}

TEST(OptimizeTool, ReportsEachFileOfAMixedBatchInOrderOnTheRightStream) {
    TempDir dir;
    dir.Write("a.bmp", Picture(3));
    dir.Write("b.bmp", BitmapBuilder(4, 4).BitCount(24).Build());
    dir.Write("c.bmp", Picture(9));
    dir.Write("d.txt", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!', '!', '!',
                        '!', '!', '!'});
    for (const char* jobs : {"--jobs 1", "--jobs=3", ""}) {
        const ToolRun run = Tool(dir, std::string(jobs) + " a.bmp b.bmp missing.bmp c.bmp d.txt");
        EXPECT_EQ(run.status, 1) << jobs;
        EXPECT_EQ(run.out, "a.bmp: Optimaztion complete.\nc.bmp: Optimaztion complete.\n") << jobs;
        EXPECT_EQ(run.err, "b.bmp: Not a 256 color bitmap.\n"
                           "missing.bmp: Cannot open file missing.bmp.\n"
                           "d.txt: Bitmap image is not valid.\n")
            << jobs;
    }
}

TEST(OptimizeTool, GivesTheSameBytesAsTheCommandWithAndWithoutBevels) {
    TempDir dir;
    const Bytes original = Picture(5);
    dir.Write("plain.bmp", original);
    dir.Write("bevels.bmp", original);
    EXPECT_EQ(Tool(dir, "plain.bmp").status, 0);
    EXPECT_EQ(Tool(dir, "--bevels bevels.bmp").status, 0);
    const Bytes plain = ReadFileBytes(dir.File("plain.bmp"));
    const Bytes bevels = ReadFileBytes(dir.File("bevels.bmp"));
    ASSERT_EQ(plain.size(), original.size());
    // Entries 5 to 14 hold the shades only with the option; the pixels are the same either way.
    const std::size_t shadesBegin = 54 + 4 * 5, shadesEnd = 54 + 4 * 15;
    EXPECT_TRUE(std::all_of(plain.begin() + shadesBegin, plain.begin() + shadesEnd,
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_FALSE(std::equal(plain.begin() + shadesBegin, plain.begin() + shadesEnd,
                            bevels.begin() + shadesBegin));
    EXPECT_TRUE(std::equal(plain.begin() + 1078, plain.end(), bevels.begin() + 1078));
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + shadesBegin, bevels.begin()));
}

TEST(OptimizeTool, AllCompletedExitsZero) {
    TempDir dir;
    dir.Write("a.bmp", Picture(2));
    dir.Write("b.bmp", Picture(200));
    const ToolRun run = Tool(dir, "--bevels -- a.bmp b.bmp");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "a.bmp: Optimaztion complete.\nb.bmp: Optimaztion complete.\n");
    EXPECT_EQ(run.err, "");
}

TEST(OptimizeTool, AnswersUsageErrorsWithStatusTwoAndHelpWithZero) {
    TempDir dir;
    for (const char* arguments :
         {"", "--frobnicate a.bmp", "--jobs", "--jobs 0 a.bmp", "--jobs x a.bmp"}) {
        const ToolRun run = Tool(dir, arguments);
        EXPECT_EQ(run.status, 2) << arguments;
        EXPECT_NE(run.err.find("Usage: kestrane-optimize"), std::string::npos) << arguments;
        EXPECT_EQ(run.out, "") << arguments;
    }
    const ToolRun help = Tool(dir, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: kestrane-optimize", 0), 0u);
}

TEST(OptimizeTool, LeavesAWriteProtectedFileAloneForAnUnprivilegedUser) {
    TempDir dir;
    const Bytes original = Picture(4);
    const std::string path = dir.Write("locked.bmp", original);
    chmod(dir.Path().c_str(), 0777);
    chmod(path.c_str(), 0444);
    const ToolRun run = Tool(dir, "locked.bmp", /*unprivileged=*/true);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "locked.bmp: Cannot create file locked.bmp.\n");
    EXPECT_EQ(ReadFileBytes(path), original);
}

} // namespace
} // namespace kestrane
