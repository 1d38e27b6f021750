// The user's cache directory, made by the first save in place that needs it: several saves at
// once (the workers of one batch, or two runs) may each find it missing and make it, and only
// one of them makes it.

#include "tests/cli/BatchScene.h"
#include "tests/support/TempDir.h"
#include "tests/support/TracedRun.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrane {
namespace {

using testing::Bytes;
using testing::FileCall;
using testing::ReadFileBytes;
using testing::RunTraced;
using testing::TempDir;
using testing::TraceOptions;
using testing::TraceResult;
namespace fs = std::filesystem;

// Another save makes the cache directory the moment before this one does: at this one's call
// that would make it, before the call runs. This save uses the directory made.
TEST(CacheDirectory, MadeByAnotherSaveTheMomentBeforeThisOneIsUsed) {
    if (!testing::TracingAllowed())
        GTEST_SKIP() << "this system does not let a process trace its children";
    TempDir dir;
    const Bytes before = testing::FewColours(19, 7, 2);
    const std::string picture = dir.Write("pic.bmp", before);
    // A second name: the picture is written in place, from a recovery copy noted in the cache.
    fs::create_directory(dir.Path() / "links");
    fs::create_hard_link(picture, dir.Path() / "links" / "pic.bmp");
    struct stat made {};
    ASSERT_EQ(stat(picture.c_str(), &made), 0);
    const fs::path cache = dir.Path() / "cache";
    TraceOptions options;
    options.arguments = {KESTRANE_OPTIMIZE_TOOL, "pic.bmp"};
    options.directory = dir.Path().string();
    const TempDir output;
    options.outFile = output.File("out");
    options.errFile = output.File("err");
    options.environment = {"XDG_CACHE_HOME=" + cache.string()};
    bool madeFirst = false;
    const TraceResult run = RunTraced(options, [&](const FileCall& call) {
        if (!madeFirst && std::string(call.name) == "mkdirat" && call.Text(1) == cache.string()) {
            madeFirst = fs::create_directory(cache);
            chmod(cache.c_str(), 0700);
        }
        return testing::AtCall::Go;
    });
    ASSERT_TRUE(madeFirst) << "the save never made the cache directory: " << run.err;
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "pic.bmp: Optimaztion complete.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(ReadFileBytes(picture) != before);
    struct stat now {};
    ASSERT_EQ(stat(picture.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, made.st_ino);
    EXPECT_EQ(now.st_nlink, 2u);
    EXPECT_EQ(testing::DirectoryNames(dir.Path()),
              (std::vector<std::string>{"cache", "links", "pic.bmp"}));
}

} // namespace
} // namespace kestrane
