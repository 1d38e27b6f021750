// Reading directories on the real file system.

#include "platform/browse/DirectoryListing.h"

#include "platform/browse/Directories.h"
#include "platform/browse/GivenPath.h"
#include "platform/browse/NameOrder.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include "tests/support/Unprivileged.h"

#include <sys/stat.h>
#endif

namespace kestrane::platform::browse {
namespace {

using testing::TempDir;

// Taking the list by value gives SortNames a copy to reorder. Sorting first makes the comparisons
// independent of the order in which the file system hands out its entries.
std::vector<std::string> Sorted(std::vector<std::string> names) {
    SortNames(names);
    return names;
}

// Google Test builds a new fixture for each test, so links, pipes and changed modes made by one
// test are not seen by the next.
class DirectoryListingTest : public ::testing::Test {
protected:
    // "folder.bmp" is a directory with a file's name, so a listing that judged by extension
    // instead of by kind would fail. The two names with a leading dot give each kind one entry
    // that must stay hidden.
    DirectoryListingTest() {
        for (const char* name : {"sunset.bmp", "LOGO.BMP", "notes.txt", ".hidden.bmp"})
            dir.Write(name, {'x'});
        for (const char* name : {"Alpha", "folder.bmp", ".cache"})
            std::filesystem::create_directory(dir.Path() / name);
        dir.Write("Alpha/inner.bmp", {'x'});
#if defined(_WIN32)
        // Hidden the way Windows hides a name.
        for (const char* name : {".hidden.bmp", ".cache"})
            SetFileAttributesW(testing::PathOf(dir.File(name)).c_str(), FILE_ATTRIBUTE_HIDDEN);
#endif
    }
    std::string Here() const {
        return testing::TextOf(dir.Path());
    }
    TempDir dir;
};

TEST_F(DirectoryListingTest, ReadsTheVisibleFilesOrTheVisibleDirectories) {
    EXPECT_EQ(Sorted(ReadNames(Here(), EntryKind::File)),
              (std::vector<std::string>{"LOGO.BMP", "notes.txt", "sunset.bmp"}));
    EXPECT_EQ(Sorted(ReadNames(Here(), EntryKind::Directory)),
              (std::vector<std::string>{"Alpha", "folder.bmp"}));
    // A directory that is missing and a file given as a directory both yield an empty list, not an
    // exception. EnterableDirectory throws for the same two paths, so a caller who must tell
    // "empty" from "unusable" has to ask it first.
    EXPECT_TRUE(ReadNames(dir.File("missing"), EntryKind::File).empty());
    EXPECT_TRUE(ReadNames(dir.File("notes.txt"), EntryKind::Directory).empty());
}

TEST_F(DirectoryListingTest, EnteringADirectoryGivesItInTheSystemsForm) {
    EXPECT_EQ(EnterableDirectory(Here()), Here());
    // The ".." step and the trailing slash both disappear: Alpha/../Alpha/ comes back as plain
    // Alpha.
    EXPECT_EQ(EnterableDirectory(dir.File("Alpha") + "/../Alpha/"), dir.File("Alpha"));
    for (const std::string& cannot : {dir.File("missing"), dir.File("notes.txt")}) {
        try {
            EnterableDirectory(cannot);
            // Reached only when nothing was thrown. ADD_FAILURE records the failure without
            // leaving the test, so the second path is still tried.
            ADD_FAILURE() << cannot << " was entered";
        } catch (const EDirectoryError& error) {
            // The message must carry the path exactly as it was given.
            EXPECT_EQ(std::string(error.what()), "Cannot open directory " + cannot);
        }
    }
}

TEST_F(DirectoryListingTest, APathGivenFromOutsideLeadsToItsFolderOrToItsFilesFolder) {
    // An empty name marks a path that was itself a folder; a file's path gives its folder and its
    // name apart.
    EXPECT_EQ(PlaceOfPath(dir.File("Alpha")), (TGivenPlace{dir.File("Alpha"), ""}));
    EXPECT_EQ(PlaceOfPath(dir.File("Alpha/inner.bmp")),
              (TGivenPlace{dir.File("Alpha"), "inner.bmp"}));
    // A missing path raises EFOpenError here, not the EDirectoryError that entering a directory
    // raises.
    EXPECT_THROW(PlaceOfPath(dir.File("missing.bmp")), EFOpenError);
}

#if defined(_WIN32)
TEST_F(DirectoryListingTest, OnWindowsLeavesOutWhatTheHiddenAttributeHides) {
    // The name has no leading dot, so only the attribute can keep it out of the list.
    dir.Write("secret.bmp", {'x'});
    ASSERT_TRUE(
        SetFileAttributesW(testing::PathOf(dir.File("secret.bmp")).c_str(), FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(Sorted(ReadNames(Here(), EntryKind::File)),
              (std::vector<std::string>{"LOGO.BMP", "notes.txt", "sunset.bmp"}));
    // A drive's root keeps its backslash, since "C:" alone would mean the current directory on
    // that drive. Other directories lose theirs, as the next check shows.
    EXPECT_EQ(EnterableDirectory("C:\\"), "C:\\");
    EXPECT_EQ(EnterableDirectory(Here() + "\\"), Here());
}
#else
TEST_F(DirectoryListingTest, FollowsLinksAndLeavesOutWhatIsNeitherFileNorDirectory) {
    // Relative link targets are resolved from the folder that holds the link, so these lead to
    // entries of the temporary directory whatever the current directory is.
    std::filesystem::create_symlink("sunset.bmp", dir.Path() / "link.bmp");
    std::filesystem::create_symlink("Alpha", dir.Path() / "linked folder");
    std::filesystem::create_symlink("missing", dir.Path() / "dangling.bmp");
    // The pipe is called .bmp so that only its type can exclude it, not its name.
    ASSERT_EQ(::mkfifo(dir.File("pipe.bmp").c_str(), 0600), 0);
    const std::string odd = "caf\xE9.bmp"; // not UTF-8: kept as its bytes
    dir.Write(odd, {'x'});
    EXPECT_EQ(Sorted(ReadNames(Here(), EntryKind::File)),
              (std::vector<std::string>{"caf\xE9.bmp", "link.bmp", "LOGO.BMP", "notes.txt",
                                        "sunset.bmp"}));
    EXPECT_EQ(Sorted(ReadNames(Here(), EntryKind::Directory)),
              (std::vector<std::string>{"Alpha", "folder.bmp", "linked folder"}));
    // Entering a linked folder gives the path it leads to, the opposite of what happens to a
    // linked file below.
    EXPECT_EQ(EnterableDirectory(dir.File("linked folder")), dir.File("Alpha"));
    // A link to a file is opened in the folder where its name is, not where it leads.
    EXPECT_EQ(PlaceOfPath(dir.File("link.bmp")), (TGivenPlace{Here(), "link.bmp"}));
}

TEST_F(DirectoryListingTest, ADirectoryThatCannotBeListedIsRefusedForBrowsing) {
    // The parent must let other users pass through; otherwise the refusal could come from the
    // parent's mode instead of the one under test.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    std::filesystem::create_directory(dir.Path() / "unreadable");
    ASSERT_EQ(::chmod(dir.File("unreadable").c_str(), 0311), 0); // search, but no read permission
    const std::string unreadable = dir.File("unreadable");
    const std::string alpha = dir.File("Alpha");
    // The lambda reports through its return value, one bit per fault: 1 for no exception, 2 for a
    // wrong message, 4 for a wrong path from a listable directory. A result of 5 therefore means
    // that the first and the last went wrong.
    const int result = testing::RunUnprivileged([&] {
        int faults = 0;
        try {
            ListableDirectory(unreadable);
            faults |= 1;
        } catch (const EDirectoryError& error) {
            if (error.Message() != "Cannot open directory " + unreadable)
                faults |= 2;
        }
        if (ListableDirectory(alpha + "/../Alpha") != alpha)
            faults |= 4;
        return faults;
    });
    ::chmod(dir.File("unreadable").c_str(), 0755);
    // Checked after the mode is put back, so the folder is readable again by the time the fixture
    // is torn down.
    EXPECT_EQ(result, 0);
}

TEST_F(DirectoryListingTest, TheNearestExistingParentOfADirectoryThatIsGone) {
    std::filesystem::create_directories(dir.Path() / "Alpha" / "b" / "c");
    struct Case {
        std::string directory;
        std::string nearest;
    };
    // The search climbs until a directory exists: for gone/deeper/still it drops three names and
    // ends at the temporary directory. "/" is its own answer, where the climb has to end.
    const Case cases[] = {
        {dir.File("Alpha/b/c"), dir.File("Alpha/b/c")}, // still there
        {dir.File("Alpha/gone"), dir.File("Alpha")},
        {dir.File("gone/deeper/still"), Here()},
        {dir.File("Alpha/inner.bmp/x"), dir.File("Alpha")}, // a file is no directory
        {"/", "/"},
    };
    for (const Case& test : cases)
        EXPECT_EQ(NearestExistingDirectory(test.directory), test.nearest) << test.directory;
}

TEST_F(DirectoryListingTest, ADirectoryThatCannotBeEnteredOrReadIsRefusedOrEmpty) {
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    // Mode 0600 lets the owner read the directory's names but not enter it, the reverse of the
    // 0311 used below.
    ASSERT_EQ(::chmod(dir.File("Alpha").c_str(), 0600), 0); // no search permission
    std::filesystem::create_directory(dir.Path() / "unreadable");
    // The folder needs a file in it, written before the mode is taken away. Without it, an empty
    // list would prove nothing about the missing permission.
    dir.Write("unreadable/x.bmp", {'x'});
    ASSERT_EQ(::chmod(dir.File("unreadable").c_str(), 0311), 0); // no read permission
    const std::string alpha = dir.File("Alpha");
    const std::string unreadable = dir.File("unreadable");
    // Bit 1 says that the directory was entered after all, bit 2 that names came out of the
    // unreadable one.
    const int result = testing::RunUnprivileged([&] {
        bool refused = false;
        try {
            EnterableDirectory(alpha);
        } catch (const EDirectoryError&) {
            refused = true;
        }
        return (refused ? 0 : 1) | (ReadNames(unreadable, EntryKind::File).empty() ? 0 : 2);
    });
    ::chmod(dir.File("Alpha").c_str(), 0755);
    ::chmod(dir.File("unreadable").c_str(), 0755);
    EXPECT_EQ(result, 0);
}
#endif

} // namespace
} // namespace kestrane::platform::browse
