// Another program cuts a picture short while the command works on it: at each file system call
// of the command from the moment it holds the picture to the moment it puts the new version in
// its place. The command reports that another program changed the file, leaves the picture as
// that program made it, and goes on with the other pictures of the batch.

#include "tests/cli/BatchScene.h"
#include "tests/support/ToolOutput.h"

#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace kestrane {
namespace {

using testing::BatchScene;
using testing::Bytes;
using testing::FileCall;

// Follows a run to the calls of the thread that works on `name`: from its first read of the file,
// counted from 1, up to its first rename or link.
class CallsOnFile {
public:
    explicit CallsOnFile(std::string name) : name_(std::move(name)) {}

    // The number of `call` among them; 0 when it is not one.
    int Count(const FileCall& call) {
        const std::string name = call.name;
        if (opener_ == 0) {
            if (name == "openat" && call.Text(1) == name_)
                opener_ = call.thread;
            return 0;
        }
        if (call.thread != opener_ || ended_)
            return 0;
        // Whatever the command does before it reads the file is part of opening it.
        if (!held_)
            held_ = name == "pread64";
        if (!held_)
            return 0;
        ended_ = name == "linkat" || name.starts_with("rename");
        return ended_ ? 0 : ++count_;
    }

private:
    std::string name_;
    pid_t opener_ = 0;
    bool held_ = false;
    bool ended_ = false;
    int count_ = 0;
};

TEST(ChangedFile, CutShortMidRunIsReportedAndLeftAsTheOtherProgramMadeIt) {
    if (!testing::TracingAllowed())
        GTEST_SKIP() << "this system does not let a process trace its children";
    BatchScene scene;
    scene.Add("a.bmp", testing::FewColours(30, 20, 1));
    // Three blocks of the stream, so that some are read after the cut.
    scene.Add("big.bmp", testing::FewColours(1500, 1400, 2));
    scene.Add("c.bmp", testing::FewColours(30, 20, 3));
    scene.Make();
    const Bytes& before = scene.Before("big.bmp");
    const Bytes cut(before.begin(),
                    before.begin() + static_cast<std::ptrdiff_t>(before.size() / 2));

    int points = 0;
    {
        CallsOnFile calls("big.bmp");
        const testing::TraceResult whole =
            RunTraced(scene.Run({"--jobs", "1"}), [&](const FileCall& call) {
                points = std::max(points, calls.Count(call));
                return testing::AtCall::Go;
            });
        ASSERT_EQ(whole.exitCode, 0) << whole.err;
    }
    ASSERT_GT(points, 5);

    for (int point = 1; point <= points; ++point) {
        scene.Reset();
        CallsOnFile calls("big.bmp");
        std::string cutAt;
        const testing::TraceResult run =
            RunTraced(scene.Run({"--jobs", "1"}), [&](const FileCall& call) {
                if (calls.Count(call) == point) {
                    cutAt = call.name;
                    (void)!truncate(scene.Path("big.bmp").c_str(), static_cast<off_t>(cut.size()));
                }
                return testing::AtCall::Go;
            });
        const std::string at = "cut at call " + std::to_string(point) + " (" + cutAt + ")";
        EXPECT_TRUE(run.exited) << at << ": ended by signal " << run.signal;
        EXPECT_EQ(run.exitCode, 1) << at;
        EXPECT_EQ(testing::WithoutSummary(run.err),
                  "big.bmp: Cannot save file big.bmp, another program changed it.\n")
            << at;
        EXPECT_EQ(run.out, "a.bmp: Optimaztion complete.\nc.bmp: Optimaztion complete.\n") << at;
        EXPECT_TRUE(testing::ReadFileBytes(scene.Path("big.bmp")) == cut) << at;
        std::ostringstream problems;
        EXPECT_EQ(scene.Rewritten(problems), (std::vector<std::string>{"a.bmp", "c.bmp"})) << at;
        EXPECT_EQ(scene.Leftovers(), std::vector<std::string>{}) << at;
    }
    std::cout << "Cut at " << points << " calls.\n";
}

} // namespace
} // namespace kestrane
