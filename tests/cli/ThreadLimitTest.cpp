// A batch asked for far more workers than the system will start for the user (RLIMIT_NPROC,
// which root is not held to): fewer workers do the work, every picture is optimized and
// reported, nothing is left over; a large picture's save, which would take threads of its own,
// does its work on the threads it has.

#include "tests/cli/BatchScene.h"
#include "tests/support/ToolOutput.h"
#include "tests/support/Unprivileged.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace kestrane {
namespace {

using testing::BatchScene;

// The tasks, threads included, that `uid` has now: what its process limit is counted against.
rlim_t TasksOf(uid_t uid) {
    rlim_t tasks = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        std::ifstream status(entry.path() / "status");
        uid_t owner = 0;
        rlim_t threads = 0;
        bool owned = false;
        for (std::string line; std::getline(status, line);) {
            std::istringstream fields(line);
            std::string key;
            fields >> key;
            if (key == "Uid:")
                owned = static_cast<bool>(fields >> owner) && owner == uid;
            else if (key == "Threads:")
                fields >> threads;
        }
        if (owned)
            tasks += threads;
    }
    return tasks;
}

TEST(ThreadLimit, FewerWorkersThanAskedForStillReportEveryPicture) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run as a user whose process limit holds";
    BatchScene scene;
    for (int i = 0; i < 40; ++i)
        scene.Add("pic" + std::to_string(10 + i) + ".bmp", testing::FewColours(30, 20, i));
    // Large enough that its save would hand its blocks to a thread of their own.
    scene.Add("pic50.bmp", testing::FewColours(4000, 3000, 3));
    scene.Make();
    scene.GiveTo(testing::UnprivilegedUid);
    std::string expectedOut;
    for (const std::string& name : scene.Names())
        expectedOut += name + ": Optimaztion complete.\n";

    // Room for the command and a few of its threads. Other programs of that user may come and go
    // meanwhile; when one takes the room the command itself needs, it is tried again.
    for (const rlim_t room : {3, 1, 0}) {
        testing::TraceResult run;
        for (int attempt = 0; attempt < 5; ++attempt) {
            scene.Reset();
            testing::TraceOptions options = scene.Run({"--jobs", "500"});
            options.unprivileged = true;
            options.processLimit = TasksOf(testing::UnprivilegedUid) + 1 + room;
            run = testing::RunTraced(options);
            if (run.started)
                break;
        }
        ASSERT_TRUE(run.started) << "the command could not be started under the limit";
        EXPECT_TRUE(run.exited) << "room for " << room << ": ended by signal " << run.signal;
        EXPECT_EQ(run.exitCode, 0) << "room for " << room;
        EXPECT_EQ(testing::WithoutSummary(run.err), "") << "room for " << room;
        EXPECT_EQ(run.out, expectedOut) << "room for " << room;
        std::ostringstream problems;
        EXPECT_EQ(scene.Rewritten(problems), scene.Names()) << "room for " << room;
        EXPECT_EQ(scene.Leftovers(), std::vector<std::string>{}) << "room for " << room;
    }
}

} // namespace
} // namespace kestrane
