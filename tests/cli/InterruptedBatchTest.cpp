// A batch of eight jobs stopped half way: by SIGINT, SIGTERM or SIGHUP sent while files are being
// saved, or by a reader of its output that goes away. Each picture holds its old or its new
// bytes, nothing is left under another name, the command ends by the signal that stopped it
// (a shell shows 128 + its number), and, where the output is still read, every picture that
// was rewritten has its line.

#include "tests/cli/BatchScene.h"
#include "tests/support/ToolOutput.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace kestrane {
namespace {

using testing::BatchScene;
using testing::FileCall;

// Large pictures, saved in several blocks, among small ones, so that a signal finds some of
// each under way.
void AddPictures(BatchScene& scene) {
    for (int i = 0; i < 24; ++i) {
        const bool large = i % 4 == 0;
        scene.Add("pic" + std::to_string(10 + i) + ".bmp",
                  large ? testing::FewColours(1100, 1000, i) : testing::FewColours(30, 20, i));
    }
    scene.Make();
}

TEST(InterruptedBatch, EndsByTheSignalWithEachRewrittenPictureReportedAndNothingLeft) {
    if (!testing::TracingAllowed())
        GTEST_SKIP() << "this system does not let a process trace its children";
    BatchScene scene;
    AddPictures(scene);
    // The signal is sent as the command is about to make the given call for the given time.
    struct Case {
        int signal;
        const char* call;
        int time;
    };
    const Case cases[] = {
        {SIGINT, "fsync", 1},
        {SIGTERM, "fsync", 5},
        {SIGHUP, "fsync", 9},
#if defined(KESTRANE_PORTABLE_POSIX)
        // Built without Linux's own calls, the save renames and nothing watches the file.
        {SIGINT, "renameat", 3},
#else
        {SIGINT, "renameat2", 3},
#endif
        {SIGTERM, "pread64", 2},
        {SIGTERM, "pwrite64", 12},
        {SIGHUP, "openat", 40},
    };
    for (const Case& stop : cases) {
        const std::string what = std::string(strsignal(stop.signal)) + " at " + stop.call + " " +
                                 std::to_string(stop.time);
        scene.Reset();
        int seen = 0;
        const testing::TraceResult run =
            RunTraced(scene.Run({"--jobs", "8"}), [&](const FileCall& call) {
                if (call.name == std::string(stop.call) && ++seen == stop.time)
                    kill(call.process, stop.signal);
                return testing::AtCall::Go;
            });
        ASSERT_GE(seen, stop.time) << what << ": the signal was never sent";
        EXPECT_FALSE(run.exited) << what << ": exit status " << run.exitCode << ", " << run.err;
        EXPECT_EQ(run.signal, stop.signal) << what;
        EXPECT_EQ(testing::WithoutSummary(run.err), "") << what;
        std::ostringstream problems;
        const std::vector<std::string> rewritten = scene.Rewritten(problems);
        EXPECT_EQ(testing::Completed(run.out, problems), rewritten) << what;
        if (testing::SignalsHandledAtOnce) {
            EXPECT_LT(rewritten.size(), scene.Names().size()) << what << ": the batch did not stop";
        }
        EXPECT_EQ(problems.str(), "") << what;
        EXPECT_EQ(scene.Leftovers(), std::vector<std::string>{}) << what;
    }
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(InterruptedBatch, EndsBySigpipeWhenItsReaderHasGone) {
    BatchScene scene;
    AddPictures(scene);
    const testing::TempDir output;
    for (int run = 0; run < 3; ++run) {
        scene.Reset();
        std::string command = "cd '" + scene.Directory().Path().string() +
                              "' && { " KESTRANE_OPTIMIZE_TOOL " --jobs 8";
        for (const std::string& name : scene.Names())
            command += " " + name;
        command += " 2>'" + output.File("err") + "'; echo $? >'" + output.File("status") +
                   "'; } | head -2 >'" + output.File("out") + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(testing::WithoutSummary(Slurp(output.File("err"))), "");
        EXPECT_EQ(Slurp(output.File("out")),
                  "pic10.bmp: Optimaztion complete.\npic11.bmp: Optimaztion complete.\n");
        std::ostringstream problems;
        const std::vector<std::string> rewritten = scene.Rewritten(problems);
        EXPECT_GE(rewritten.size(), 2u);
        // Lines that all fit in the pipe before the reader has gone are simply written; only a
        // batch that still had lines to write is ended by the signal.
        if (rewritten.size() == scene.Names().size())
            EXPECT_TRUE(Slurp(output.File("status")) == "0\n" ||
                        Slurp(output.File("status")) == "141\n");
        else
            EXPECT_EQ(Slurp(output.File("status")), "141\n"); // 128 + SIGPIPE
        EXPECT_EQ(problems.str(), "");
        EXPECT_EQ(scene.Leftovers(), std::vector<std::string>{});
    }
}

} // namespace
} // namespace kestrane
