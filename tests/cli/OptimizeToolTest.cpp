// The real command, run as a user runs it, on each file of a table of cases. The same table runs
// on Linux and, cross-built, on Windows (under Wine here), with the cases that only one of the
// systems has beside it.

#include "tests/support/BitmapBuilder.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include "tests/support/Unprivileged.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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
    std::ifstream in(testing::PathOf(path), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

#if defined(_WIN32)
// Runs the real tool inside `dir` with `arguments` as its command line, as a Windows shell
// passes them: unsplit, and with no wildcard expanded.
ToolRun Tool(const TempDir& dir, const std::string& arguments) {
    const std::string out = dir.File(".out"), err = dir.File(".err");
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    const auto output = [&](const std::string& path) {
        return CreateFileW(testing::PathOf(path).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    const HANDLE outHandle = output(out);
    const HANDLE errHandle = output(err);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = outHandle;
    startup.hStdError = errHandle;
    const std::wstring tool = std::filesystem::absolute(KESTRANE_OPTIMIZE_TOOL).wstring();
    std::wstring command = L"\"" + tool + L"\" " + testing::PathOf(arguments).wstring();
    PROCESS_INFORMATION process{};
    const bool started = CreateProcessW(tool.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, dir.Path().wstring().c_str(), &startup, &process);
    CloseHandle(outHandle);
    CloseHandle(errHandle);
    DWORD status = 0;
    if (started) {
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &status);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    ToolRun run{started ? static_cast<int>(status) : -1, Slurp(out), Slurp(err)};
    std::filesystem::remove(testing::PathOf(out));
    std::filesystem::remove(testing::PathOf(err));
    return run;
}
#else
// Runs the real tool inside `dir`, as the unprivileged user when `unprivileged` is set, with
// `environment` (arguments of env(1)) changed.
ToolRun Tool(const TempDir& dir, const std::string& arguments, bool unprivileged = false,
             const std::string& environment = "") {
    std::string prefix = environment.empty() ? "" : "env " + environment + " ";
    if (unprivileged && geteuid() == 0)
        prefix += "setpriv --reuid=" + std::to_string(testing::UnprivilegedUid) +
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
#endif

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

// Names are UTF-8 to the program on Linux, UTF-16 on Windows: a name with characters of no ANSI
// code page must come through both ways, in the file opened and in the lines printed.
TEST(OptimizeTool, TakesAndPrintsNamesOutsideAnyCodePage) {
    TempDir dir;
    const std::string name = "\u03A9mega-\u0436\u0443\u043A-\U0001F600.bmp";
    const Bytes original = Picture(3);
    const std::string path = dir.Write(name, original);
    const ToolRun run = Tool(dir, "\"" + name + "\" \"\u0436-missing.bmp\"");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, name + ": Optimaztion complete.\n");
    EXPECT_EQ(run.err, "\u0436-missing.bmp: Cannot open file \u0436-missing.bmp.\n");
    EXPECT_NE(ReadFileBytes(path), original);
    EXPECT_EQ(testing::DirectoryNames(dir.Path()), std::vector<std::string>{name});
}

// The shell expands the pattern on Linux; on Windows, where no shell does, the command does,
// ignoring case and leaving directories out.
TEST(OptimizeTool, OptimizesTheFilesAPatternNames) {
    TempDir dir;
    dir.Write("a.bmp", Picture(3));
    dir.Write("b.bmp", Picture(4));
    const Bytes text = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c', 't',
                        'u', 'r', 'e', '!', '!', '!', '!', '!', '!'};
    dir.Write("c.txt", text);
#if defined(_WIN32)
    dir.Write("D.BMP", Picture(5));
    std::filesystem::create_directory(dir.Path() / "e.bmp");
    const ToolRun run = Tool(dir, "--jobs 2 *.bmp ?.txt");
    EXPECT_EQ(run.out, "a.bmp: Optimaztion complete.\nb.bmp: Optimaztion complete.\n"
                       "D.BMP: Optimaztion complete.\n");
#else
    const ToolRun run = Tool(dir, "--jobs 2 *.bmp ?.txt");
    EXPECT_EQ(run.out, "a.bmp: Optimaztion complete.\nb.bmp: Optimaztion complete.\n");
#endif
    EXPECT_EQ(run.err, "c.txt: Bitmap image is not valid.\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(ReadFileBytes(dir.File("c.txt")), text);
    // A pattern that matches nothing is a name like any other.
    const ToolRun none = Tool(dir, "*.gif");
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "*.gif: Cannot open file *.gif.\n");
}

#if defined(_WIN32)
TEST(OptimizeTool, LeavesAReadOnlyFileAlone) {
    TempDir dir;
    const Bytes original = Picture(4);
    const std::string path = dir.Write("locked.bmp", original);
    ASSERT_TRUE(SetFileAttributesW(testing::PathOf(path).c_str(), FILE_ATTRIBUTE_READONLY));
    const ToolRun run = Tool(dir, "locked.bmp");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "locked.bmp: Cannot create file locked.bmp.\n");
    EXPECT_EQ(ReadFileBytes(path), original);
    EXPECT_EQ(testing::DirectoryNames(dir.Path()), std::vector<std::string>{"locked.bmp"});
    SetFileAttributesW(testing::PathOf(path).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Another program that has the file open: one that may write it keeps the command from opening
// it at all; one that only reads it lets the command load it and write the whole new version,
// and then keeps that from taking the file's place, the save failing at its last step. Either
// way the file is as it was and nothing is left beside it.
TEST(OptimizeTool, LeavesAFileThatAnotherProgramHoldsAlone) {
    struct Case {
        const char* what;
        DWORD access;
        DWORD share;
        const char* message;
    };
    const Case cases[] = {
        {"held for writing", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
         "held.bmp: Cannot open file held.bmp.\n"},
        {"held for reading", GENERIC_READ, FILE_SHARE_READ,
         "held.bmp: Cannot create file held.bmp.\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const Bytes original = Picture(4);
        const std::string path = dir.Write("held.bmp", original);
        const HANDLE other = CreateFileW(testing::PathOf(path).c_str(), c.access, c.share, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE) << c.what;
        const ToolRun run = Tool(dir, "held.bmp");
        CloseHandle(other);
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.err, c.message) << c.what;
        EXPECT_EQ(ReadFileBytes(path), original) << c.what;
        EXPECT_EQ(testing::DirectoryNames(dir.Path()), std::vector<std::string>{"held.bmp"})
            << c.what;
    }
}
#else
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

// Root runs the tool on another user's picture in a shared sticky directory, where that user has
// put a symbolic link to a file of root's in the picture's place.
TEST(OptimizeTool, DoesNotFollowAnotherUsersLinkInASharedStickyDirectory) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give files other owners";
    TempDir dir;
    chmod(dir.Path().c_str(), 0755);
    const Bytes secret = Picture(6);
    const std::string secretPath = dir.Write("secret.bmp", secret);
    chmod(secretPath.c_str(), 0600);
    std::filesystem::create_directory(dir.Path() / "shared");
    chmod(dir.File("shared").c_str(), 01777);
    const std::string link = dir.File("shared/pic.bmp");
    ASSERT_EQ(symlink(secretPath.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), testing::UnprivilegedUid, testing::UnprivilegedGid), 0);

    const ToolRun run = Tool(dir, "shared/pic.bmp");

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "shared/pic.bmp: Cannot open file shared/pic.bmp.\n");
    EXPECT_EQ(ReadFileBytes(secretPath), secret);
    // Root's own link there is followed, as everywhere.
    ASSERT_EQ(lchown(link.c_str(), 0, 0), 0);
    EXPECT_EQ(Tool(dir, "shared/pic.bmp").status, 0);
    EXPECT_NE(ReadFileBytes(secretPath), secret);
}

// A user's writable picture in a directory the user may not write is written in place from a
// recovery copy in the user's cache directory, found from HOME. What another user has put on
// that directory's path is not followed nor written into.
TEST(OptimizeTool, KeepsTheRecoveryCopyInTheUsersOwnCacheDirectoryOnly) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give files other owners";
    constexpr uid_t Other = 4242;
    const Bytes original = Picture(5);
    const struct {
        const char* what;
        // Given the cache directory's path, plants what the other user left there.
        std::function<void(const std::filesystem::path& cache)> plant;
        const char* err;
    } cases[] = {
        {"nothing planted", [](const std::filesystem::path&) {}, ""},
        {"the program's directory a link to the other user's",
         [](const std::filesystem::path& cache) {
             std::filesystem::create_directories(cache.parent_path() / "theirs");
             chmod((cache.parent_path() / "theirs").c_str(), 0777);
             std::filesystem::create_directories(cache);
             chmod(cache.c_str(), 01777);
             std::filesystem::create_directory_symlink(cache.parent_path() / "theirs",
                                                       cache / "kestrane");
             lchown((cache / "kestrane").c_str(), Other, Other);
         },
         "art/picture.bmp: Cannot create file art/picture.bmp.\n"},
        {"the recovery directory the other user's",
         [](const std::filesystem::path& cache) {
             std::filesystem::create_directories(cache / "kestrane" / "recovery");
             chmod(cache.c_str(), 01777);
             chmod((cache / "kestrane").c_str(), 0777);
             chmod((cache / "kestrane" / "recovery").c_str(), 0777);
             chown((cache / "kestrane" / "recovery").c_str(), Other, Other);
         },
         "art/picture.bmp: Cannot create file art/picture.bmp.\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        chmod(dir.Path().c_str(), 0755);
        const std::filesystem::path home = dir.Path() / "home";
        std::filesystem::create_directory(home);
        chown(home.c_str(), testing::UnprivilegedUid, testing::UnprivilegedGid);
        c.plant(home / ".cache");
        std::filesystem::create_directory(dir.Path() / "art");
        const std::string path = dir.Write("art/picture.bmp", original);
        chown(path.c_str(), testing::UnprivilegedUid, testing::UnprivilegedGid);
        chown(dir.File("art").c_str(), testing::UnprivilegedUid, testing::UnprivilegedGid);
        chmod(dir.File("art").c_str(), 0555);
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);

        const ToolRun run = Tool(dir, "art/picture.bmp", /*unprivileged=*/true,
                                 "-u XDG_CACHE_HOME HOME='" + home.string() + "'");

        const std::string what = c.what;
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << what;
        EXPECT_EQ(run.err, c.err) << what;
        if (std::string(c.err).empty()) {
            EXPECT_EQ(run.status, 0) << what;
            EXPECT_NE(ReadFileBytes(path), original) << what;
            const std::filesystem::path recovery = home / ".cache" / "kestrane" / "recovery";
            struct stat status {};
            ASSERT_EQ(stat(recovery.c_str(), &status), 0) << what;
            EXPECT_EQ(status.st_uid, testing::UnprivilegedUid) << what;
            EXPECT_EQ(status.st_mode & 07777, 0700u) << what;
            EXPECT_TRUE(std::filesystem::is_empty(recovery)) << what;
        } else {
            EXPECT_EQ(run.status, 1) << what;
            EXPECT_EQ(ReadFileBytes(path), original) << what;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
                EXPECT_FALSE(entry.is_regular_file()) << what << ": " << entry.path();
            if (std::filesystem::exists(home / "theirs")) {
                EXPECT_TRUE(std::filesystem::is_empty(home / "theirs")) << what;
            }
        }
        chmod(dir.File("art").c_str(), 0755);
    }
}
#endif

} // namespace
} // namespace kestrane
