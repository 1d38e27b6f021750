// A whole batch on a journaling file system of its own (ext4 in a loop-mounted image, in a private
// mount namespace), where every flush waits for the disk: files give their turns up while their
// flushes wait and more files come under way; each must still be saved whole, with its line.

#include "tests/cli/BatchScene.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using testing::BatchScene;
using testing::FewColours;
using testing::TempDir;

constexpr int CannotMount = 77;

TEST(BatchOnDisk, EveryFileOfABatchOnExt4IsSavedWholeAndSaysSo) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: to mount a loop image";
    constexpr int Files = 300;
    BatchScene scene;
    for (int i = 0; i < Files; ++i)
        scene.Add("p" + std::to_string(i) + ".bmp", FewColours(12 + i % 9, 7 + i % 4, i));
    scene.Make();
    // On the disk, not in memory, so that the journal's commits wait for it.
    const TempDir images;
    const std::string image = (images.Path() / "ext4.img").string();
    const std::string pictures = scene.Directory().Path().string();

    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(channel[0]);
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(CannotMount);
        const std::string mountIt = "truncate -s 64M '" + image + "' && mkfs.ext4 -q '" + image +
                                    "' && mount -o loop '" + image + "' '" + pictures + "'";
        if (std::system((mountIt + " >/dev/null 2>&1").c_str()) != 0)
            _exit(CannotMount);
        std::ostringstream problems;
        struct statfs mounted {};
        constexpr long Ext4Magic = 0xEF53;
        if (statfs(pictures.c_str(), &mounted) != 0 || mounted.f_type != Ext4Magic)
            problems << "the pictures are not on the ext4 image\n";
        fs::remove_all(fs::path(pictures) / "lost+found");
        scene.Reset();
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
        umount2(pictures.c_str(), MNT_DETACH);
        const std::string said = problems.str();
        (void)!write(channel[1], said.data(), said.size());
        _exit(0);
    }
    close(channel[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(got));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == CannotMount)
        GTEST_SKIP() << "cannot mount ext4 from a loop image here (e2fsprogs, loop devices)";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(report, "");
}

} // namespace
} // namespace kestrane
