/*
 * Drives the file, directory, drive and filter controls as a user would, against real files in a
 * temporary directory. The controls are linked in a chain: the drive box steers the directory
 * list, which steers the file list, while the filter box sets the file list's mask; a test acts on
 * one and checks what reaches the others. Changes on disk arrive only while the event loop runs,
 * so tests wait for them with Shows, and some check on purpose what holds before the loop has run.
 * Tests that need a second drive mount a RAM disk and are skipped where that is not possible.
 */
#include "FileControls.h"

#include "tests/app/WindowTesting.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace kestrane {
namespace {

using platform::TDirectoryListBox;
using platform::TDriveComboBox;
using platform::TFileListBox;
using platform::TFilterComboBox;
using testing::Box;
using testing::BoxSeen;
using testing::Entries;
using testing::TempDir;
using testing::WatchBoxes;

// The user's way of choosing an entry of a drop-down list: open it, move to the entry, Enter.
void Choose(QComboBox* combo, int index) {
    combo->showPopup();
    QAbstractItemView* view = combo->view();
    // Moves only the highlight in the open list; the choice itself is made by the Enter that
    // follows.
    view->setCurrentIndex(combo->model()->index(index, 0));
    QTest::keyClick(view, Qt::Key_Return);
}

// Gives -1 for a text that is not listed, and the first row when several have the same text.
int RowOf(const QListWidget* list, const QString& text) {
    return static_cast<int>(Entries(list).indexOf(text));
}

std::string S(const std::filesystem::path& path) {
    return path.string();
}

// The file controls linked as the main window links them, in one plain window.
struct Controls {
    // inDir is the first member, so the working directory is set before the controls are built and
    // start there, and is given back only after the window is gone.
    explicit Controls(const std::filesystem::path& start) : inDir(start) {
        window = std::make_unique<QWidget>();
        // The window is the parent of the controls and deletes them, so the struct keeps plain
        // pointers to them.
        files = new TFileListBox(window.get());
        directories = new TDirectoryListBox(window.get());
        drives = new TDriveComboBox(window.get());
        filter = new TFilterComboBox(window.get());
        files->SetBounds(0, 0, 200, 200);
        directories->SetBounds(200, 0, 200, 200);
        drives->SetBounds(200, 200, 200, 20);
        filter->SetBounds(0, 200, 200, 20);
        directories->SetFileList(files);
        drives->SetDirList(directories);
        filter->SetFileList(files);
        // Pairs of a shown text and a mask, separated by bars. The first pair is the current one,
        // so the file list starts with *.bmp.
        filter->SetFilter("Bitmap files (*.bmp)|*.bmp");
        // The window must be active, or the controls could not take the focus that the key tests
        // rely on.
        testing::ShowActive(window.get());
    }

    testing::InDirectory inDir;
    std::unique_ptr<QWidget> window;
    TFileListBox* files;
    TDirectoryListBox* directories;
    TDriveComboBox* drives;
    TFilterComboBox* filter;
};

class FileControlsTest : public ::testing::Test {
protected:
    // Builds the same tree anew for each test. The names cover mixed case, no extension, a second
    // extension after .bmp, hidden entries and a file one level down.
    FileControlsTest() {
        for (const char* name : {"sunset.bmp", "LOGO.BMP", "b.Bmp", "icon.dib", "notes.txt",
                                 "sunset.bmp.txt", "noext", ".hidden.bmp", "sub/deep.bmp"}) {
            std::filesystem::create_directories((dir.Path() / name).parent_path());
            dir.Write(name, {'x'});
        }
        // folder.bmp is a directory whose name matches the mask, so it must appear among the
        // directories and not among the files. "sub" exists already, made for deep.bmp.
        for (const char* name : {"Alpha", "folder.bmp", ".cache", "zeta"})
            std::filesystem::create_directory(dir.Path() / name);
    }
    TempDir dir;
};

TEST_F(FileControlsTest, TheFileListShowsTheOrdinaryVisibleFilesThatMatchTheMask) {
    Controls controls(dir.Path());
    struct Case {
        const char* mask;
        QStringList entries;
    };
    // Masks ignore case, are separated by semicolons and may have blanks around them. "*.*" also
    // takes noext, which has no dot. The order ignores case too, so b.Bmp comes before LOGO.BMP.
    const Case cases[] = {
        {"*.bmp", {"b.Bmp", "LOGO.BMP", "sunset.bmp"}},
        {"*.BMP", {"b.Bmp", "LOGO.BMP", "sunset.bmp"}},
        {"*.bmp;*.DIB", {"b.Bmp", "icon.dib", "LOGO.BMP", "sunset.bmp"}},
        {"*.dib ; *.txt", {"icon.dib", "notes.txt", "sunset.bmp.txt"}},
        {"s*", {"sunset.bmp", "sunset.bmp.txt"}},
        {"?.bmp", {"b.Bmp"}},
        {"*.*",
         {"b.Bmp", "icon.dib", "LOGO.BMP", "noext", "notes.txt", "sunset.bmp", "sunset.bmp.txt"}},
        {"*.png", {}},
    };
    for (const Case& test : cases) {
        controls.files->SetMask(test.mask);
        EXPECT_EQ(Entries(controls.files), test.entries) << test.mask;
    }
}

// The row that is selected, or -1; the focused row must be the same one.
int SelectedRow(const QListWidget* list) {
    const QList<QListWidgetItem*> selected = list->selectedItems();
    // Several selected rows also count as none, so a list that let the selection grow would fail
    // the comparison.
    return selected.size() == 1 ? list->row(selected.front()) : -1;
}

void ClickBlank(QListWidget* list) {
    const QRect last = list->visualItemRect(list->item(list->count() - 1));
    // The list needs at least one entry and 10 free pixels below the last. A failure here leaves
    // only this helper; the calling test goes on.
    ASSERT_LT(last.bottom() + 10, list->viewport()->height()) << "no blank area below the entries";
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(10, last.bottom() + 10));
}

TEST_F(FileControlsTest, TheFocusedEntryIsTheSelectedOneWhateverTheHandsDo) {
    Controls controls(dir.Path());
    struct Case {
        const char* what;
        QListWidget* list;
        int selectedBefore; // -1: none
        std::function<void(QListWidget*)> act;
        int selectedAfter; // -1: none; -2: the last entry
    };
    // Returns an action for the table. The key and modifiers are copied into it, since it runs
    // long after this call has ended.
    const auto key = [](Qt::Key k, Qt::KeyboardModifiers modifiers = {}) {
        return [=](QListWidget* list) { QTest::keyClick(list, k, modifiers); };
    };
    const auto ctrlClick = [](int row) {
        return [=](QListWidget* list) {
            QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier,
                              list->visualItemRect(list->item(row)).center());
        };
    };
    QListWidget* files = controls.files;
    QListWidget* directories = controls.directories;
    // The row of the current directory, which the list selects at the start; its number depends on
    // how deep the temporary directory lies.
    const int level = controls.directories->currentRow();
    // With *.bmp the files are b.Bmp in row 0, LOGO.BMP in row 1 and sunset.bmp in row 2, so "the
    // last entry" is row 2 there.
    const Case cases[] = {
        {"focus by Tab outlines nothing", files, -1, [](QListWidget*) {}, -1},
        {"the first Down selects the first file", files, -1, key(Qt::Key_Down), 0},
        {"the first Up selects the first file", files, -1, key(Qt::Key_Up), 0},
        {"Home selects the first file", files, 2, key(Qt::Key_Home), 0},
        {"End selects the last file", files, 0, key(Qt::Key_End), -2},
        {"Down selects the next file", files, 0, key(Qt::Key_Down), 1},
        {"Ctrl+Down moves the selection along", files, 0, key(Qt::Key_Down, Qt::ControlModifier),
         1},
        {"Ctrl+Space keeps the selection", files, 1, key(Qt::Key_Space, Qt::ControlModifier), 1},
        {"listed anew while it has the focus, the first Down selects the first file", files, 1,
         [&](QListWidget* list) {
             // Another mask and back again makes the list fill anew, which drops the selection
             // while the focus stays.
             controls.files->SetMask("*.txt");
             controls.files->SetMask("*.bmp");
             ASSERT_EQ(list->currentRow(), -1) << "an entry is outlined";
             QTest::keyClick(list, Qt::Key_Down);
         },
         0},
        {"a click on the blank area keeps the selection", files, 1, ClickBlank, 1},
        {"a click on the blank area selects nothing", files, -1, ClickBlank, -1},
        {"a Ctrl+click on the selected file keeps it", files, 1, ctrlClick(1), 1},
        {"a Ctrl+click on another file selects it", files, 1, ctrlClick(2), 2},
        {"a click on the blank area keeps the directory", directories, level, ClickBlank, level},
        {"Home selects the root", directories, level, key(Qt::Key_Home), 0},
        {"End selects the last subdirectory", directories, level, key(Qt::Key_End), -2},
        {"a Ctrl+click on the directory keeps it", directories, level, ctrlClick(level), level},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        QListWidget* list = test.list;
        // Away and back by Tab, as the user comes to the list.
        controls.filter->setFocus(Qt::TabFocusReason);
        if (test.selectedBefore >= 0) {
            // Makes the row both current and selected, as a list widget does by default.
            list->setCurrentRow(test.selectedBefore);
        } else {
            // Listed anew, as after a change of directory.
            controls.files->SetMask("*.txt");
            controls.files->SetMask("*.bmp");
        }
        // Makes sure that the case starts from the state it names; otherwise the result would say
        // nothing about the action.
        ASSERT_EQ(SelectedRow(list), test.selectedBefore);
        list->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(list->hasFocus());
        test.act(list);
        // The count is read after the action, so -2 means the last entry of the list as it is
        // then: 3 - 1 = 2 for the files.
        const int expected = test.selectedAfter == -2 ? list->count() - 1 : test.selectedAfter;
        EXPECT_EQ(SelectedRow(list), expected);
        // A list widget keeps the current row apart from the selection, so both have to be
        // checked.
        EXPECT_EQ(list->currentRow(), expected) << "the focus frame is on another entry";
    }
    controls.directories->setCurrentRow(level);
}

TEST_F(FileControlsTest, TheDirectoryListShowsEachLevelThenTheSubdirectoriesAndOpensEntries) {
    Controls controls(dir.Path());
    TDirectoryListBox* list = controls.directories;
    // The levels run from the root down to the current directory: /tmp/x would give "/", "tmp" and
    // "x".
    QStringList levels = {"/"};
    for (const QString& part :
         QString::fromStdString(dir.Path().string()).split('/', Qt::SkipEmptyParts))
        levels.push_back(part);
    // The subdirectories follow the levels in name order, without the hidden .cache.
    EXPECT_EQ(Entries(list), levels + QStringList({"Alpha", "folder.bmp", "sub", "zeta"}));

    // A single click only selects.
    testing::ClickEntry(list, RowOf(list, "sub"));
    EXPECT_EQ(list->Directory(), S(dir.Path()));

    // A double click opens, and the file list follows.
    testing::DoubleClickEntry(list, RowOf(list, "sub"));
    EXPECT_EQ(list->Directory(), S(dir.Path() / "sub"));
    EXPECT_EQ(Entries(list), levels + QStringList({"sub"}));
    // The levels above fill the rows 0 to size - 1, so the opened "sub" is at row size and is the
    // selected one.
    EXPECT_EQ(list->currentRow(), levels.size());
    EXPECT_EQ(controls.files->Directory(), S(dir.Path() / "sub"));
    EXPECT_EQ(Entries(controls.files), QStringList({"deep.bmp"}));

    // So does Enter, on a level above.
    list->setFocus();
    // The last of the levels is the test's own directory, the parent of "sub".
    list->setCurrentRow(static_cast<int>(levels.size()) - 1);
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_EQ(list->Directory(), S(dir.Path()));
    EXPECT_EQ(Entries(controls.files), QStringList({"b.Bmp", "LOGO.BMP", "sunset.bmp"}));

    list->setCurrentRow(0);
    // The Enter of the numeric keypad has a key code of its own, so it is tried apart from Return.
    QTest::keyClick(list, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(list->Directory(), "/");
    EXPECT_EQ(controls.files->Directory(), "/");
}

// Waits, as the user would, for a change that another program made to show; generous, since a
// loaded machine may take its time.
bool Shows(const std::function<bool()>& condition) {
    // The event loop keeps running during the wait, which lets the notices of changes come in. It
    // returns as soon as the condition holds, so the 20 seconds are spent only on a failure.
    return QTest::qWaitFor(condition, 20000);
}

TEST_F(FileControlsTest, TheListsFollowTheFileSystemAndKeepTheSelectionByName) {
    Controls controls(dir.Path());
    TFileListBox* files = controls.files;
    ASSERT_TRUE(files->SelectFile("LOGO.BMP"));
    const auto listed = [&](const QStringList& names) {
        return Shows([&] { return Entries(files) == names; });
    };

    // Sorts before the others and moves LOGO.BMP from row 1 to row 2, so a selection kept by row
    // number would now be on b.Bmp.
    dir.Write("apple.bmp", {'x'});
    EXPECT_TRUE(listed({"apple.bmp", "b.Bmp", "LOGO.BMP", "sunset.bmp"})) << "a file made";
    EXPECT_EQ(files->FileName(), dir.File("LOGO.BMP"));

    std::filesystem::remove(dir.File("b.Bmp"));
    EXPECT_TRUE(listed({"apple.bmp", "LOGO.BMP", "sunset.bmp"})) << "a file deleted";
    EXPECT_EQ(files->FileName(), dir.File("LOGO.BMP"));

    // Replaced under the same name, as a program that saves safely does: still selected.
    dir.Write("LOGO.BMP.new", {'y'});
    // The rename puts a new file in place of the old one without changing the set of names that
    // match the mask.
    std::filesystem::rename(dir.File("LOGO.BMP.new"), dir.File("LOGO.BMP"));
    // The replacement alone would leave the shown names as they were; the arrival of zebra.bmp
    // proves that the list has been read again since.
    dir.Write("zebra.bmp", {'x'});
    EXPECT_TRUE(listed({"apple.bmp", "LOGO.BMP", "sunset.bmp", "zebra.bmp"}));
    EXPECT_EQ(files->FileName(), dir.File("LOGO.BMP"));

    // Renamed away: the old name is gone, and nothing is selected in its place.
    std::filesystem::rename(dir.File("LOGO.BMP"), dir.File("emblem.bmp"));
    EXPECT_TRUE(listed({"apple.bmp", "emblem.bmp", "sunset.bmp", "zebra.bmp"})) << "renamed";
    EXPECT_EQ(files->FileName(), "");
    EXPECT_EQ(files->currentRow(), -1);

    // Nor does a change seen while the list has the focus outline an entry that the first Down
    // would then skip.
    files->setFocus(Qt::TabFocusReason);
    dir.Write("aardvark.bmp", {'x'});
    EXPECT_TRUE(listed({"aardvark.bmp", "apple.bmp", "emblem.bmp", "sunset.bmp", "zebra.bmp"}));
    EXPECT_EQ(files->currentRow(), -1);
    // Had the refresh made the first row current, Down would go on to apple.bmp in row 1.
    QTest::keyClick(files, Qt::Key_Down);
    EXPECT_EQ(files->FileName(), dir.File("aardvark.bmp"));

    TDirectoryListBox* directories = controls.directories;
    // The current directory is the last of the levels, so its row plus one is the number of
    // levels, and mid(levels) gives just the subdirectories.
    const int levels = directories->currentRow() + 1;
    std::filesystem::create_directory(dir.Path() / "beta");
    std::filesystem::remove(dir.Path() / "zeta");
    EXPECT_TRUE(Shows([&] {
        return Entries(directories).mid(levels) ==
               QStringList({"Alpha", "beta", "folder.bmp", "sub"});
    })) << Entries(directories).join(", ").toStdString();
    EXPECT_EQ(directories->currentRow(), levels - 1) << "the current directory stays selected";
}

TEST_F(FileControlsTest, ALongListTakenInWhileTheLoopRunsAnswersAsAWholeOne) {
    std::filesystem::create_directory(dir.Path() / "many");
    // The names run from 100000.bmp to 104499.bmp, all of one length, so their order by name is
    // their order by number.
    constexpr int Files = 4500;
    for (int i = 0; i < Files; ++i)
        dir.Write("many/" + std::to_string(100000 + i) + ".bmp", {'x'});
    Controls controls(dir.Path());
    controls.directories->SetDirectory(dir.File("many"));
    // Asked at once, before the loop has run again.
    EXPECT_TRUE(controls.files->SelectFile(std::to_string(100000 + Files - 1) + ".bmp"));
    EXPECT_EQ(controls.files->FileName(),
              dir.File("many/" + std::to_string(100000 + Files - 1) + ".bmp"));
    EXPECT_EQ(controls.files->count(), Files);

    // A change while a fill goes on, and one after it: each lists every file once.
    controls.directories->SetDirectory(S(dir.Path()));
    // Going away and back starts a new fill; the files are then changed before the loop has had a
    // turn.
    controls.directories->SetDirectory(dir.File("many"));
    // One file goes and another comes, so the count stays at 4500 and only the names can tell an
    // old listing from a new one.
    std::filesystem::remove(dir.File("many/100000.bmp"));
    dir.Write("many/099999.bmp", {'x'});
    controls.files->Refresh();
    QStringList expected;
    expected.push_back("099999.bmp");
    // Starts at 1, because 100000.bmp has been removed; 099999.bmp stands first in its place.
    for (int i = 1; i < Files; ++i)
        expected.push_back(QString::number(100000 + i) + ".bmp");
    EXPECT_EQ(Entries(controls.files), expected);
    EXPECT_EQ(controls.files->FileName(), "");
    // Gives the loop time to deliver anything left of the earlier fills and notices, which must
    // neither repeat nor drop an entry.
    QTest::qWait(50);
    EXPECT_EQ(Entries(controls.files), expected);
}

TEST_F(FileControlsTest, DirectoriesTakeTheFormTheSystemGivesThem) {
    std::filesystem::create_directory_symlink(dir.Path() / "sub", dir.Path() / "shortcut");
    Controls controls(dir.Path());
    // A path with ".." and a slash at its end, a symbolic link, and a way through a sibling
    // directory all lead to "sub" and must be shown under its real path.
    for (const std::string& given :
         {dir.File("sub/../sub/"), dir.File("shortcut"), dir.File("zeta/../sub")}) {
        controls.directories->SetDirectory(given);
        EXPECT_EQ(controls.directories->Directory(), S(dir.Path() / "sub"));
        EXPECT_EQ(controls.files->Directory(), S(dir.Path() / "sub")) << given;
        // Back to the start, so that the next form is a real change of directory again.
        controls.directories->SetDirectory(S(dir.Path()));
    }
}

TEST_F(FileControlsTest, ADirectoryThatCannotBeOpenedIsReportedAndTheListsStay) {
    Controls controls(dir.Path());
    QStringList before = Entries(controls.directories);
    const std::vector<BoxSeen> seen = WatchBoxes([&] {
        // Gone between the last look at the directory and the double click.
        std::filesystem::remove(dir.Path() / "zeta");
        // The loop has not run since the removal, so the list still has the row for "zeta" to
        // click on.
        testing::DoubleClickEntry(controls.directories, RowOf(controls.directories, "zeta"));
    });
    EXPECT_EQ(seen, std::vector<BoxSeen>{Box(
                        "Kestrane",
                        QString::fromStdString("Cannot open directory " + dir.File("zeta") + "."),
                        "stop", "OK")});
    EXPECT_EQ(controls.directories->Directory(), S(dir.Path()));
    // The failed opening leaves the lists where they are; the stale entry goes later, when the
    // change on disk is noticed.
    before.removeAll("zeta");
    EXPECT_TRUE(Shows([&] { return Entries(controls.directories) == before; }));
    EXPECT_EQ(controls.files->Directory(), S(dir.Path()));
}

TEST_F(FileControlsTest, WhenTheShownDirectoryGoesTheListsMoveToItsNearestExistingParent) {
    struct Case {
        const char* what;
        std::function<void()> remove;
    };
    const Case cases[] = {
        {"deleted with its parent", [&] { std::filesystem::remove_all(dir.Path() / "sub"); }},
        {"its parent renamed away",
         [&] { std::filesystem::rename(dir.Path() / "sub", dir.Path() / "elsewhere"); }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // Cleared first, since the second case renames "sub" to this name and that would fail on a
        // directory with something in it.
        std::filesystem::remove_all(dir.Path() / "elsewhere");
        std::filesystem::create_directories(dir.Path() / "sub" / "inner");
        dir.Write("sub/inner/deeper.bmp", {'x'});
        Controls controls(dir.Path() / "sub" / "inner");
        ASSERT_EQ(Entries(controls.files), QStringList({"deeper.bmp"}));
        test.remove();
        // Both "inner" and its parent "sub" are gone under their old names, so the nearest level
        // left is the test's directory, two steps up.
        EXPECT_TRUE(Shows([&] { return controls.directories->Directory() == S(dir.Path()); }))
            << controls.directories->Directory();
        EXPECT_EQ(controls.files->Directory(), S(dir.Path()));
        EXPECT_EQ(Entries(controls.files), QStringList({"b.Bmp", "LOGO.BMP", "sunset.bmp"}));
        EXPECT_EQ(controls.drives->currentIndex(), controls.drives->DriveOf(S(dir.Path())));
    }
}

TEST_F(FileControlsTest, ADirectoryThatCannotBeListedIsReportedAndTheListsStay) {
    // Only a user whom the permissions bind can be kept from reading a directory.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    std::filesystem::create_directory(dir.Path() / "locked");
    dir.Write("locked/secret.bmp", {'x'});
    ASSERT_EQ(::chmod(dir.File("locked").c_str(), 0311), 0); // search, but no read permission
    const std::string locked = dir.File("locked");
    // The findings come back as a number, one bit for each check: 1 for the double click, 2 for
    // the direct call, 4 for lists that moved. A result of 5 would mean the first and the last.
    const int result = testing::RunUnprivileged([&] {
        int faults = 0;
        Controls controls(dir.Path());
        const QStringList before = Entries(controls.directories);
        const std::vector<BoxSeen> expected{
            Box("Kestrane", QString::fromStdString("Cannot open directory " + locked + "."), "stop",
                "OK")};
        // By a double click on it, and by being handed to the list.
        if (WatchBoxes([&] {
                testing::DoubleClickEntry(controls.directories,
                                          RowOf(controls.directories, "locked"));
            }) != expected)
            faults |= 1;
        if (WatchBoxes([&] {
                // A direct call throws instead of showing a box, so it goes through Dispatch,
                // which reports the exception as the program does for an event.
                platform::Dispatch([&] { controls.directories->SetDirectory(locked); });
            }) != expected)
            faults |= 2;
        if (controls.directories->Directory() != S(dir.Path()) ||
            controls.files->Directory() != S(dir.Path()) || Entries(controls.directories) != before)
            faults |= 4;
        return faults;
    });
    ::chmod(locked.c_str(), 0755);
    EXPECT_EQ(result, 0);
}

TEST_F(FileControlsTest, ChoosingAFilterSetsItsMaskAndChoosingTheSameAgainLeavesTheList) {
    Controls controls(dir.Path());
    controls.filter->SetFilter("Bitmap files (*.bmp)|*.bmp|Pictures|*.bmp;*.DIB|Text|*.txt");
    EXPECT_EQ(controls.files->Mask(), "*.bmp");

    controls.files->setCurrentRow(RowOf(controls.files, "LOGO.BMP"));
    const std::string selected = controls.files->FileName();
    ASSERT_EQ(selected, S(dir.Path() / "LOGO.BMP"));
    // The first filter is already the current one; choosing it again must not fill the list anew,
    // which would lose the selection.
    Choose(controls.filter, 0);
    EXPECT_EQ(controls.files->FileName(), selected) << "the same mask again";

    Choose(controls.filter, 1);
    EXPECT_EQ(controls.files->Mask(), "*.bmp;*.DIB");
    EXPECT_EQ(Entries(controls.files),
              QStringList({"b.Bmp", "icon.dib", "LOGO.BMP", "sunset.bmp"}));
    // LOGO.BMP matches the new mask as well, yet a different mask fills the list anew and nothing
    // is selected.
    EXPECT_EQ(controls.files->FileName(), "");
    Choose(controls.filter, 2);
    EXPECT_EQ(Entries(controls.files), QStringList({"notes.txt", "sunset.bmp.txt"}));
}

TEST(Drives, AreTheMountedVolumesThatHoldFilesWithTheRootAmongThem) {
    TempDir dir;
    Controls controls(dir.Path());
    const std::vector<platform::TDrive>& drives = controls.drives->Drives();
    ASSERT_FALSE(drives.empty());
    EXPECT_EQ(drives.front().root, "/");
    ASSERT_EQ(controls.drives->count(), static_cast<int>(drives.size()));
    for (const platform::TDrive& drive : drives) {
        // The slash is added before the prefix is compared, so a volume at a path like /devices
        // would not be taken for one below /dev.
        for (const char* pseudo : {"/proc", "/sys", "/dev", "/run"})
            EXPECT_FALSE(drive.root == pseudo || drive.root.starts_with(std::string(pseudo) + "/"))
                << drive.root;
        EXPECT_TRUE(std::filesystem::is_directory(drive.root)) << drive.root;
    }
    for (int index = 0; index < controls.drives->count(); ++index)
        EXPECT_FALSE(controls.drives->itemIcon(index).isNull()) << index;
    // The selector must show the drive that holds the current directory, which need not be the
    // root's.
    EXPECT_EQ(controls.drives->currentIndex(), controls.drives->DriveOf(S(dir.Path())));
}

// A RAM disk of its own, mounted inside the test's directory; only root may mount one. The
// mount lives in a mount namespace of the test process's own, so that tests running beside it
// never see a volume come and go.
class MountedVolume {
public:
    // Mounted at once, or, with `later`, once Mount() is called: the namespace is made first, so
    // that what is made after it (a drive list) sees the mount come.
    explicit MountedVolume(const std::filesystem::path& where, bool later = false) : where_(where) {
        std::filesystem::create_directory(where_);
        // A new namespace still passes mounts on to where it was copied from if they are shared,
        // so the whole tree is made private too. Without the rights for either step this stays
        // false and nothing is ever mounted.
        private_ = ::unshare(CLONE_NEWNS) == 0 &&
                   ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        if (!later)
            Mount();
    }
    ~MountedVolume() { Unmount(); }
    bool Mount() {
        mounted_ = private_ && ::mount("kestrane-test", where_.c_str(), "tmpfs", 0, "size=1m") == 0;
        return mounted_;
    }
    void Unmount() {
        // Detaches the volume at once even while the controls still use a directory on it; a plain
        // unmount would fail as busy.
        if (mounted_)
            ::umount2(where_.c_str(), MNT_DETACH);
        // Lets the destructor call this again after a test has unmounted the volume itself.
        mounted_ = false;
    }
    // Tells whether a mount can be tried at all, which a test has to know before it calls Mount().
    bool Private() const { return private_; }
    bool Mounted() const { return mounted_; }

private:
    std::filesystem::path where_;
    bool private_ = false;
    bool mounted_ = false;
};

std::vector<std::string> Roots(const TDriveComboBox* drives) {
    std::vector<std::string> roots;
    for (const platform::TDrive& drive : drives->Drives())
        roots.push_back(drive.root);
    return roots;
}

bool Has(const std::vector<std::string>& roots, const std::string& root) {
    return std::find(roots.begin(), roots.end(), root) != roots.end();
}

TEST_F(FileControlsTest, TheDriveListFollowsMountsWhileTheWindowRuns) {
    // Declared before the controls, so it is also destroyed after them, and the window is closed
    // by the time the volume goes.
    MountedVolume volume(dir.Path() / "volume", true);
    if (!volume.Private())
        GTEST_SKIP() << "cannot mount a RAM disk here (needs root); following mounts is not tested";
    Controls controls(dir.Path());
    TDriveComboBox* drives = controls.drives;
    const std::string root = S(dir.Path() / "volume");
    // The directory for the mount exists already, but is no drive until something is mounted on
    // it.
    ASSERT_FALSE(Has(Roots(drives), root));
    const int before = drives->count();

    ASSERT_TRUE(volume.Mount());
    EXPECT_TRUE(Shows([&] { return Has(Roots(drives), root); })) << "a volume mounted";
    // Exactly one more: the new volume is added once and no other entry is lost or doubled.
    EXPECT_EQ(drives->count(), before + 1);
    EXPECT_EQ(drives->currentIndex(), drives->DriveOf(S(dir.Path()))) << "still where it was";
    Choose(drives, drives->DriveOf(root));
    EXPECT_EQ(controls.directories->Directory(), root);

    // Gone while it is shown: the lists go to where it was mounted, on the drive that holds that.
    volume.Unmount();
    EXPECT_TRUE(Shows([&] { return !Has(Roots(drives), root); })) << "a volume unmounted";
    EXPECT_EQ(drives->count(), before);
    // The path stays valid, because the empty directory under the mount is still there; only the
    // drive it belongs to has changed.
    EXPECT_TRUE(Shows([&] { return controls.directories->Directory() == root; }));
    EXPECT_EQ(drives->currentIndex(), drives->DriveOf(root));
    EXPECT_EQ(drives->itemText(drives->currentIndex()).toStdString(),
              drives->Drives()[static_cast<std::size_t>(drives->currentIndex())].root);
}

TEST_F(FileControlsTest, ALongDrivePathGivesWayInTheMiddleAndShowsWholeInATooltip) {
    Controls controls(dir.Path());
    TDriveComboBox* drives = controls.drives;
    // Cut in the middle, a path keeps its start and its last name, which tell the volumes apart.
    EXPECT_EQ(drives->view()->textElideMode(), Qt::ElideMiddle);
    for (int index = 0; index < drives->count(); ++index)
        EXPECT_EQ(drives->itemData(index, Qt::ToolTipRole).toString(), drives->itemText(index));
    EXPECT_EQ(drives->toolTip(), drives->currentText());
}

TEST_F(FileControlsTest, ChoosingADriveGoesToItsOwnCurrentDirectory) {
    // Mounted at once, before anything is written below, so disk.bmp and "inner" land on the RAM
    // disk and not in the directory under it.
    const MountedVolume volume(dir.Path() / "volume");
    if (!volume.Mounted())
        GTEST_SKIP() << "cannot mount a RAM disk here (needs root); the drive change is not tested";
    dir.Write("volume/disk.bmp", {'x'});
    std::filesystem::create_directory(dir.Path() / "volume" / "inner");

    // Starts below the root of the drive, so going back to this drive can be told from going to
    // its root.
    Controls controls(dir.Path() / "sub");
    TDriveComboBox* drives = controls.drives;
    const int root = drives->DriveOf(S(dir.Path()));
    // This path lies below the start drive's root as well; DriveOf must pick the volume mounted
    // nearest to it.
    const int ramDisk = drives->DriveOf(S(dir.Path() / "volume"));
    ASSERT_NE(root, ramDisk);
    EXPECT_EQ(drives->Drives()[static_cast<std::size_t>(ramDisk)].root, S(dir.Path() / "volume"));
    EXPECT_EQ(drives->Drives()[static_cast<std::size_t>(ramDisk)].type,
              platform::TDriveType::dtRAMDisk);
    EXPECT_EQ(drives->currentIndex(), root);

    // Another drive starts at its root.
    Choose(drives, ramDisk);
    EXPECT_EQ(controls.directories->Directory(), S(dir.Path() / "volume"));
    EXPECT_EQ(Entries(controls.files), QStringList({"disk.bmp"}));
    // Moves to "inner" on the RAM disk, the place that the selector must find again after a visit
    // to the other drive.
    testing::DoubleClickEntry(controls.directories, RowOf(controls.directories, "inner"));
    EXPECT_EQ(drives->currentIndex(), ramDisk);

    // The start drive still has the start directory, and the RAM disk remembers its own.
    Choose(drives, root);
    EXPECT_EQ(controls.directories->Directory(), S(dir.Path() / "sub"));
    EXPECT_EQ(Entries(controls.files), QStringList({"deep.bmp"}));
    Choose(drives, ramDisk);
    EXPECT_EQ(controls.directories->Directory(), S(dir.Path() / "volume" / "inner"));

    // Choosing the drive the lists are on changes nothing.
    Choose(drives, ramDisk);
    EXPECT_EQ(controls.directories->Directory(), S(dir.Path() / "volume" / "inner"));

    // Browsing onto another drive makes the selector show it.
    controls.directories->SetDirectory(S(dir.Path()));
    EXPECT_EQ(drives->currentIndex(), root);
}

// The directory last shown on a drive goes while the lists are on another: choosing that drive
// again opens it on the nearest level still there, not on an error at every choice.
TEST_F(FileControlsTest, ADriveWhoseLastDirectoryIsGoneOpensOnTheNearestLevelLeft) {
    const MountedVolume volume(dir.Path() / "volume");
    if (!volume.Mounted())
        GTEST_SKIP() << "cannot mount a RAM disk here (needs root); the drive change is not tested";
    const std::filesystem::path ramDisk = dir.Path() / "volume";
    const struct {
        const char* what;
        // The directory left as the drive's last one, what is then deleted, and where the drive
        // must open. In the first case "inner" goes with "deeper" in it, so the drive opens at its
        // root.
        std::filesystem::path left, removed, opened;
    } cases[] = {
        {"two levels on the RAM disk", ramDisk / "inner" / "deeper", ramDisk / "inner", ramDisk},
        {"one on the start drive", dir.Path() / "sub", dir.Path() / "sub", dir.Path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(c.left);
        Controls controls(dir.Path());
        TDriveComboBox* drives = controls.drives;
        const int drive = drives->DriveOf(S(c.left));
        const int onRamDisk = drives->DriveOf(S(ramDisk));
        // Any drive but the one that holds the directory: the start drive for the first case, the
        // RAM disk for the second.
        const int other = drive == onRamDisk ? drives->DriveOf(S(dir.Path())) : onRamDisk;
        ASSERT_NE(drive, other);
        controls.directories->SetDirectory(S(c.left));
        Choose(drives, other);
        ASSERT_EQ(drives->currentIndex(), other);
        // Deleted only once the lists are on the other drive; while they still showed it, they
        // would move up by themselves and the remembered directory would not be put to the test.
        std::filesystem::remove_all(c.removed);

        const std::vector<BoxSeen> seen = WatchBoxes([&] { Choose(drives, drive); });
        // No box at all: the fallback to a higher level is silent, unlike opening a missing
        // directory by a double click.
        EXPECT_EQ(seen, std::vector<BoxSeen>{});
        EXPECT_EQ(controls.directories->Directory(), S(c.opened));
        EXPECT_EQ(controls.files->Directory(), S(c.opened));
        EXPECT_EQ(drives->currentIndex(), drive);
    }
}

} // namespace
} // namespace kestrane
