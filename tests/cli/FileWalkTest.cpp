// The walk of -r on real directories, changed under it while it goes: a directory is opened
// through the directory it was found in, and a link put in its place is not followed.

#include "cli/FileWalk.h"

#include "tests/support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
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

TEST(FileWalk, ADirectoryIsReadThroughTheOneItWasFoundIn) {
    const struct {
        const char* what;
        std::vector<std::string> tree;
        bool link;           // else the other directory itself
        const char* swapped; // for "outside", after the first file is handed out
        std::vector<std::string> rest;
    } cases[] = {
        {"a link in place of a subdirectory not entered yet",
         {"root/a.bmp", "root/sub/b.bmp", "outside/evil.bmp"},
         true,
         "root/sub",
         {}},
        {"a link in place of the directory being walked, below which another waits",
         {"root/sub/b.bmp", "root/sub/deep/c.bmp", "outside/deep/evil.bmp"},
         true,
         "root/sub",
         {"root/sub/deep/c.bmp"}},
        {"another directory in place of the one being walked",
         {"root/sub/b.bmp", "root/sub/deep/c.bmp", "outside/deep/evil.bmp"},
         false,
         "root/sub",
         {"root/sub/deep/c.bmp"}},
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
        std::vector<std::string> rest;
        for (std::optional<FoundFile> found = walk.Next(); found; found = walk.Next()) {
            // Where the system opens what a link leads to (Wine), the directory shows as one
            // that cannot be opened.
            if (!found->failure.empty())
                EXPECT_EQ(found->name, dir.File(Native(c.swapped))) << c.what;
            else
                rest.push_back(found->name);
        }
        std::vector<std::string> expected;
        for (const std::string& name : c.rest)
            expected.push_back(root + Native(name.substr(4)));
        EXPECT_EQ(rest, expected) << c.what;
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

} // namespace
} // namespace kestrane::cli
