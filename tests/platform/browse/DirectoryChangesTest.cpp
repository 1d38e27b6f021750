// The system's word that a directory's names changed, read without any event loop.

#include "platform/browse/DirectoryChanges.h"

#include "tests/support/TempDir.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace kestrane::platform::browse {
namespace {

using testing::TempDir;

TEST(DirectoryChanges, TellOfNamesMadeDeletedAndRenamedButNotOfContents) {
    TempDir dir;
    const std::string watched = dir.File("watched");
    std::filesystem::create_directory(watched);
    dir.Write("watched/old.bmp", {'x'});
    DirectoryChanges changes;
    ASSERT_GE(changes.Descriptor(), 0) << "no inotify here";
    changes.Watch(watched);
    // The file written before the watch began is not told of.
    EXPECT_FALSE(changes.Drain()) << "nothing yet";

    struct Case {
        const char* what;
        std::function<void()> change;
        bool told;
    };
    // Run in order, each building on the ones before: the rename needs the file made first, the
    // deep file needs the folder, and the last case removes the watched directory.
    const Case cases[] = {
        {"a file made", [&] { dir.Write("watched/new.bmp", {'x'}); }, true},
        {"its contents",
         [&] {
             // The name already exists, so only the content changes.
             dir.Write("watched/new.bmp", {'y', 'z'});
         },
         false},
        {"a file renamed",
         [&] { std::filesystem::rename(dir.File("watched/new.bmp"), dir.File("watched/b.bmp")); },
         true},
        {"a folder made", [&] { std::filesystem::create_directory(dir.File("watched/sub")); },
         true},
        {"inside a subfolder", [&] { dir.Write("watched/sub/deep.bmp", {'x'}); }, false},
        {"a file deleted", [&] { std::filesystem::remove(dir.File("watched/old.bmp")); }, true},
        {"elsewhere", [&] { dir.Write("other.bmp", {'x'}); }, false},
        {"the directory itself removed", [&] { std::filesystem::remove_all(watched); }, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        test.change();
        EXPECT_EQ(changes.Drain(), test.told);
        // One drain takes everything waiting, even the several removals of the last case, so no
        // case is blamed for an earlier one's changes.
        EXPECT_FALSE(changes.Drain()) << "taken once";
    }
}

TEST(DirectoryChanges, ANewDirectoryDropsWhatWasWaitingAboutTheOldOne) {
    TempDir dir;
    std::filesystem::create_directory(dir.Path() / "a");
    std::filesystem::create_directory(dir.Path() / "b");
    DirectoryChanges changes;
    ASSERT_GE(changes.Descriptor(), 0) << "no inotify here";
    changes.Watch(dir.File("a"));
    dir.Write("a/x.bmp", {'x'});
    // The change in `a` is still waiting, undrained, when the watch moves.
    changes.Watch(dir.File("b"));
    EXPECT_FALSE(changes.Drain());
    dir.Write("a/y.bmp", {'x'});
    EXPECT_FALSE(changes.Drain()) << "the old directory is no longer watched";
    dir.Write("b/z.bmp", {'x'});
    // Shows that the silence before came from dropping `a`, not from a watch that had stopped
    // working.
    EXPECT_TRUE(changes.Drain());

    // A failed watch also ends the one on `b`, so the write there goes unnoticed instead of
    // passing for news of the missing directory.
    changes.Watch(dir.File("missing"));
    dir.Write("b/w.bmp", {'x'});
    EXPECT_FALSE(changes.Drain()) << "a directory that cannot be watched is not";
}

} // namespace
} // namespace kestrane::platform::browse
