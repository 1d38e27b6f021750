// The walk of -r on real directories, changed under it while it goes: a directory is opened
// through the directory it was found in, and a link put in its place is not followed.

#include "cli/FileWalk.h"

#include "tests/support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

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

// Moves `name` away and puts in its place `target`, itself or a link to it.
void Swap(const TempDir& dir, const std::string& name, const std::string& target, bool link) {
    const std::filesystem::path path = dir.Path() / testing::PathOf(name);
    std::filesystem::rename(path, dir.Path() / "moved-away");
    if (link)
        std::filesystem::create_directory_symlink(dir.Path() / testing::PathOf(target), path);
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
#if defined(_WIN32)
        // Wine makes no links or junctions.
        if (c.link)
            continue;
#endif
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
            EXPECT_EQ(found->failure, "") << c.what << ": " << found->name;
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
