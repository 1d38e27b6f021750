// Where the real command saves: a new file, an output that is its input by another name, the
// same file named twice in one batch. Each run is a real process on real files.

#include "tests/cli/BatchScene.h"
#include "tests/support/TempDir.h"
#include "tests/support/TracedRun.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

TraceOptions Command(const TempDir& dir, const std::vector<std::string>& arguments) {
    TraceOptions run;
    run.arguments = {KESTRANE_OPTIMIZE_TOOL};
    run.arguments.insert(run.arguments.end(), arguments.begin(), arguments.end());
    run.directory = dir.Path().string();
    run.outFile = dir.File(".out");
    run.errFile = dir.File(".err");
    return run;
}

mode_t Mode(const fs::path& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The creation mask is the process's own: a worker that set it to find out a new file's
// permission bits would give the directories that another worker makes for --dir at that
// moment, and its new files, the bits of no mask at all.
TEST(SaveTarget, NoWorkerChangesTheCreationMask) {
    if (!testing::TracingAllowed())
        GTEST_SKIP() << "this system does not let a process trace its children";
    TempDir dir;
    fs::create_directory(dir.Path() / "sub");
    const Bytes picture = testing::FewColours(23, 7, 1);
    dir.Write("a.bmp", picture);
    dir.Write("sub/b.bmp", picture);
    chmod(dir.File("a.bmp").c_str(), 0640);
    std::vector<std::string> masks;
    const mode_t mask = umask(022);
    const TraceResult batch =
        RunTraced(Command(dir, {"--jobs", "2", "--dir", "out", "a.bmp", "sub/b.bmp"}),
                  [&](const FileCall& call) {
                      if (std::string(call.name) == "umask")
                          masks.push_back(std::to_string(call.arguments[0]));
                      return testing::AtCall::Go;
                  });
    umask(mask);
    ASSERT_TRUE(batch.started);
    EXPECT_EQ(batch.exitCode, 0) << batch.err;
    EXPECT_EQ(masks, std::vector<std::string>{}) << "the creation mask was set";
    EXPECT_EQ(Mode(dir.Path() / "out" / "sub"), 0755u);
    // A result gets the permission bits of the file read.
    EXPECT_EQ(Mode(dir.Path() / "out" / "a.bmp"), 0640u);
}

constexpr int CannotMount = 77;

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `body` in a child process and returns what it wrote to its report, or why it stopped;
// `status` gets the child's exit code.
std::string InChild(const std::function<int(std::ostream&)>& body, int& status) {
    // Not handed on: a file system's daemon that the child starts must not keep it open.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return "no pipe";
    const pid_t child = fork();
    if (child < 0)
        return "no child";
    if (child == 0) {
        close(ends[0]);
        std::ostringstream report;
        int result = 1;
        try {
            result = body(report);
        } catch (const std::exception& error) {
            report << "stopped: " << error.what() << '\n';
        }
        const std::string text = report.str();
        (void)!write(ends[1], text.data(), text.size());
        _exit(result);
    }
    close(ends[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    close(ends[0]);
    int waited = 0;
    status = waitpid(child, &waited, 0) == child && WIFEXITED(waited) ? WEXITSTATUS(waited) : -1;
    return text;
}

// The command run in `directory` with `arguments`, its output in `directory`/../out and err.
int RunTool(const fs::path& directory, const std::string& arguments, std::string& err) {
    const fs::path errFile = directory.parent_path() / "err";
    const std::string command = "cd '" + directory.string() + "' && " KESTRANE_OPTIMIZE_TOOL " " +
                                arguments + " >/dev/null 2>'" + errFile.string() + "'";
    const int status = std::system(command.c_str());
    err = Slurp(errFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct stat Identity(const fs::path& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status;
}

// An output that is its input by another name is the input's own save, as without -o or --dir:
// a picture that is already compact is not written at all, and one that is not is optimized.
TEST(SaveTarget, AnOutputThatIsItsInputIsTheInputsOwnSave) {
    const Bytes picture = testing::FewColours(29, 11, 3);
    TempDir reference;
    reference.Write("x.bmp", picture);
    std::string err;
    ASSERT_EQ(RunTool(reference.Path(), "x.bmp", err), 0) << err;
    const Bytes compact = ReadFileBytes(reference.File("x.bmp"));
    const char* const cases[] = {"--dir . x.bmp", "--dir link-to-dot x.bmp", "-o ./x.bmp x.bmp",
                                 "-o other-link.bmp x.bmp", "-o x.bmp other-link.bmp"};
    for (const char* arguments : cases) {
        for (const bool alreadyCompact : {true, false}) {
            const std::string what = std::string(arguments) + (alreadyCompact ? ", compact" : "");
            TempDir base;
            const fs::path dir = base.Path() / "work";
            fs::create_directory(dir);
            testing::WriteFileBytes((dir / "x.bmp").string(), alreadyCompact ? compact : picture);
            fs::create_directory_symlink(".", dir / "link-to-dot");
            fs::create_hard_link(dir / "x.bmp", dir / "other-link.bmp");
            const struct stat before = Identity(dir / "x.bmp");
            EXPECT_EQ(RunTool(dir, arguments, err), 0) << what << ": " << err;
            EXPECT_EQ(ReadFileBytes((dir / "x.bmp").string()), compact) << what;
            const struct stat after = Identity(dir / "x.bmp");
            // Both names are still one file.
            EXPECT_EQ(Identity(dir / "other-link.bmp").st_ino, after.st_ino) << what;
            if (alreadyCompact) {
                EXPECT_EQ(after.st_ino, before.st_ino) << what;
                EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec) << what;
                EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << what;
            }
            EXPECT_EQ(testing::DirectoryNames(dir),
                      (std::vector<std::string>{"link-to-dot", "other-link.bmp", "x.bmp"}))
                << what;
        }
    }
}

// The same file met more than once in one batch: by one name, by another path or hard link, or
// by a walk that reaches it twice. It is saved once, each time after the one before has ended,
// and every line says so truthfully: one optimized it, the others found it already compact.
TEST(SaveTarget, TheSameFileMetTwiceInOneBatchIsSavedOnce) {
    const Bytes picture = testing::FewColours(700, 500, 4);
    const struct Case {
        const char* arguments;
        int files;
    } cases[] = {
        {"-j 4 sub/a.bmp sub/a.bmp sub/a.bmp sub/a.bmp", 4},
        {"-j 4 sub/a.bmp ./sub/a.bmp sub/../sub/a.bmp sub/b.bmp", 4},
        {"-j 4 -r . sub", 4}, // a.bmp and b.bmp, each reached twice
        // Many at once: a worker may open the file just before another's save and take it only
        // after that save has ended.
        {"-j 8 sub/a.bmp sub/b.bmp ./sub/a.bmp sub/b.bmp sub/a.bmp ./sub/b.bmp sub/a.bmp "
         "sub/b.bmp sub/a.bmp sub/b.bmp ./sub/a.bmp sub/b.bmp",
         12},
    };
    const Bytes compact = [&] {
        TempDir reference;
        reference.Write("a.bmp", picture);
        std::string err;
        EXPECT_EQ(RunTool(reference.Path(), "a.bmp", err), 0) << err;
        return ReadFileBytes(reference.File("a.bmp"));
    }();
    for (const Case& run : cases) {
        TempDir base;
        const fs::path dir = base.Path() / "work";
        fs::create_directories(dir / "sub");
        testing::WriteFileBytes((dir / "sub" / "a.bmp").string(), picture);
        fs::create_hard_link(dir / "sub" / "a.bmp", dir / "sub" / "b.bmp");
        std::string err;
        EXPECT_EQ(RunTool(dir, run.arguments, err), 0) << run.arguments << ": " << err;
        EXPECT_NE(err.find(std::to_string(run.files) + " files: 1 optimized, " +
                           std::to_string(run.files - 1) + " already compact, 0 refused, 0 failed"),
                  std::string::npos)
            << run.arguments << ": " << err;
        EXPECT_EQ(ReadFileBytes((dir / "sub" / "a.bmp").string()), compact) << run.arguments;
        EXPECT_EQ(Identity(dir / "sub" / "a.bmp").st_ino, Identity(dir / "sub" / "b.bmp").st_ino)
            << run.arguments;
        EXPECT_EQ(testing::DirectoryNames(dir / "sub"),
                  (std::vector<std::string>{"a.bmp", "b.bmp"}))
            << run.arguments;
    }
}

// The mount commands of the file systems that keep no second name for a file; each takes the
// image and the mount point.
std::string MountCommand(const std::string& system, const std::string& image,
                         const std::string& mountPoint) {
    const std::string make = "truncate -s 16M '" + image + "' && ";
    if (system == "exfat")
        return make + "mkfs.exfat '" + image + "' && mount -t exfat-fuse -o loop '" + image +
               "' '" + mountPoint + "'";
    return make + "mkfs.vfat '" + image + "' && mount -t vfat -o loop '" + image + "' '" +
           mountPoint + "'";
}

// -o and --dir onto a file system without hard links: the new file takes its name by a rename
// that replaces nothing, where linking it is refused (EPERM).
class NoHardLinks : public ::testing::TestWithParam<std::string> {};

TEST_P(NoHardLinks, OutputsAreNewFilesThere) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: to mount a loop image";
    TempDir base;
    const fs::path input = base.Path() / "in";
    const fs::path mountPoint = base.Path() / "mnt";
    fs::create_directory(input);
    fs::create_directory(mountPoint);
    const Bytes picture = testing::FewColours(31, 9, 2);
    testing::WriteFileBytes((input / "a.bmp").string(), picture);
    testing::WriteFileBytes((base.Path() / "reference.bmp").string(), picture);
    std::string err;
    ASSERT_EQ(RunTool(base.Path(), "reference.bmp", err), 0) << err;
    const Bytes expected = ReadFileBytes((base.Path() / "reference.bmp").string());

    int status = 0;
    const std::string report = InChild(
        [&](std::ostream& problems) {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return CannotMount;
            const std::string command =
                MountCommand(GetParam(), (base.Path() / "image").string(), mountPoint.string());
            if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
                return CannotMount;
            // On every way out, so that a daemon serving the file system ends with it.
            const struct Unmount {
                const fs::path& at;
                ~Unmount() {
                    if (umount2(at.c_str(), 0) != 0)
                        umount2(at.c_str(), MNT_DETACH);
                }
            } unmount{mountPoint};
            const struct Case {
                const char* arguments;
                const char* output; // under the mount point
            } cases[] = {
                {"-o ../mnt/new.bmp a.bmp", "new.bmp"},
                {"--dir ../mnt/tree a.bmp", "tree/a.bmp"},
                // Over the file the first case made, which is no new file any more.
                {"-o ../mnt/new.bmp a.bmp", "new.bmp"},
            };
            for (const Case& run : cases) {
                std::string said;
                const int exit = RunTool(input, run.arguments, said);
                if (exit != 0)
                    problems << run.arguments << ": exit " << exit << ", " << said;
                if (!fs::exists(mountPoint / run.output) ||
                    ReadFileBytes((mountPoint / run.output).string()) != expected)
                    problems << run.arguments << ": " << run.output << " is not the result\n";
                if (ReadFileBytes((input / "a.bmp").string()) != picture)
                    problems << run.arguments << ": the input changed\n";
            }
            const std::vector<std::string> left = testing::DirectoryNames(mountPoint);
            if (left != std::vector<std::string>{"new.bmp", "tree"})
                for (const std::string& name : left)
                    problems << "left on the file system: " << name << '\n';
            return 0;
        },
        status);
    if (status == CannotMount)
        GTEST_SKIP() << "cannot mount " << GetParam() << " from a loop image here"
                     << (GetParam() == "exfat" ? " (exfatprogs, exfat-fuse and /dev/fuse)"
                                               : " (dosfstools, and vfat in the kernel)");
    EXPECT_EQ(status, 0) << report;
    EXPECT_EQ(report, "");
}

INSTANTIATE_TEST_SUITE_P(FileSystems, NoHardLinks, ::testing::Values("exfat", "vfat"),
                         [](const auto& system) { return system.param; });

} // namespace
} // namespace kestrane
