// Watches of open files: each notes the changes to its own file only, however many there are and
// in whatever order they end.

#include "platform/FileSystem.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kestrane::platform {
namespace {

using testing::TempDir;

void Append(const std::string& path) {
    std::ofstream(path, std::ios::app) << "x";
}

TEST(Watch, NotesChangesToItsOwnFileOnly) {
    FileSystem& system = SystemFileSystem();
    TempDir dir;
    const std::string first = dir.Write("first.bmp", {1, 2, 3});
    const std::string second = dir.Write("second.bmp", {4, 5, 6});
    const Descriptor firstFile(system, open(first.c_str(), O_RDONLY));
    const Descriptor secondFile(system, open(second.c_str(), O_RDONLY));
    const Descriptor a(system, system.WatchForChanges(firstFile.Get()));
    const Descriptor b(system, system.WatchForChanges(secondFile.Get()));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(system.ChangesNoted(a.Get()), 0);
    EXPECT_EQ(system.ChangesNoted(b.Get()), 0);
    Append(first);
    EXPECT_EQ(system.ChangesNoted(a.Get()), 1);
    EXPECT_EQ(system.ChangesNoted(b.Get()), 0);
    EXPECT_EQ(system.ChangesNoted(a.Get()), 1) << "a noted change stays noted";
}

// Two watches of one file: the later sees only what comes after it starts, and either goes on
// watching when the other ends.
TEST(Watch, TwoWatchesOfOneFileAreEachTheirOwn) {
    FileSystem& system = SystemFileSystem();
    TempDir dir;
    const std::string path = dir.Write("picture.bmp", {1, 2, 3});
    const Descriptor file(system, open(path.c_str(), O_RDONLY));
    for (const bool endEarlier : {true, false}) {
        Descriptor earlier(system, system.WatchForChanges(file.Get()));
        Append(path);
        Descriptor later(system, system.WatchForChanges(file.Get()));
        ASSERT_TRUE(earlier && later);
        EXPECT_EQ(system.ChangesNoted(earlier.Get()), 1);
        EXPECT_EQ(system.ChangesNoted(later.Get()), 0) << "a change from before it began";
        Descriptor& ending = endEarlier ? earlier : later;
        Descriptor& staying = endEarlier ? later : earlier;
        ending.Close();
        Append(path);
        EXPECT_EQ(system.ChangesNoted(staying.Get()), 1) << "end earlier: " << endEarlier;
    }
}

TEST(Watch, ADescriptorThatIsNoWatchIsRefused) {
    FileSystem& system = SystemFileSystem();
    const Descriptor directory(system, system.OpenDirectory("/"));
    EXPECT_EQ(system.ChangesNoted(directory.Get()), -1);
}

} // namespace
} // namespace kestrane::platform
