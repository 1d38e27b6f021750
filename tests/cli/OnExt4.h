#pragma once

// A batch's pictures on a journaling file system of their own: ext4 in a loop-mounted image, in a
// child process with a mount namespace of its own, where every flush waits for a disk.

#include "tests/cli/BatchScene.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrane::testing {

// The child's exit status where no ext4 image could be made and mounted.
constexpr int CannotMount = 77;

// Runs `body` on the pictures of `scene` moved onto an ext4 image of their own, in a child with
// a mount namespace of its own; what `body` writes to its report is the test's failure.
inline void OnExt4(BatchScene& scene, const std::function<void(std::ostream&)>& body) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: to mount a loop image";
    const TempDir images;
    const TempDir cache;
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
        std::filesystem::remove_all(std::filesystem::path(pictures) / "lost+found");
        scene.Reset();
        setenv("XDG_CACHE_HOME", cache.Path().c_str(), 1);
        body(problems);
        umount2(pictures.c_str(), MNT_DETACH);
        const std::string report = problems.str();
        (void)!write(channel[1], report.data(), report.size());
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

} // namespace kestrane::testing
