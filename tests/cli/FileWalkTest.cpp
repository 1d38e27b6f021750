// The walk of -r on real directories, changed under it while it goes: a directory is opened
// through the directory it was found in, and a link put in its place is not followed.

#include "cli/FileWalk.h"

#include "tests/support/BitmapBuilder.h"
#include "tests/support/TempDir.h"
#include "tests/support/ToolOutput.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#if defined(_WIN32)
#include "platform/WideText.h"

#include <windows.h>
#else
#include "tests/support/TracedRun.h"

#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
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
    // Wine starts a program of the system below without a process of its own to hand back: the
    // thread's "handle" it gives then is not one, and closing it would close another of ours.
    if (process.hProcess != nullptr) {
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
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
    // Read whole, and one name at a time, so that what is left of a directory is read after the
    // swap too: through the directory read, or, above the ones held open, by its name again.
    for (const std::size_t namesAtOnce : {FileWalk::NamesAtOnce, std::size_t{1}})
        for (const auto& c : cases) {
            const std::string what = c.what + (" (" + std::to_string(namesAtOnce) + " at once)");
            TempDir dir;
            Make(dir, c.tree);
            const std::string root = dir.File("root");
            FileWalk walk({root}, /*recursive=*/true, {}, {}, namesAtOnce);
            const std::optional<FoundFile> first = walk.Next();
            ASSERT_TRUE(first) << what;
            EXPECT_EQ(first->failure, "") << what;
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
            EXPECT_EQ(rest, named(c.rest)) << what;
            // A link opened as what it leads to is another directory than the one listed; read
            // one name at a time, the directory's entry is listed after the swap, as the link.
            if (c.link && c.failed.empty() && OpensLinksAsTheirTargets() && namesAtOnce > 1)
                EXPECT_EQ(failed, named({c.swapped})) << what;
            else
                EXPECT_EQ(failed, named(c.failed)) << what;
        }
}

// A directory is read a few names at a time, each reading keeping the smallest names after the
// last one handed on: the names still come in byte order, each once, whatever order the system
// lists them in and however many there are. A name made between two readings is met only where
// the walk has not got to yet, and one removed is not met.
TEST(FileWalk, ADirectoryIsHandedOnInByteOrderAFewNamesAtATime) {
    const struct {
        const char* what;
        std::size_t namesAtOnce;
        std::vector<std::string> made; // in this order, under root/
        std::size_t changedAfter;      // files handed on before the changes below
        std::vector<std::string> added, removed;
        std::vector<std::string> found;
    } cases[] = {
        {"more names than are read at once, made in a scrambled order",
         3,
         {"m.bmp", "c.bmp", "x.bmp", "a.bmp", "q.bmp", "e.bmp", "z.bmp", "b.bmp"},
         0,
         {},
         {},
         {"a.bmp", "b.bmp", "c.bmp", "e.bmp", "m.bmp", "q.bmp", "x.bmp", "z.bmp"}},
        // Bytes from 0x80 on sort after every ASCII one, as they do in the README's byte order.
        {"names with bytes from 0x80 on",
         2,
         {"\xc3\xa9.bmp", "z.bmp", "\xe2\x82\xac.bmp", "A.bmp", "\xc3\xa0.bmp"},
         0,
         {},
         {},
         {"A.bmp", "z.bmp", "\xc3\xa0.bmp", "\xc3\xa9.bmp", "\xe2\x82\xac.bmp"}},
        {"exactly as many names as are read at once",
         4,
         {"d.bmp", "b.bmp", "a.bmp", "c.bmp"},
         0,
         {},
         {},
         {"a.bmp", "b.bmp", "c.bmp", "d.bmp"}},
        {"one name more than are read at once",
         4,
         {"e.bmp", "d.bmp", "b.bmp", "a.bmp", "c.bmp"},
         0,
         {},
         {},
         {"a.bmp", "b.bmp", "c.bmp", "d.bmp", "e.bmp"}},
        // What the walk passes over takes no room among the names read at once.
        {"subdirectories where their names sort, among entries that are not walked",
         2,
         {"c.bmp", "b/y.bmp", "notes.txt", ".hidden.bmp", "b/x.bmp", "d/", "a.bmp", "E.BMP",
          "bb.bmp", "b/.x.bmp", "dd.txt"},
         0,
         {},
         {},
         {"E.BMP", "a.bmp", "b/x.bmp", "b/y.bmp", "bb.bmp", "c.bmp"}},
        {"a name made and one removed between two readings",
         3,
         {"i.bmp", "c.bmp", "g.bmp", "a.bmp", "e.bmp"},
         3,
         {"b.bmp", "f.bmp", "j.bmp"},
         {"g.bmp"},
         {"a.bmp", "c.bmp", "e.bmp", "f.bmp", "i.bmp", "j.bmp"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (const std::string& name : c.made)
            Make(dir, {"root/" + name});
        FileWalk walk({dir.File("root")}, /*recursive=*/true, {}, {}, c.namesAtOnce);
        std::vector<std::string> found;
        for (std::optional<FoundFile> next = walk.Next(); next; next = walk.Next()) {
            EXPECT_EQ(next->failure, "") << c.what << ": " << next->name;
            found.push_back(next->name);
            if (found.size() == c.changedAfter) {
                for (const std::string& name : c.added)
                    Make(dir, {"root/" + name});
                for (const std::string& name : c.removed)
                    std::filesystem::remove(dir.Path() / "root" / testing::PathOf(name));
            }
        }
        std::vector<std::string> expected;
        for (const std::string& name : c.found)
            expected.push_back(dir.File("root") + Native("/" + name));
        EXPECT_EQ(found, expected) << c.what;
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

#if defined(_WIN32)
// A directory whose name ends in a dot or a space, which the usual form of a path reads without
// them: what is found in it is named in the form the system takes as it stands, and so reached.
TEST(FileWalk, ADirectoryWhoseNameEndsInADotOrASpaceIsWalked) {
    TempDir dir;
    Make(dir, {"root/dot/a.bmp", "root/sp/a.bmp"});
    const std::u16string long16 = platform::LongPath(platform::WidenText(dir.File("root")));
    const std::wstring root(long16.begin(), long16.end());
    for (const wchar_t* name : {L"\\dot.", L"\\sp ", L"\\sp \\in"})
        ASSERT_TRUE(CreateDirectoryW((root + name).c_str(), nullptr)) << testing::TextOf(name);
    for (const wchar_t* name : {L"\\dot.\\a.bmp", L"\\sp \\in\\b.bmp"}) {
        const HANDLE made = CreateFileW((root + name).c_str(), GENERIC_WRITE, 0, nullptr,
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(made, INVALID_HANDLE_VALUE) << testing::TextOf(name);
        CloseHandle(made);
    }
    std::vector<std::string> found, failed;
    {
        FileWalk walk({dir.File("root")}, /*recursive=*/true);
        for (std::optional<FoundFile> next = walk.Next(); next; next = walk.Next())
            if (!next->failure.empty() || !next->foundIn || !next->foundIn->StillNamed())
                failed.push_back(next->name);
            else
                found.push_back(next->name);
    }
    EXPECT_EQ(failed, std::vector<std::string>{});
    EXPECT_EQ(found, (std::vector<std::string>{dir.File("root\\dot\\a.bmp"),
                                               testing::TextOf(root + L"\\dot.\\a.bmp"),
                                               dir.File("root\\sp\\a.bmp"),
                                               testing::TextOf(root + L"\\sp \\in\\b.bmp")}));
    // The runtime's own removal of the directory would not get past them.
    DeleteFileW((root + L"\\dot.\\a.bmp").c_str());
    DeleteFileW((root + L"\\sp \\in\\b.bmp").c_str());
    for (const wchar_t* name : {L"\\dot.", L"\\sp \\in", L"\\sp "})
        EXPECT_TRUE(RemoveDirectoryW((root + name).c_str())) << testing::TextOf(name);
}
#endif

#if defined(_WIN32)
// The system reads the last name of a path without the dots and spaces it ends in, but keeps the
// spaces of a name further on: the names of what is found are made from the directory read.
TEST(FileWalk, ADirectoryNamedWithTrailingDotsOrSpacesIsWalkedAsTheSystemReadsIt) {
    TempDir dir;
    Make(dir, {"root/sub/a.bmp"});
    const std::string base = testing::TextOf(dir.Path());
    for (const char* argument : {"\\root ", "\\root.", "\\root . ", "\\root\\sub\\.."}) {
        FileWalk walk({base + argument}, /*recursive=*/true);
        const std::optional<FoundFile> found = walk.Next();
        ASSERT_TRUE(found) << argument;
        EXPECT_EQ(found->failure, "") << argument;
        ASSERT_TRUE(found->foundIn) << argument;
        EXPECT_TRUE(found->foundIn->StillNamed()) << argument;
        const std::string read = std::string(argument).ends_with("..") ? argument : "\\root";
        EXPECT_EQ(found->name, base + read + "\\sub\\a.bmp") << argument;
        EXPECT_FALSE(walk.Next()) << argument;
    }
}
#endif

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
constexpr int CannotMount = 77;

// In a child: a mount namespace of its own, with nothing it mounts seen outside.
bool PrivateMounts() {
    if (unshare(CLONE_NEWNS) != 0) {
        const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A directory mounted again below itself is a way round that the walk does not take: each file
// is found once, by its shortest name, and nothing shows as a failure.
TEST(FileWalk, ADirectoryMountedAgainBelowItselfIsWalkedOnce) {
    const struct {
        const char* what;
        const char* mounted; // on root/sub/loop
    } cases[] = {
        {"the directory the walk starts from", "root"},
        {"the directory the mount point is in", "root/sub"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Make(dir, {"root/a.bmp", "root/sub/b.bmp", "root/sub/loop/", "root/sub/z.bmp"});
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ends[0]);
            if (!PrivateMounts() ||
                mount(dir.File(c.mounted).c_str(), dir.File("root/sub/loop").c_str(), nullptr,
                      MS_BIND, nullptr) != 0)
                _exit(CannotMount);
            std::string found;
            FileWalk walk({dir.File("root")}, /*recursive=*/true);
            for (std::optional<FoundFile> next = walk.Next(); next; next = walk.Next())
                found += (next->failure.empty() ? "" : "failed: ") + next->name + "\n";
            const bool written =
                write(ends[1], found.data(), found.size()) == static_cast<ssize_t>(found.size());
            _exit(written ? 0 : 1);
        }
        close(ends[1]);
        std::string found;
        char buffer[4096];
        for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;)
            found.append(buffer, static_cast<std::size_t>(got));
        close(ends[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        if (WEXITSTATUS(status) == CannotMount)
            GTEST_SKIP() << "this system lets no test mount a directory";
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.what;
        EXPECT_EQ(found, dir.File("root/a.bmp") + "\n" + dir.File("root/sub/b.bmp") + "\n" +
                             dir.File("root/sub/z.bmp") + "\n")
            << c.what;
    }
}
#endif

#if !defined(_WIN32)
// A tree of directories with no picture in them is walked without a file for the batch to take:
// a signal still ends the command at once, not once the whole tree has been read.
TEST(FileWalk, ASignalEndsAWalkThatFindsNoPicture) {
    if (!testing::TracingAllowed())
        GTEST_SKIP() << "this system does not let a process trace its children";
    TempDir dir;
    std::vector<std::string> tree;
    for (int at = 0; at < 200; ++at)
        tree.push_back("root/d" + std::to_string(1000 + at) + "/");
    Make(dir, tree);
    testing::TraceOptions options;
    options.arguments = {KESTRANE_OPTIMIZE_TOOL, "-r", "root"};
    options.directory = dir.Path().string();
    options.outFile = dir.File("out");
    options.errFile = dir.File("err");
    int opened = 0, openedAfter = 0;
    const testing::TraceResult run =
        testing::RunTraced(options, [&](const testing::FileCall& call) {
            if (std::string(call.name) == "openat" && call.Text(1).starts_with("d1")) {
                if (opened == 3)
                    ++openedAfter;
                else if (++opened == 3)
                    kill(call.process, SIGTERM);
            }
            return testing::AtCall::Go;
        });
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.signal, SIGTERM) << run.err;
    // The walk ends long before the tree does. Not at once: a signal may be handled a few calls
    // late.
    if (testing::SignalsHandledAtOnce) {
        EXPECT_LT(openedAfter, 100);
    }
}
#endif

#if !defined(_WIN32)
// A picture whose name is longer than the system takes, in a tree the walk reads through each
// directory's descriptor: the user reads that the file cannot be opened, and why, not that a
// directory cannot, which it could.
TEST(FileWalk, APictureDeeperThanTheLongestNameSaysWhyItCannotBeOpened) {
    if (!testing::TracingAllowed())
        GTEST_SKIP() << "this system does not let a process trace its children";
    TempDir dir;
    const std::string step(200, 'n');
    std::string deep = "root";
    while (deep.size() < 4200)
        deep += "/" + step;
    std::filesystem::create_directory(dir.Path() / "root");
    int at = open(dir.File("root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t level = 1; level * (step.size() + 1) + 4 < deep.size() + 1; ++level) {
        ASSERT_EQ(mkdirat(at, step.c_str(), 0755), 0);
        const int below = openat(at, step.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(at);
        at = below;
    }
    close(openat(at, "x.bmp", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    close(at);
    testing::TraceOptions options;
    options.arguments = {KESTRANE_OPTIMIZE_TOOL, "-v", "-r", "root"};
    options.directory = dir.Path().string();
    options.outFile = dir.File("out");
    options.errFile = dir.File("err");
    const testing::TraceResult run = testing::RunTraced(options);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 1);
    const std::string name = deep + "/x.bmp";
    EXPECT_EQ(testing::WithoutSummary(run.err),
              name + ": Cannot open file " + name + ". (File name too long)\n");
    // So deep a tree is removed as it was made.
    at = open(dir.File("root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<int> levels{at};
    while ((at = openat(levels.back(), step.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0)
        levels.push_back(at);
    unlinkat(levels.back(), "x.bmp", 0);
    for (std::size_t level = levels.size() - 1; level > 0; --level) {
        close(levels[level]);
        unlinkat(levels[level - 1], step.c_str(), AT_REMOVEDIR);
    }
    close(levels[0]);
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
        int nth;                       // at the nth call that opens it
        int status;
        const char* out;
        const char* err;
    } cases[] = {
        {"a subdirectory not entered yet",
         {"root/a.bmp", "root/sub/b.bmp"},
         "a.bmp",
         1,
         0,
         "root/a.bmp: Optimaztion complete.\n",
         ""},
        {"the directory being walked",
         {"root/sub/a.bmp", "root/sub/b.bmp"},
         "a.bmp",
         1,
         1,
         "root/sub/a.bmp: Optimaztion complete.\n",
         "root/sub/b.bmp: Cannot open directory root/sub.\n"},
        {"the directory of the picture being opened",
         {"root/sub/a.bmp", "root/sub/b.bmp"},
         "root/sub",
         2,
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
        int seen = 0;
        const testing::TraceResult run =
            testing::RunTraced(options, [&](const testing::FileCall& call) {
                if (!swapped && std::string(call.name) == "openat" &&
                    call.Text(1).ends_with(c.at) && ++seen == c.nth) {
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
