// A whole batch on a journaling file system of its own (ext4 in a loop-mounted image, in a private
// mount namespace), where every flush waits for the disk: files give their turns up while their
// flushes wait and more files come under way; each must still be saved whole, with its line.

#include "tests/cli/BatchScene.h"
#include "tests/cli/OnExt4.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <unistd.h>

namespace kestrane {
namespace {

using testing::BatchScene;
using testing::FewColours;
using testing::OnExt4;

TEST(BatchOnDisk, EveryFileOfABatchOnExt4IsSavedWholeAndSaysSo) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: to mount a loop image";
    constexpr int Files = 300;
    BatchScene scene;
    for (int i = 0; i < Files; ++i)
        scene.Add("p" + std::to_string(i) + ".bmp", FewColours(12 + i % 9, 7 + i % 4, i));
    scene.Make();
    // On the disk, not in memory, so that the journal's commits wait for it.
    OnExt4(scene, [&](std::ostream& problems) {
        const std::string pictures = scene.Directory().Path().string();
        const testing::TraceOptions run = scene.Run({});
        std::string command = "cd '" + pictures + "' && env";
        for (const std::string& setting : run.environment)
            command += " '" + setting + "'";
        for (const std::string& argument : run.arguments)
            command += " '" + argument + "'";
        FILE* out = popen((command + " 2>/dev/null").c_str(), "r");
        std::string printed;
        char buffer[4096];
        for (std::size_t got; out != nullptr && (got = fread(buffer, 1, sizeof buffer, out)) > 0;)
            printed.append(buffer, got);
        const int status = out != nullptr ? pclose(out) : -1;
        if (status != 0)
            problems << "exit status " << status << '\n';
        const std::vector<std::string> completed = testing::Completed(printed, problems);
        if (completed != scene.Names())
            problems << completed.size() << " of " << Files << " lines of completion, in order\n";
        if (scene.Rewritten(problems) != scene.Names())
            problems << "not every picture holds its new bytes\n";
        for (const std::string& left : scene.Leftovers())
            problems << "left behind: " << left << '\n';
    });
}

} // namespace
} // namespace kestrane
