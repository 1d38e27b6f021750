/*
 * Checks the file, directory, drive and filter controls as real windows over a temporary directory
 * with known files and folders. The controls form a chain: a drive sets the directory list, the
 * directory list sets the file list, and the filter sets the file list's mask. Tests act at one
 * end, by clicks, keys, window messages or changes on disk, and read the result at the other. The
 * directory must be filled and made current before the form is built, because the lists start from
 * there. Entries are drawn into a bitmap in memory to check pictures, names and focus frames.
 */
#include "platform/widgets/win32/Controls.h"

#include "platform/widgets/win32/Application.h"
#include "platform/widgets/win32/FileControls.h"
#include "platform/widgets/win32/Forms.h"
#include "platform/widgets/win32/SystemHeaders.h"
#include "tests/app/win32/WindowTesting.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

namespace kestrane {
namespace {

using platform::TApplication;
using platform::TButton;
using platform::TCheckBox;
using platform::TDirectoryListBox;
using platform::TDriveComboBox;
using platform::TFileListBox;
using platform::TFilterComboBox;
using platform::TForm;
using platform::TLabel;
using testing::At;
using testing::BoxSeen;
using testing::Click;
using testing::DoubleClick;
using testing::EntryPoint;
using testing::Key;
using testing::RunUntil;
using testing::TempDir;
using testing::Utf8Of;
using testing::WatchBoxes;
using testing::WideOf;

// Names that no code page holds: runes, and a picture outside the basic plane.
const std::string Runes = "\xE1\x9A\xB1\xE1\x9A\xA2\xE1\x9A\xBE.bmp"; // U+16B1 U+16A2 U+16BE
// In the expected lists the runes come before this name, and both come after the names in Latin
// letters.
const std::string Palette = "\xF0\x9F\x8E\xA8 palette.bmp";           // U+1F3A8

// The lists go by name and attributes, so two bytes will do for a picture; the size of 2 is
// checked again where a file is reached through FileName.
void MakeFile(const std::filesystem::path& path) {
    testing::WriteFileBytes(testing::TextOf(path), {'B', 'M'});
}

// Adds the hidden flag to the attributes the entry already has, since SetFileAttributesW replaces
// the whole set.
void Hide(const std::filesystem::path& path) {
    SetFileAttributesW(path.c_str(), GetFileAttributesW(path.c_str()) | FILE_ATTRIBUTE_HIDDEN);
}

// The file controls linked as in the main window, on a form of their own, starting in the
// process's current directory.
struct Controls : TForm {
    // The order of creation follows the links: the directory list needs the file list, and the
    // drive box needs the directory list. Each control is handed the form when it is made, and
    // nothing here deletes one.
    Controls() {
        SetBounds(0, 0, 418, 239);
        SetFont({"MS Sans Serif", -11, true});
        files = new TFileListBox(this);
        files->SetBounds(8, 28, 145, 121);
        files->SetItemHeight(13);
        files->SetTabOrder(0);
        directories = new TDirectoryListBox(this);
        directories->SetBounds(156, 28, 145, 121);
        directories->SetItemHeight(16);
        directories->SetFileList(files);
        directories->SetTabOrder(1);
        drives = new TDriveComboBox(this);
        drives->SetBounds(156, 154, 145, 19);
        drives->SetDirList(directories);
        drives->SetTabOrder(2);
        filter = new TFilterComboBox(this);
        filter->SetBounds(8, 152, 145, 21);
        // Pairs of a shown text and its mask, divided by bars. The first pair is the chosen one at
        // the start, so the file list begins with *.bmp.
        filter->SetFilter("Bitmap files (*.bmp)|*.bmp|Text files (*.txt)|*.txt");
        filter->SetFileList(files);
        filter->SetTabOrder(3);
        check = new TCheckBox(this);
        check->SetCaption("Optimize for panel bevels");
        check->SetBounds(8, 184, 161, 17);
        check->SetTabOrder(4);
        button = new TButton(this);
        button->SetCaption("Optimize");
        button->SetBounds(312, 26, 89, 29);
        button->SetTabOrder(5);
        label = new TLabel(this);
        label->SetCaption("Choose bitmap to optimize:");
        label->SetBounds(8, 8, 153, 13);
    }
    TFileListBox* files;
    TDirectoryListBox* directories;
    TDriveComboBox* drives;
    TFilterComboBox* filter;
    TCheckBox* check;
    TButton* button;
    TLabel* label;
};

// Gives each test a fresh directory, the linked controls on it and an application for them to live
// in.
class FileControlsTest : public ::testing::Test {
protected:
    // Besides plain matches there are entries that must stay out of the lists: hidden ones, a
    // folder named like a bitmap, and a text file with .bmp inside its name. The controls are
    // built last, when all of it is on disk and the directory is current.
    FileControlsTest() {
        for (const std::string& name :
             {std::string("sunset.bmp"), std::string("LOGO.BMP"), std::string("b.Bmp"), Runes,
              Palette, std::string("notes.txt"), std::string("sunset.bmp.txt"),
              std::string("hidden.bmp")})
            MakeFile(dir.Path() / testing::PathOf(name));
        Hide(dir.Path() / "hidden.bmp");
        for (const char* name : {"zeta", "Alpha", "folder.bmp", "hidden dir"})
            std::filesystem::create_directory(dir.Path() / name);
        Hide(dir.Path() / "hidden dir");
        SetCurrentDirectoryW(dir.Path().c_str());
        controls = std::make_unique<Controls>();
    }
    // The form goes first, while its directory and the application still exist. The current
    // directory is left next, because the members are destroyed only after this body and Windows
    // would not remove `dir` while the process stands in it.
    ~FileControlsTest() override {
        controls.reset();
        SetCurrentDirectoryW(L"C:\\");
    }

    // Asked of the control, not of `dir`, so that expected paths start from the form in which the
    // control gives them.
    std::string Dir() const { return controls->files->Directory(); }

    int argc = 1;
    char* argv[2] = {const_cast<char*>("window_tests"), nullptr};
    // Declared before `controls`, so that it is there before the form and outlives it.
    TApplication application{argc, argv};
    TempDir dir;
    // A pointer, because the form can be built only after the constructor's body has made the
    // files.
    std::unique_ptr<Controls> controls;
};

// Sorted by name as the list shows it, letter case ignored.
const std::vector<std::string> Bitmaps = {"b.Bmp", "LOGO.BMP", "sunset.bmp", Runes, Palette};

TEST_F(FileControlsTest, TheFileListShowsTheOrdinaryVisibleFilesThatMatchTheMask) {
    EXPECT_EQ(controls->files->Items(), Bitmaps) << "from the start, through the filter";
    struct Case {
        const char* mask;
        std::vector<std::string> listed;
    };
    // A mask has to fit the whole name: *.bmp leaves out sunset.bmp.txt, and ?.bmp takes a single
    // character before the dot, so only b.Bmp fits. Masks joined by a semicolon give one list
    // sorted together, not one group after another. hidden.bmp and the folder folder.bmp turn up
    // under no mask, not even *.*.
    const Case cases[] = {
        {"*.BMP", Bitmaps},
        {"*.txt", {"notes.txt", "sunset.bmp.txt"}},
        {"*.txt;*.bmp",
         {"b.Bmp", "LOGO.BMP", "notes.txt", "sunset.bmp", "sunset.bmp.txt", Runes, Palette}},
        {"?.bmp", {"b.Bmp"}},
        {"s*", {"sunset.bmp", "sunset.bmp.txt"}},
        {"*.*", {"b.Bmp", "LOGO.BMP", "notes.txt", "sunset.bmp", "sunset.bmp.txt", Runes, Palette}},
        {"nothing", {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mask);
        controls->files->SetMask(test.mask);
        EXPECT_EQ(controls->files->Items(), test.listed);
    }
}

TEST_F(FileControlsTest, FileNameIsTheDirectoryOneBackslashAndTheSelectedName) {
    TFileListBox* files = controls->files;
    EXPECT_EQ(files->FileName(), "") << "nothing selected";
    for (int row = 0; row < files->Count(); ++row) {
        // LB_SETCURSEL sends the parent no notification, so FileName has to ask the list box
        // itself for the selection and cannot rely on a remembered one.
        SendMessageW(files->Handle(), LB_SETCURSEL, static_cast<WPARAM>(row), 0);
        EXPECT_EQ(files->FileName(), Dir() + "\\" + Bitmaps[static_cast<std::size_t>(row)]);
    }
    // What the name leads to is the file itself, name outside every code page included.
    SendMessageW(files->Handle(), LB_SETCURSEL, 3, 0);
    // For a missing file GetFileAttributesW returns a value with all bits set, the directory bit
    // included, so this fails for a wrong path as well as for a folder.
    EXPECT_EQ(GetFileAttributesW(WideOf(files->FileName()).c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(std::filesystem::file_size(testing::PathOf(files->FileName())), 2u);

    files->SetMask("nothing");
    EXPECT_EQ(files->FileName(), "") << "an empty list";

    // At a root the directory already ends with its backslash.
    const std::wstring rootFile =
        L"C:\\kestrane-root-" + std::to_wstring(GetCurrentProcessId()) + L".bmp";
    // The process id in the name keeps two runs at the same time from sharing the file.
    MakeFile(rootFile);
    files->SetMask("*.bmp");
    files->SetDirectory("c:/");
    EXPECT_EQ(files->Directory(), "C:\\");
    // Without its first three characters, C:\, the path is the bare name the list shows. Joined to
    // the root again it must have one backslash, not two.
    ASSERT_TRUE(files->SelectFile(Utf8Of(rootFile.substr(3))));
    EXPECT_EQ(files->FileName(), Utf8Of(rootFile));
    // It lies outside the temporary directory, so it is deleted by hand.
    DeleteFileW(rootFile.c_str());
}

TEST_F(FileControlsTest, AFileIsSelectedByItsNameInAnyLetterCaseAsTheSystemFindsIt) {
    TFileListBox* files = controls->files;
    const struct {
        std::string given;
        int row; // -1: none
    } cases[] = {
        {"sunset.bmp", 2}, {"SUNSET.BMP", 2}, {"Logo.bmp", 1},   {"b.bmp", 0},
        {"sunset", -1},    {"notes.txt", -1}, {"unset.bmp", -1},
    };
    // The cases run on from one another without a reset: "sunset" comes after "b.bmp" has selected
    // row 0, so its -1 also shows that a failed search clears the selection. A part of a name
    // finds nothing, whether its start or its end, and notes.txt is on disk but not listed under
    // *.bmp.
    for (const auto& c : cases) {
        EXPECT_EQ(files->SelectFile(c.given), c.row >= 0) << c.given;
        EXPECT_EQ(files->ItemIndex(), c.row) << c.given;
        if (c.row >= 0) {
            EXPECT_EQ(files->FileName(), Dir() + "\\" + Bitmaps[static_cast<std::size_t>(c.row)])
                << "the name as it is on disk";
        }
    }
}

TEST_F(FileControlsTest, AFileIsSelectedByTheShortNameTheSystemGivesIt) {
    MakeFile(dir.Path() / "a long picture name.bmp");
    controls->files->Refresh();
    const std::wstring full = (dir.Path() / "a long picture name.bmp").wstring();
    std::wstring shortPath(MAX_PATH, L'\0');
    // GetShortPathNameW returns the length without the ending null, or 0 when it fails, so a
    // failure leaves an empty text.
    shortPath.resize(GetShortPathNameW(full.c_str(), shortPath.data(), MAX_PATH));
    // With an empty path find_last_of gives npos, and npos + 1 wraps to 0, so substr is still
    // valid and the test below can skip.
    const std::wstring shortName = shortPath.substr(shortPath.find_last_of(L'\\') + 1);
    // A volume that makes no short names gives the long one back.
    if (shortPath.empty() || shortName == L"a long picture name.bmp")
        GTEST_SKIP() << "no short names on this file system";
    ASSERT_TRUE(controls->files->SelectFile(Utf8Of(shortName))) << Utf8Of(shortName);
    EXPECT_EQ(controls->files->FileName(), Dir() + "\\a long picture name.bmp");
    // Windows file searches take * and ? as wildcards, and both patterns would fit the file made
    // above. A name to select is taken literally, so they must find nothing.
    for (const char* pattern : {"*.bmp", "a long?picture name.bmp"})
        EXPECT_FALSE(controls->files->SelectFile(pattern)) << "no name holds " << pattern;
}

TEST_F(FileControlsTest, TheFocusedEntryIsTheSelectedOneWhateverTheHandsDo) {
    struct Case {
        const char* what;
        bool files;         // else the directory list
        int selectedBefore; // -1: none
        std::function<void(HWND)> act;
        int selectedAfter; // -1: none; -2: the last entry
    };
    // Makes an action that presses one key. The key is captured by value, since the action is
    // called long after this function has returned.
    const auto key = [](WPARAM k) { return [=](HWND list) { Key(list, k); }; };
    // Clicks two pixels above the lower edge. Five files of height 13 take 65 of the 121 units of
    // the file list, so nothing is listed there.
    const auto blank = [](HWND list) {
        RECT client{};
        GetClientRect(list, &client);
        Click(list, At(10, client.bottom - 2));
    };
    // The row of the current directory depends on how deep the temporary directory lies, so it is
    // read and not written down.
    const int level = controls->directories->ItemIndex();
    const Case cases[] = {
        {"the first Down selects the first file", true, -1, key(VK_DOWN), 0},
        {"the first Up selects the first file", true, -1, key(VK_UP), 0},
        {"Home selects the first file", true, 2, key(VK_HOME), 0},
        {"End selects the last file", true, 0, key(VK_END), -2},
        {"Down selects the next file", true, 0, key(VK_DOWN), 1},
        {"a click on a file selects it", true, 0,
         [](HWND list) { Click(list, EntryPoint(list, 2)); }, 2},
        {"a click on the blank area keeps the selection", true, 1, blank, 1},
        {"a click on the blank area selects nothing", true, -1, blank, -1},
        {"a click on the blank area keeps the directory", false, level, blank, level},
        {"Home selects the root", false, level, key(VK_HOME), 0},
        {"End selects the last subdirectory", false, level, key(VK_END), -2},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        platform::TListBox* list =
            test.files ? static_cast<platform::TListBox*>(controls->files) : controls->directories;
        if (test.selectedBefore >= 0) {
            list->SetItemIndex(test.selectedBefore);
        } else {
            // Listed anew, as after a change of directory.
            controls->files->SetMask("*.txt");
            controls->files->SetMask("*.bmp");
        }
        // Makes sure the starting point is right, as otherwise an action that does nothing could
        // seem to work.
        ASSERT_EQ(list->ItemIndex(), test.selectedBefore);
        list->SetFocus();
        test.act(list->Handle());
        // The last row is worked out only now, because the length of the directory list varies
        // with the path.
        const int expected = test.selectedAfter == -2 ? list->Count() - 1 : test.selectedAfter;
        EXPECT_EQ(list->ItemIndex(), expected);
        if (expected >= 0) {
            // A list box keeps its caret apart from its selection, so the two can differ and both
            // are checked.
            EXPECT_EQ(SendMessageW(list->Handle(), LB_GETCARETINDEX, 0, 0), expected)
                << "the focus frame is on another entry";
        }
    }
}

TEST_F(FileControlsTest, TheDirectoryListShowsEachLevelThenTheSubdirectoriesAndOpensEntries) {
    TDirectoryListBox* list = controls->directories;
    std::vector<std::string> levels;
    const std::string directory = list->Directory();
    levels.push_back(directory.substr(0, 3));
    // Cuts the path after the root into its parts. For C:\art\logos the root is C:\; from 3 the
    // next backslash is at 6, giving "art", and from 7 there is none, so min turns npos into the
    // size 12 and gives "logos". The start is then 13 and the loop ends.
    for (std::size_t start = 3; start < directory.size();) {
        const std::size_t end = std::min(directory.find('\\', start), directory.size());
        levels.push_back(directory.substr(start, end - start));
        start = end + 1;
    }
    // The levels come first, then the subdirectories sorted without regard to case; "hidden dir"
    // is left out.
    std::vector<std::string> expected = levels;
    for (const char* name : {"Alpha", "folder.bmp", "zeta"})
        expected.push_back(name);
    EXPECT_EQ(list->Items(), expected);
    EXPECT_EQ(list->ItemIndex(), static_cast<int>(levels.size()) - 1) << "the current directory";
    EXPECT_EQ(controls->drives->ItemIndex(), controls->drives->DriveOf(directory));

    // A single click only selects; a double click opens, and the file list follows.
    const int alpha = static_cast<int>(levels.size());
    Click(list->Handle(), EntryPoint(list->Handle(), alpha));
    EXPECT_EQ(list->Directory(), directory);
    DoubleClick(list->Handle(), EntryPoint(list->Handle(), alpha));
    EXPECT_EQ(list->Directory(), directory + "\\Alpha");
    EXPECT_EQ(controls->files->Directory(), directory + "\\Alpha");
    // Alpha holds no files, so the old entries must be gone.
    EXPECT_TRUE(controls->files->Items().empty());

    // Enter opens the selected entry: one level up.
    list->SetItemIndex(alpha - 1);
    Key(list->Handle(), VK_RETURN);
    EXPECT_EQ(list->Directory(), directory);
    EXPECT_EQ(controls->files->Items(), Bitmaps);

    // The root.
    list->SetItemIndex(0);
    Key(list->Handle(), VK_RETURN);
    EXPECT_EQ(list->Directory(), directory.substr(0, 3));
    EXPECT_EQ(list->Items().front(), directory.substr(0, 3));
}

TEST_F(FileControlsTest, DirectoriesTakeTheFormTheSystemGivesThem) {
    const std::string directory = Dir();
    std::string lower = directory;
    // tolower is undefined for negative values, which bytes of UTF-8 outside ASCII are where char
    // is signed; hence the cast.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Case {
        std::string given;
        std::string taken;
    };
    // A closing backslash is dropped, slashes are turned, `..` is resolved, and the letters follow
    // the name on disk: \zeta\..\ALPHA becomes \Alpha.
    const Case cases[] = {
        {directory + "\\Alpha\\", directory + "\\Alpha"},
        {directory + "/zeta", directory + "\\zeta"},
        {directory + "\\zeta\\..\\ALPHA", directory + "\\Alpha"},
        {lower + "\\alpha", directory + "\\Alpha"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.given);
        // Back to the start first, so that each case is a real change of directory. Otherwise a
        // case with the same result as the one before could pass without doing anything.
        controls->directories->SetDirectory(directory);
        controls->directories->SetDirectory(test.given);
        EXPECT_EQ(controls->directories->Directory(), test.taken);
        EXPECT_EQ(controls->files->Directory(), test.taken);
    }
    // The same directory in other letters changes nothing: the selection stays.
    controls->directories->SetDirectory(directory);
    // A selected row shows whether the list was filled again, since that would be where the
    // selection could get lost.
    controls->files->SetItemIndex(2);
    controls->directories->SetDirectory(lower);
    EXPECT_EQ(controls->directories->Directory(), directory);
    EXPECT_EQ(controls->files->ItemIndex(), 2);
}

TEST_F(FileControlsTest, ADirectoryThatCannotBeOpenedIsReportedAndTheListsStay) {
    application.SetTitle("Kestrane");
    const std::string directory = Dir();
    TDirectoryListBox* list = controls->directories;
    // The subdirectories follow the current entry: Alpha at +1, folder.bmp at +2, zeta at +3.
    const int zeta = list->ItemIndex() + 3;
    ASSERT_EQ(list->Item(zeta), "zeta");
    // The folder goes after the list was filled, so the double click lands on an entry with
    // nothing behind it.
    std::filesystem::remove(dir.Path() / "zeta");
    const std::vector<BoxSeen> seen =
        WatchBoxes([&] { DoubleClick(list->Handle(), EntryPoint(list->Handle(), zeta)); });
    EXPECT_EQ(seen, (std::vector<BoxSeen>{{L"Kestrane",
                                           WideOf("Cannot open directory " + directory + "\\zeta."),
                                           L"stop", L"OK"}}));
    // A failed opening must change neither list: the directory is taken over in both or in none.
    EXPECT_EQ(list->Directory(), directory);
    EXPECT_EQ(controls->files->Directory(), directory);
    EXPECT_EQ(controls->files->Items(), Bitmaps);
}

TEST_F(FileControlsTest, TheListsFollowTheFileSystemAndKeepTheSelectionByName) {
    TFileListBox* files = controls->files;
    ASSERT_TRUE(files->SelectFile("sunset.bmp"));
    MakeFile(dir.Path() / "a new one.bmp");
    // News of a change on disk reaches the list some time after the file call has returned, so
    // each step waits for a condition. Five bitmaps and the new one make 6.
    ASSERT_TRUE(RunUntil([&] { return files->Count() == 6; })) << "a file made";
    EXPECT_EQ(files->Items().front(), "a new one.bmp");
    EXPECT_EQ(files->Item(files->ItemIndex()), "sunset.bmp");

    std::filesystem::rename(dir.Path() / "LOGO.BMP", dir.Path() / "zz.bmp");
    // A rename leaves the count at 6, so the wait looks for the new name instead.
    ASSERT_TRUE(RunUntil([&] {
        const std::vector<std::string> names = files->Items();
        return std::find(names.begin(), names.end(), "zz.bmp") != names.end();
    })) << "a file renamed";
    EXPECT_EQ(files->Items(), (std::vector<std::string>{"a new one.bmp", "b.Bmp", "sunset.bmp",
                                                        "zz.bmp", Runes, Palette}));
    // The selected row moved from 2 to 3 with the new file and back to 2 when LOGO.BMP became
    // zz.bmp; the name is what stays.
    EXPECT_EQ(files->Item(files->ItemIndex()), "sunset.bmp");

    std::filesystem::remove(dir.Path() / "sunset.bmp");
    ASSERT_TRUE(RunUntil([&] { return files->Count() == 5; })) << "the selected file deleted";
    // No neighbour takes over the selection, so FileName cannot quietly point to another file.
    EXPECT_EQ(files->ItemIndex(), -1);
    EXPECT_EQ(files->FileName(), "");

    TDirectoryListBox* directories = controls->directories;
    const int entries = directories->Count();
    std::filesystem::create_directory(dir.Path() / testing::PathOf(Runes + " dir"));
    ASSERT_TRUE(RunUntil([&] { return directories->Count() == entries + 1; })) << "a folder made";
    // The runes sort after the Latin names, so the new folder is the last entry.
    EXPECT_EQ(directories->Items().back(), Runes + " dir");
    EXPECT_EQ(directories->Directory(), Dir()) << "the current entry stays selected";
    EXPECT_EQ(directories->Item(directories->ItemIndex()), testing::TextOf(dir.Path().filename()));
}

TEST_F(FileControlsTest, ADirectoryRemovedWhileShownLeavesTheListsOnTheNearestLevelLeft) {
    const std::string start = Dir();
    std::filesystem::create_directories(dir.Path() / "gone" / "deeper" / "deepest");
    MakeFile(dir.Path() / "gone" / "deeper" / "inside.bmp");
    // Two levels down, so that one level is still left when the lower one goes.
    controls->directories->SetDirectory(start + "\\gone\\deeper");
    ASSERT_EQ(Dir(), start + "\\gone\\deeper");
    // Renamed away by another program; what F5 reads then.
    std::filesystem::rename(dir.Path() / "gone" / "deeper", dir.Path() / "elsewhere");
    controls->directories->Refresh();
    controls->files->Refresh();
    EXPECT_EQ(controls->directories->Directory(), start + "\\gone");
    EXPECT_EQ(controls->files->Directory(), start + "\\gone");
    // inside.bmp went along with its folder, and "gone" itself never held a file.
    EXPECT_EQ(controls->files->Items(), std::vector<std::string>{});
    EXPECT_EQ(controls->directories->Item(controls->directories->ItemIndex()), "gone");
    EXPECT_EQ(controls->directories->Items().back(), "gone") << "no entry for what went away";
}

TEST_F(FileControlsTest, ADirectoryMadeAnewUnderTheShownNameIsFollowedOnceReadAgain) {
    const std::string start = Dir();
    std::filesystem::create_directory(dir.Path() / "out");
    // From here on the lists follow this directory, which is about to change its name.
    controls->directories->SetDirectory(start + "\\out");
    // A tool that makes its output folder anew: the old one renamed away, a new one made.
    std::filesystem::rename(dir.Path() / "out", dir.Path() / "old out");
    // The path is the same as before but the directory is another one. Anything still tied to the
    // old one would now follow "old out".
    std::filesystem::create_directory(dir.Path() / "out");
    MakeFile(dir.Path() / "out" / "first.bmp");
    controls->directories->Refresh();
    controls->files->Refresh();
    ASSERT_EQ(controls->files->Items(), std::vector<std::string>{"first.bmp"});
    // Made after the refresh and with no further one, so these changes can reach the lists only if
    // they now follow the new directory.
    MakeFile(dir.Path() / "out" / "second.bmp");
    std::filesystem::create_directory(dir.Path() / "out" / "sub");
    EXPECT_TRUE(RunUntil([&] { return controls->files->Count() == 2; }));
    EXPECT_TRUE(RunUntil([&] { return controls->directories->Items().back() == "sub"; }));
}

TEST_F(FileControlsTest, TheFileListGoesBackWithTheDirectoryListWhenItsDirectoryComesBack) {
    const std::string start = Dir();
    std::filesystem::create_directory(dir.Path() / "out");
    controls->directories->SetDirectory(start + "\\out");
    // The file list read while the directory was away; the directory list once it was back.
    std::filesystem::rename(dir.Path() / "out", dir.Path() / "old out");
    // Only the file list is read again, so it falls back to the parent while the directory list
    // still stands on "out".
    controls->files->Refresh();
    ASSERT_EQ(controls->files->Directory(), start);
    std::filesystem::create_directory(dir.Path() / "out");
    std::filesystem::create_directory(dir.Path() / "out" / "sub");
    // For the directory list nothing has changed, as its directory is there again under the same
    // path. It must pass that directory on even so, or the two lists would stay apart.
    controls->directories->Refresh();
    EXPECT_EQ(controls->directories->Directory(), start + "\\out");
    EXPECT_EQ(controls->files->Directory(), start + "\\out");
    EXPECT_EQ(controls->files->Items(), std::vector<std::string>{});
}

TEST_F(FileControlsTest, F5ReadsTheListsAgainWhereverTheFocusIs) {
    int refreshed = 0;
    // Counts the calls. Six controls and the form itself get the key once each, so 7 also rules
    // out a key press that is reported twice.
    controls->OnRefresh = [&](platform::TObject*) { ++refreshed; };
    for (HWND window : {controls->files->Handle(), controls->directories->Handle(),
                        controls->drives->Handle(), controls->filter->Handle(),
                        controls->check->Handle(), controls->button->Handle(), controls->Handle()})
        Key(window, VK_F5);
    EXPECT_EQ(refreshed, 7);
}

TEST_F(FileControlsTest, ChoosingAFilterSetsItsMaskAndChoosingTheSameAgainLeavesTheList) {
    TFilterComboBox* filter = controls->filter;
    HWND combo = filter->Handle();
    EXPECT_EQ(filter->Item(0), "Bitmap files (*.bmp)");
    EXPECT_EQ(filter->ItemIndex(), 0);
    // CB_SETCURSEL does not notify the parent, so the message that a user's choice would send is
    // sent to the form by hand.
    const auto choose = [&](int index) {
        SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
        SendMessageW(controls->Handle(), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(combo), CBN_SELENDOK),
                     reinterpret_cast<LPARAM>(combo));
    };
    // A selection that would be lost if the list were filled again.
    controls->files->SetItemIndex(1);
    choose(0);
    EXPECT_EQ(controls->files->ItemIndex(), 1) << "the same filter again";
    choose(1);
    EXPECT_EQ(controls->files->Mask(), "*.txt");
    EXPECT_EQ(controls->files->Items(), (std::vector<std::string>{"notes.txt", "sunset.bmp.txt"}));
}

TEST_F(FileControlsTest, TheDrivesAreTheSystemsWithTheirKindAndChoosingOneGoesToItsDirectory) {
    TDriveComboBox* drives = controls->drives;
    ASSERT_FALSE(drives->Drives().empty());
    // Asked with no buffer, the call returns the size it needs. The second call fills in the roots
    // one after another, each ended by a null, with an empty one at the end.
    std::wstring roots(GetLogicalDriveStringsW(0, nullptr), L'\0');
    GetLogicalDriveStringsW(static_cast<DWORD>(roots.size()), roots.data());
    int count = 0;
    for (const wchar_t* root = roots.c_str(); *root != 0; root += wcslen(root) + 1) {
        // A drive without a root is not expected in the box. `count` passes over it too, so it
        // stays the index of the matching entry in Drives().
        if (GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR)
            continue;
        SCOPED_TRACE(Utf8Of(root));
        const platform::TDrive& drive = drives->Drives()[static_cast<std::size_t>(count)];
        EXPECT_EQ(drive.root, Utf8Of(root));
        if (GetDriveTypeW(root) == DRIVE_FIXED) {
            EXPECT_EQ(drive.type, platform::TDriveType::dtHardDisk);
        }
        wchar_t label[MAX_PATH + 1] = {};
        // The label is compared only where it can be read, so a drive with no disk in it is passed
        // over, and for a network drive the name need not be the label.
        if (drive.type != platform::TDriveType::dtNetwork &&
            GetVolumeInformationW(root, label, MAX_PATH + 1, nullptr, nullptr, nullptr, nullptr,
                                  0)) {
            EXPECT_EQ(drive.name, Utf8Of(label));
        }
        EXPECT_EQ(drives->Item(count).substr(0, 2), Utf8Of(root).substr(0, 2));
        ++count;
    }
    // After the loop `count` is the number of usable drives, so the box holds no further ones.
    EXPECT_EQ(static_cast<int>(drives->Drives().size()), count);

    // Another drive: its own current directory, the root here, and back again to where the lists
    // were on the first.
    const std::string start = Dir();
    const int first = drives->ItemIndex();
    int other = -1;
    // Takes the first hard disk that is not the current drive; the loop stops as soon as one is
    // found.
    for (int i = 0; i < count && other < 0; ++i)
        if (i != first &&
            drives->Drives()[static_cast<std::size_t>(i)].type == platform::TDriveType::dtHardDisk)
            other = i;
    if (other < 0)
        GTEST_SKIP() << "one drive only";
    HWND combo = drives->Handle();
    // As with the filter box, but here the form is told by CBN_SELCHANGE.
    const auto choose = [&](int index) {
        SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
        SendMessageW(controls->Handle(), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(combo), CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(combo));
    };
    choose(other);
    const std::string root = drives->Drives()[static_cast<std::size_t>(other)].root;
    EXPECT_EQ(controls->directories->Directory(), root);
    EXPECT_EQ(controls->files->Directory(), root);
    choose(first);
    EXPECT_EQ(controls->directories->Directory(), start);
    EXPECT_EQ(controls->files->Items(), Bitmaps);

    // The directory left on a drive is removed while the lists are on another: the drive opens
    // on the nearest level still there, not on an error at every choice.
    std::filesystem::create_directory(dir.Path() / "left");
    controls->directories->SetDirectory(start + "\\left");
    // The first drive is left while its directory is still "left", so that is the place it has to
    // come back to.
    choose(other);
    std::filesystem::remove(dir.Path() / "left");
    const std::vector<BoxSeen> seen = WatchBoxes([&] { choose(first); });
    // No box at all: falling back to the parent is no error here, unlike a double click on a
    // folder that is gone.
    EXPECT_EQ(seen, std::vector<BoxSeen>{});
    EXPECT_EQ(controls->directories->Directory(), start);
    EXPECT_EQ(drives->ItemIndex(), first);
}

TEST_F(FileControlsTest, ANameTooLongForTheListShowsWholeInATooltip) {
    // Three runes, 60 letters and the ending make 67 characters, far too wide for a list of 145
    // units.
    const std::string longName = Runes + std::string(60, 'x') + ".bmp";
    MakeFile(dir.Path() / testing::PathOf(longName));
    controls->files->Refresh();
    HWND list = controls->files->Handle();
    // What the tooltip asks of the list when the pointer rests on an entry.
    const auto tipAt = [&](int index) {
        // The move tells the list which entry the pointer is on; the request that follows names no
        // entry.
        SendMessageW(list, WM_MOUSEMOVE, 0, EntryPoint(list, index));
        NMTTDISPINFOW info{};
        info.hdr.hwndFrom = nullptr;
        info.hdr.idFrom = reinterpret_cast<UINT_PTR>(list);
        info.hdr.code = TTN_GETDISPINFOW;
        SendMessageW(list, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&info));
        // Copied at once, because lpszText may point into `info`, which ends with this call. A
        // null pointer counts as no tooltip.
        return std::wstring(info.lpszText != nullptr ? info.lpszText : L"");
    };
    const auto items = controls->files->Items();
    const int cut =
        static_cast<int>(std::find(items.begin(), items.end(), longName) - items.begin());
    EXPECT_EQ(Utf8Of(tipAt(cut)), longName);
    EXPECT_EQ(tipAt(0), L"") << "a name that fits";
}

// How many pixels of a strip differ from the list's background, drawn as the system asks the
// control to draw one entry.
struct Drawn {
    int picture; // in the first 16 pixels after the indent
    int text;    // after them
};
// The pixels of one entry drawn in a given state.
std::vector<COLORREF> DrawnPixels(HWND form, HWND control, UINT type, int index, UINT state);

// Counts what differs from the background, which is read from the right end of the top row, beyond
// a name of ordinary length. With an indent of 10, columns 10 to 27 count as picture and 28 to 199
// as text; anything left of the indent is ignored.
Drawn DrawEntry(HWND form, HWND control, UINT type, int index, int indent) {
    const std::vector<COLORREF> pixels = DrawnPixels(form, control, type, index, 0);
    const COLORREF background = pixels[199];
    Drawn drawn{0, 0};
    for (int y = 0; y < 20; ++y)
        for (int x = indent; x < 200; ++x)
            if (pixels[static_cast<std::size_t>(y * 200 + x)] != background)
                ++(x < indent + 18 ? drawn.picture : drawn.text);
    return drawn;
}

// Sends the form the message by which Windows asks the parent to have an owner-drawn entry
// painted, but with a bitmap in memory as the target, so the result does not depend on what the
// screen shows. Pixels come back row by row: point (x, y) is at y * 200 + x.
std::vector<COLORREF> DrawnPixels(HWND form, HWND control, UINT type, int index, UINT state) {
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    // Made to suit the screen and not the new memory context, which starts with a monochrome
    // bitmap and would give another one.
    HBITMAP bitmap = CreateCompatibleBitmap(screen, 200, 20);
    ReleaseDC(nullptr, screen);
    HGDIOBJ old = SelectObject(memory, bitmap);
    DRAWITEMSTRUCT draw{};
    draw.CtlType = type;
    draw.CtlID = static_cast<UINT>(GetDlgCtrlID(control));
    draw.itemID = static_cast<UINT>(index);
    draw.itemAction = ODA_DRAWENTIRE;
    draw.hwndItem = control;
    draw.hDC = memory;
    draw.rcItem = {0, 0, 200, 20};
    draw.itemState = state;
    RECT all{0, 0, 200, 20};
    // Black all over beforehand, so an entry that is never painted can be told by its black
    // pixels.
    FillRect(memory, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    SendMessageW(form, WM_DRAWITEM, static_cast<WPARAM>(draw.CtlID),
                 reinterpret_cast<LPARAM>(&draw));
    std::vector<COLORREF> pixels;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 200; ++x)
            pixels.push_back(GetPixel(memory, x, y));
    // The bitmap is taken out of the context first, since one that is still selected cannot be
    // deleted.
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    return pixels;
}

TEST_F(FileControlsTest, OnlyTheSelectedEntryHasTheFocusFrame) {
    // Nothing selected: coming to a list outlines no entry that the first arrow key would skip.
    for (platform::TListBox* list :
         std::initializer_list<platform::TListBox*>{controls->files, controls->directories}) {
        SCOPED_TRACE(list->Item(0));
        const auto draw = [&](UINT state) {
            return DrawnPixels(controls->Handle(), list->Handle(), ODT_LISTBOX, 0, state);
        };
        // 200 by 20 pixels make 4000; if all were still black, the comparisons below would match
        // without any drawing.
        EXPECT_NE(draw(0), std::vector<COLORREF>(4000, RGB(0, 0, 0))) << "drawn at all";
        EXPECT_EQ(draw(ODS_FOCUS), draw(0)) << "a frame around an entry not selected";
        // The frame must still appear on a selected entry, so leaving it out everywhere would not
        // pass.
        EXPECT_NE(draw(ODS_FOCUS | ODS_SELECTED), draw(ODS_SELECTED)) << "no frame";
    }
}

TEST_F(FileControlsTest, EveryDriveAndEveryDirectoryIsShownWithAPictureBesideItsName) {
    for (int drive = 0; drive < static_cast<int>(controls->drives->Drives().size()); ++drive) {
        SCOPED_TRACE(controls->drives->Item(drive));
        const Drawn drawn =
            DrawEntry(controls->Handle(), controls->drives->Handle(), ODT_COMBOBOX, drive, 0);
        EXPECT_GT(drawn.picture, 20);
        EXPECT_GT(drawn.text, 20);
    }
    platform::TDirectoryListBox* list = controls->directories;
    // The root, the current directory and the last entry stand for the three kinds of row.
    for (const int entry : {0, list->ItemIndex(), list->Count() - 1}) {
        SCOPED_TRACE(list->Item(entry));
        // One level per entry down to the current directory, its subdirectories one further.
        const int level = std::min(entry, list->ItemIndex() + 1);
        const Drawn drawn = DrawEntry(controls->Handle(), list->Handle(), ODT_LISTBOX, entry,
                                      controls->Scale(10 * level));
        EXPECT_GT(drawn.picture, 20);
        EXPECT_GT(drawn.text, 20);
    }
}

} // namespace
} // namespace kestrane
