// The walk of -r on real directories, changed under it while it goes: a directory is opened
// through the directory it was found in, and a link put in its place is not followed.

#include "cli/FileWalk.h"

#include "tests/support/BitmapBuilder.h"
#include "tests/support/TempDir.h"
#include "tests/support/ToolOutput.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include "tests/support/TracedRun.h"

#include <sys/resource.h>
#endif

namespace kestrane::cli {
namespace {

using testing::TempDir;

#if defined(_WIN32)
constexpr char Separator = '\\';
#else
constexpr char Separator = '/';
#endif

// `path` with "/" written as this system's walk writes it.
std::string Native(std::string path) {
    for (char& c : path)
        if (c == '/')
            c = Separator;
    return path;
}

void Make(const TempDir& dir, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        const std::filesystem::path path = dir.Path() / testing::PathOf(name);
        std::filesystem::create_directories(name.ends_with('/') ? path : path.parent_path());
        if (!name.ends_with('/'))
            dir.Write(name, {'B', 'M'});
    }
}

#if defined(_WIN32)
// A symbolic link to a directory. Wine makes no Windows links, but shows a link of the system
// below it to its programs, so there the system's own ln makes one.
bool MakeDirectoryLink(const std::filesystem::path& target, const std::filesystem::path& link) {
    using UnixName = char*(CDECL*)(LPCWSTR);
    const auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (unixName == nullptr)
        return CreateSymbolicLinkW(link.c_str(), target.c_str(),
                                   SYMBOLIC_LINK_FLAG_DIRECTORY |
                                       SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
    const auto unix = [&](const std::filesystem::path& path) {
        char* name = unixName(path.c_str());
        const std::string text = name != nullptr ? name : "";
        HeapFree(GetProcessHeap(), 0, name);
        return text;
    };
    std::wstring command =
        testing::PathOf("/bin/ln -s \"" + unix(target) + "\" \"" + unix(link) + "\"").wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(L"Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process))
        return false;
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    // Wine neither waits for such a program's end nor passes on its exit status: what it made
    // tells, once it is there.
    for (int look = 0; look < 200; ++look) {
        const DWORD attributes = GetFileAttributesW(link.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES)
            return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        Sleep(25);
    }
    return false;
}
#else
bool MakeDirectoryLink(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code error;
    std::filesystem::create_directory_symlink(target, link, error);
    return !error;
}
#endif

// Moves `name` away and puts in its place `target`, itself or a link to it.
void Swap(const TempDir& dir, const std::string& name, const std::string& target, bool link) {
    const std::filesystem::path path = dir.Path() / testing::PathOf(name);
    std::filesystem::rename(path, dir.Path() / "moved-away");
    if (link)
        ASSERT_TRUE(MakeDirectoryLink(dir.Path() / testing::PathOf(target), path)) << name;
    else
        std::filesystem::rename(dir.Path() / testing::PathOf(target), path);
}

#if defined(_WIN32)
// Wine opens a link of the system below it as what it leads to.
bool OpensLinksAsTheirTargets() {
    return GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name") != nullptr;
}
#else
bool OpensLinksAsTheirTargets() {
    return false;
}
#endif

TEST(FileWalk, ADirectoryIsReadThroughTheOneItWasFoundIn) {
    const struct {
        const char* what;
        std::vector<std::string> tree;
        bool link;           // else the other directory itself
        const char* swapped; // for "outside", after the first file is handed out
        std::vector<std::string> rest;
        std::vector<std::string> failed; // directories that show as ones that cannot be opened
    } cases[] = {
        {"a link in place of a subdirectory not entered yet",
         {"root/a.bmp", "root/sub/b.bmp", "outside/evil.bmp"},
         true,
         "root/sub",
         {},
         {}},
        // Its name leads elsewhere now: what is left of it is not named by that name.
        {"a link in place of the directory being walked, beside a file of the same name",
         {"root/sub/a.bmp", "root/sub/b.bmp", "outside/b.bmp"},
         true,
         "root/sub",
         {},
         {"root/sub"}},
        {"a link in place of the directory being walked, below which another waits",
         {"root/sub/b.bmp", "root/sub/deep/c.bmp", "outside/deep/c.bmp"},
         true,
         "root/sub",
         {},
         {"root/sub/deep"}},
        // Deeper than the walk keeps directories open: it comes back to one by its name.
        {"a link in place of a directory far above the one being walked",
         {"root/a/b/c/d/e/f/x.bmp", "root/a/y/w.bmp", "outside/y/w.bmp"},
         true,
         "root/a",
         {},
         {"root/a"}},
        {"another directory in place of the one being walked",
         {"root/sub/b.bmp", "root/sub/deep/c.bmp", "outside/deep/c.bmp"},
         false,
         "root/sub",
         {},
         {"root/sub/deep"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Make(dir, c.tree);
        const std::string root = dir.File("root");
        FileWalk walk({root}, /*recursive=*/true);
        const std::optional<FoundFile> first = walk.Next();
        ASSERT_TRUE(first) << c.what;
        EXPECT_EQ(first->failure, "") << c.what;
        Swap(dir, c.swapped, "outside", c.link);
        // As the batch takes each file: not one whose directory's name leads elsewhere now.
        std::vector<std::string> rest, failed;
        for (std::optional<FoundFile> found = walk.Next(); found; found = walk.Next()) {
            if (!found->failure.empty())
                failed.push_back(found->name);
            else if (found->foundIn && !found->foundIn->StillNamed())
                failed.push_back(found->foundIn->Path());
            else
                rest.push_back(found->name);
        }
        const auto named = [&](const std::vector<std::string>& names) {
            std::vector<std::string> paths;
            for (const std::string& name : names)
                paths.push_back(root + Native(name.substr(4)));
            return paths;
        };
        EXPECT_EQ(rest, named(c.rest)) << c.what;
        // A link opened as what it leads to is another directory than the one listed.
        if (c.link && c.failed.empty() && OpensLinksAsTheirTargets())
            EXPECT_EQ(failed, named({c.swapped})) << c.what;
        else
            EXPECT_EQ(failed, named(c.failed)) << c.what;
    }
}

TEST(FileWalk, NamesWhatItFindsWithTheSystemsSeparator) {
    TempDir dir;
    Make(dir, {"root/sub/a.bmp"});
    const std::string base = testing::TextOf(dir.Path());
    for (const char* argument : {"/root", "/root/", "/root/sub/.."}) {
        FileWalk walk({base + argument}, /*recursive=*/true);
        const std::optional<FoundFile> found = walk.Next();
        ASSERT_TRUE(found) << argument;
        const std::string suffix =
            std::string(argument).ends_with('/') ? "sub/a.bmp" : "/sub/a.bmp";
        EXPECT_EQ(found->name, Native(base + argument + suffix)) << argument;
        EXPECT_FALSE(walk.Next()) << argument;
    }
}

#if !defined(_WIN32)
// However deep the tree, the walk holds a few descriptors only, as the batch keeps the rest of
// the process's for the files under way.
TEST(FileWalk, ATreeDeeperThanTheDescriptorsLeftIsWalked) {
    TempDir dir;
    std::string deep = "root";
    for (int level = 0; level < 40; ++level)
        deep += "/d" + std::to_string(level);
    Make(dir, {deep + "/x.bmp", "root/d0/y.bmp"});
    const int open =
        static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                       std::filesystem::directory_iterator()));
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit few = before;
    few.rlim_cur = static_cast<rlim_t>(open + 8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    std::vector<std::string> found, failed;
    {
        FileWalk walk({dir.File("root")}, /*recursive=*/true);
        for (std::optional<FoundFile> next = walk.Next(); next; next = walk.Next())
            (next->failure.empty() ? found : failed).push_back(next->name);
    }
    setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_EQ(failed, std::vector<std::string>{});
    EXPECT_EQ(found,
              (std::vector<std::string>{dir.File(deep + "/x.bmp"), dir.File("root/d0/y.bmp")}));
}
#endif

#if !defined(_WIN32)
// The whole command, with a directory swapped for a link to another by another program at the
// very moment the command opens a picture.
TEST(FileWalk, TheBatchTakesNoFileByANameThatLeadsElsewhereNow) {
    if (!testing::TracingAllowed())
        GTEST_SKIP() << "this system does not let a process trace its children";
    const testing::Bytes picture = testing::BitmapBuilder(9, 4)
                                       .Pixels([](std::int64_t x, std::int64_t row) {
                                           return static_cast<std::uint8_t>(255 - (x + row) % 3);
                                       })
                                       .Build();
    const struct {
        const char* what;
        std::vector<std::string> tree; // with outside/b.bmp beside it
        const char* at;                // the picture whose opening the swap comes with
        int status;
        const char* out;
        const char* err;
    } cases[] = {
        {"a subdirectory not entered yet",
         {"root/a.bmp", "root/sub/b.bmp"},
         "a.bmp",
         0,
         "root/a.bmp: Optimaztion complete.\n",
         ""},
        {"the directory being walked",
         {"root/sub/a.bmp", "root/sub/b.bmp"},
         "a.bmp",
         1,
         "root/sub/a.bmp: Optimaztion complete.\n",
         "root/sub/b.bmp: Cannot open directory root/sub.\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Make(dir, {"outside/"});
        for (const std::string& name : c.tree) {
            Make(dir, {name});
            dir.Write(name, picture);
        }
        dir.Write("outside/b.bmp", picture);
        testing::TraceOptions options;
        options.arguments = {KESTRANE_OPTIMIZE_TOOL, "-j", "1", "-r", "root"};
        options.directory = dir.Path().string();
        options.outFile = dir.File("out");
        options.errFile = dir.File("err");
        bool swapped = false;
        const testing::TraceResult run =
            testing::RunTraced(options, [&](const testing::FileCall& call) {
                if (!swapped && std::string(call.name) == "openat" &&
                    call.Text(1).ends_with(c.at)) {
                    Swap(dir, "root/sub", "outside", /*link=*/true);
                    swapped = true;
                }
                return testing::AtCall::Go;
            });
        ASSERT_TRUE(run.started) << c.what;
        EXPECT_TRUE(swapped) << c.what;
        EXPECT_EQ(run.exitCode, c.status) << c.what << "\n" << run.err;
        EXPECT_EQ(run.out, c.out) << c.what;
        EXPECT_EQ(testing::WithoutSummary(run.err), c.err) << c.what;
        // The other directory's picture of the same name is as it was.
        EXPECT_EQ(testing::ReadFileBytes(dir.File("outside/b.bmp")), picture) << c.what;
        EXPECT_EQ(testing::ReadFileBytes(dir.File("moved-away/b.bmp")), picture) << c.what;
    }
}
#endif

} // namespace
} // namespace kestrane::cli
