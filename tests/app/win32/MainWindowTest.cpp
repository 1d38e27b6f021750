/*
 * Drives the main window of the bitmap optimizer with Windows messages and checks its layout,
 * keyboard and screen reader behaviour, message boxes and the bytes it leaves on disk. The fixture
 * fills a temporary directory, makes it current and only then creates the form, because the lists
 * start out from there. Commands run inside WatchBoxes, which returns the boxes that opened
 * meanwhile, while a hook on the screen logs the cursor changes. The expected bytes come from
 * running the command-line optimizer on a copy, so window and tool have to agree byte for byte.
 */
#include "app/Main.h"
#include "cli/BatchCommand.h"
#include "platform/widgets/win32/Accessible.h"
#include "platform/widgets/win32/Application.h"
#include "platform/widgets/win32/ScreenCursor.h"
#include "tests/app/win32/WindowTesting.h"
#include "tests/support/BitmapBuilder.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace kestrane {
namespace {

using app::TMainForm;
using testing::BitmapBuilder;
using testing::BoxSeen;
using testing::Bytes;
using testing::Click;
using testing::DoubleClick;
using testing::EntryPoint;
using testing::Key;
using testing::ReadFileBytes;
using testing::RunUntil;
using testing::TempDir;
using testing::Utf8Of;
using testing::WatchBoxes;
using testing::WideOf;

// A name that no code page holds.
const std::string Runes = "\xE1\x9A\xB1\xE1\x9A\xA2\xE1\x9A\xBE.bmp";

// A picture of a few colours spread over a full table, so that both the packing and the shades
// change its bytes.
Bytes Picture(int colours) {
    // Picture(3) uses the entries 255, 254 and 253 only. The sum of x and row runs from 0 to 11,
    // so an argument above 12 would add no further entries.
    return BitmapBuilder(9, 4)
        .Pixels([=](std::int64_t x, std::int64_t row) {
            return static_cast<std::uint8_t>(255 - (x + row) % colours);
        })
        .Build();
}

// What kestrane-optimize makes of the same file.
Bytes OptimizedByTheTool(const Bytes& original, bool bevels) {
    // The copy lives in a directory of its own, so the tool never touches the file the window
    // works on, and it is gone again when the function returns.
    TempDir elsewhere;
    const std::string file = elsewhere.Write("copy.bmp", original);
    const cli::FileOutcome outcome = cli::OptimizeOneFile(file, bevels);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
    // function that returns Bytes.
    EXPECT_TRUE(outcome.completed) << outcome.message;
    return ReadFileBytes(file);
}

// The fields are the caption, the text, the icon and the button, in the order the two helpers
// below fill them as well.
const BoxSeen Completed{L"Information", L"Optimaztion complete.", L"information", L"OK"};

// The box the command itself opens when it refuses a bitmap. Its caption tells it from Report,
// whose box carries the application's title.
BoxSeen ErrorBox(const std::string& text) {
    return {L"Error", WideOf(text), L"stop", L"OK"};
}

// The caption has to match the title the fixture's constructor gives the application.
BoxSeen Report(const std::string& text) {
    return {L"Kestrane", WideOf(text), L"stop", L"OK"};
}

// The main window made by the application object as at start-up, in a directory of bitmaps.
class MainWindowTest : public ::testing::Test {
protected:
    // The order matters: the files and the current directory have to be in place before
    // CreateForm, since the tests expect the lists to be filled without any further call. The
    // mixed case of the extensions, the text file and the subdirectory test the list's *.bmp mask.
    MainWindowTest() {
        dir.Write("sunset.bmp", Picture(3));
        dir.Write("LOGO.BMP", Picture(5));
        dir.Write("b.Bmp", Picture(7));
        dir.Write(Runes, Picture(4));
        dir.Write("notes.txt", {'n', 'o', 't', 'e'});
        std::filesystem::create_directory(dir.Path() / "sub");
        SetCurrentDirectoryW(dir.Path().c_str());
        application.SetTitle("Kestrane");
        // CreateForm stores the new form in the global app::MainForm, which is why the pointer is
        // read back only on the next line.
        application.CreateForm(app::MainForm);
        form = app::MainForm;
        // The first change after the log was empty also records the focus. A test that clears
        // cursors before a command therefore gets a fresh focusAtStart for that command. Any
        // cursor but the hourglass is logged as an arrow.
        platform::Screen().OnChange = [this](platform::TCursor cursor) {
            if (cursors.empty())
                focusAtStart = GetFocus();
            cursors.push_back(cursor == platform::TCursor::crHourGlass ? "hourglass" : "arrow");
        };
    }
    // The hook captures this and has to go before the fixture does. The current directory moves
    // away because Windows does not remove a directory that is some process's current one, and dir
    // is removed after this body has run.
    ~MainWindowTest() override {
        platform::Screen().OnChange = nullptr;
        SetCurrentDirectoryW(L"C:\\");
    }

    // Showing the window leaves messages in the queue; they are handled here so that a test starts
    // from a settled window.
    void Open() {
        form->Show();
        application.ProcessMessages();
    }
    // The refresh comes first because tests write files after the list last read the directory. A
    // failed ASSERT leaves only this helper, and the calling test runs on.
    void Select(const std::string& name) {
        form->FileListBox->Refresh();
        ASSERT_TRUE(form->FileListBox->SelectFile(name)) << name;
    }
    // SendMessage returns only when the click has been handled, including any box it opened, so a
    // call that may open one belongs inside WatchBoxes.
    void ClickOptimize() { SendMessageW(form->OptimizeButton->Handle(), BM_CLICK, 0, 0); }

    // Members are built in the order they are declared, so argc and argv have to stand before
    // application, whose constructor takes them.
    int argc = 1;
    char* argv[2] = {const_cast<char*>("window_tests"), nullptr};
    // Declared before application and so destroyed after it: the directory outlives the windows
    // that list it.
    TempDir dir;
    platform::TApplication application{argc, argv};
    // Set from app::MainForm in the constructor; the fixture never deletes it.
    TMainForm* form = nullptr;
    // The cursor changes in order, as "hourglass" or "arrow". Tests clear it before a command to
    // see that command's changes alone.
    std::vector<std::string> cursors;
    HWND focusAtStart = nullptr; // when the command set the hourglass
};

TEST_F(MainWindowTest, IsBuiltAsDesigned) {
    EXPECT_EQ(form->Caption(), "Kestrane");
    EXPECT_EQ(form->Name(), "MainForm");
    struct Expected {
        platform::TControl* control;
        const char* name;
        int left, top, width, height;
        const char* className;
    };
    // Positions and sizes are in design units at 96 pixels per inch; form->Scale turns them into
    // pixels of the display the test runs on.
    const Expected controls[] = {
        {form->FileListBox, "FileListBox", 8, 28, 145, 121, "ListBox"},
        {form->DirectoryListBox, "DirectoryListBox", 156, 28, 145, 121, "ListBox"},
        {form->DriveComboBox, "DriveComboBox", 156, 154, 145, 19, "ComboBox"},
        {form->FilterComboBox, "FilterComboBox", 8, 152, 145, 21, "ComboBox"},
        {form->Label1, "Label1", 8, 8, 153, 13, "Static"},
        {form->BevelsCheck, "BevelsCheck", 8, 184, 161, 17, "Button"},
        {form->OptimizeButton, "OptimizeButton", 312, 26, 89, 29, "Button"},
    };
    RECT client{};
    GetClientRect(form->Handle(), &client);
    for (const Expected& expected : controls) {
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(expected.control->Name(), expected.name);
        wchar_t kind[32] = {};
        GetClassNameW(expected.control->Handle(), kind, 32);
        // Compared without regard to case, as window class names are in Windows.
        EXPECT_EQ(_wcsicmp(kind, WideOf(expected.className).c_str()), 0) << Utf8Of(kind);
        RECT bounds{};
        GetWindowRect(expected.control->Handle(), &bounds);
        // GetWindowRect answers in screen coordinates, while the table counts from the form's
        // client area. The rectangle is converted as two points, hence the 2.
        MapWindowPoints(nullptr, form->Handle(), reinterpret_cast<POINT*>(&bounds), 2);
        EXPECT_EQ(bounds.left, form->Scale(expected.left));
        EXPECT_EQ(bounds.top, form->Scale(expected.top));
        // The label and the check box grow to their texts; nothing shrinks, nothing leaves the
        // client area.
        EXPECT_GE(bounds.right - bounds.left, form->Scale(expected.width) - 1);
        // At 96 pixels per inch the client area is 410 by 212, and the button, furthest to the
        // right, ends at 312 + 89 = 401.
        EXPECT_LE(bounds.right, client.right);
        EXPECT_LE(bounds.bottom, client.bottom);
        if (expected.control != form->Label1 && expected.control != form->BevelsCheck) {
            EXPECT_EQ(bounds.bottom - bounds.top, form->Scale(expected.height));
        }
    }
    // The client area is what the outer size of 418 by 239 leaves inside a frame of the design's.
    EXPECT_EQ(client.right, form->Scale(418 - 8));
    EXPECT_EQ(client.bottom, form->Scale(239 - 8 - 19));

    EXPECT_EQ(form->Label1->Caption(), "Choose bitmap to optimize:");
    EXPECT_EQ(form->BevelsCheck->Caption(), "Optimize for panel bevels");
    // The mask keeps only the bits that hold the kind of button, so other style bits do not
    // disturb the comparison.
    EXPECT_EQ(GetWindowLongPtrW(form->BevelsCheck->Handle(), GWL_STYLE) & BS_TYPEMASK,
              BS_AUTOCHECKBOX);
    EXPECT_FALSE(form->BevelsCheck->Checked());
    EXPECT_EQ(form->OptimizeButton->Caption(), "Optimize");
    EXPECT_EQ(form->FilterComboBox->Item(0), "Bitmap files (*.bmp)");
    EXPECT_EQ(form->FilterComboBox->ItemIndex(), 0);
    EXPECT_EQ(form->FileListBox->Mask(), "*.bmp");
    // The expected order ignores case: b, LOGO, sunset, with the runes after the Latin letters.
    // The text file and the subdirectory must not appear.
    EXPECT_EQ(form->FileListBox->Items(),
              (std::vector<std::string>{"b.Bmp", "LOGO.BMP", "sunset.bmp", Runes}));
    // Two characters are the drive letter and its colon, the part that the drive entry and the
    // directory have in common.
    EXPECT_EQ(form->DriveComboBox->Item(form->DriveComboBox->ItemIndex()).substr(0, 2),
              form->FileListBox->Directory().substr(0, 2));

    // Every control takes the window's font: bold, 11 pixels high at 96 pixels per inch.
    LOGFONTW font{};
    GetObjectW(reinterpret_cast<HFONT>(SendMessageW(form->FileListBox->Handle(), WM_GETFONT, 0, 0)),
               sizeof font, &font);
    // A negative lfHeight asks for a character height; a positive one would mean the height of the
    // whole cell.
    EXPECT_EQ(font.lfHeight, -form->Scale(11));
    EXPECT_EQ(font.lfWeight, FW_BOLD);
}

// Going from 144 to 120 and back to 96 shows that sizes come from the design and not from the
// previous size. The button's width of 89 becomes 134 at 144; scaling that on to 120 would give
// 112, while 89 from the design gives 111.
TEST_F(MainWindowTest, MovedToADisplayOfAnotherDensityItScalesTheLayoutFrom96PixelsPerInch) {
    Open();
    for (const int dpi : {144, 120, 96}) {
        SCOPED_TRACE(dpi);
        RECT suggested{};
        GetWindowRect(form->Handle(), &suggested);
        // The message carries a suggested window rectangle. It keeps the top left corner and
        // scales the outer size, at 144 to 627 wide.
        suggested.right = suggested.left + MulDiv(418, dpi, 96);
        suggested.bottom = suggested.top + MulDiv(239, dpi, 96);
        // As the system tells a window that asks for per-monitor scaling.
        SendMessageW(form->Handle(), WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                     reinterpret_cast<LPARAM>(&suggested));
        EXPECT_EQ(form->PixelsPerInch(), dpi);
        RECT button{};
        GetWindowRect(form->OptimizeButton->Handle(), &button);
        MapWindowPoints(nullptr, form->Handle(), reinterpret_cast<POINT*>(&button), 2);
        // MulDiv rounds to the nearest whole number, so at 120 the left edge is 390 and the top
        // edge, 32.5, becomes 33.
        EXPECT_EQ(button.left, MulDiv(312, dpi, 96));
        EXPECT_EQ(button.top, MulDiv(26, dpi, 96));
        EXPECT_EQ(button.right - button.left, MulDiv(89, dpi, 96));
        LOGFONTW font{};
        GetObjectW(
            reinterpret_cast<HFONT>(SendMessageW(form->FileListBox->Handle(), WM_GETFONT, 0, 0)),
            sizeof font, &font);
        EXPECT_EQ(font.lfHeight, -MulDiv(11, dpi, 96));
        // The row heights are checked apart from the font, since a list does not have to follow a
        // new font by itself. The 13 units become 20 pixels at 144 and 16 at 120.
        EXPECT_EQ(SendMessageW(form->FileListBox->Handle(), LB_GETITEMHEIGHT, 0, 0),
                  MulDiv(13, dpi, 96));
        EXPECT_EQ(SendMessageW(form->DriveComboBox->Handle(), CB_GETITEMHEIGHT, 0, 0),
                  MulDiv(16, dpi, 96));
    }
}

// Asks each control through the system's accessibility interface, as a screen reader does, and
// compares the answer with the table and with the control's own description.
TEST_F(MainWindowTest, EveryControlTellsAScreenReaderWhatItIs) {
    // AccessibleObjectFromWindow hands out COM objects, so COM is started on this thread first and
    // ended only after the last object has been released.
    CoInitialize(nullptr);
    struct Expected {
        platform::TControl* control;
        const char* name;
    };
    const Expected controls[] = {
        {form->FileListBox, "Files"},
        {form->DirectoryListBox, "Directories"},
        {form->DriveComboBox, "Drive"},
        {form->FilterComboBox, "File type"},
        {form->BevelsCheck, "Optimize for panel bevels"},
        {form->OptimizeButton, "Optimize"},
    };
    for (const Expected& expected : controls) {
        SCOPED_TRACE(expected.name);
        IAccessible* object = nullptr;
        ASSERT_EQ(AccessibleObjectFromWindow(expected.control->Handle(), OBJID_CLIENT,
                                             platform::AccessibleInterface,
                                             reinterpret_cast<void**>(&object)),
                  S_OK);
        VARIANT self{};
        // CHILDID_SELF in a VT_I4 variant asks about the control itself and not about one of its
        // entries.
        self.vt = VT_I4;
        self.lVal = CHILDID_SELF;
        BSTR name = nullptr;
        BSTR description = nullptr;
        EXPECT_EQ(object->get_accName(self, &name), S_OK);
        EXPECT_EQ(object->get_accDescription(self, &description), S_OK);
        // An object without a name may leave the string null; it then counts as empty and fails
        // the comparison instead of crashing the test.
        EXPECT_EQ(Utf8Of(name != nullptr ? name : L""), expected.name);
        EXPECT_EQ(Utf8Of(description != nullptr ? description : L""),
                  expected.control->AccessibleDescription());
        EXPECT_FALSE(expected.control->AccessibleDescription().empty());
        // The caller owns both strings. SysFreeString accepts null, so no check is needed.
        SysFreeString(name);
        SysFreeString(description);
        object->Release();
    }
    CoUninitialize();
}

TEST_F(MainWindowTest, OpensCentredWithTheFocusOnTheFileListAndTabsInOrder) {
    Open();
    RECT outer{};
    GetWindowRect(form->Handle(), &outer);
    // One pixel of tolerance covers the halving of odd sizes.
    EXPECT_NEAR((outer.left + outer.right) / 2, GetSystemMetrics(SM_CXSCREEN) / 2, 1);
    EXPECT_NEAR((outer.top + outer.bottom) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 1);
    EXPECT_TRUE(form->FileListBox->Focused());

    // The file list stands at both ends, so the last step checks that Tab wraps round from the
    // button, and order[i - 1] exists for every i from 1.
    const platform::TControl* order[] = {
        form->FileListBox, form->DirectoryListBox, form->DriveComboBox, form->FilterComboBox,
        form->BevelsCheck, form->OptimizeButton,   form->FileListBox};
    for (std::size_t i = 1; i < std::size(order); ++i) {
        SCOPED_TRACE(order[i]->Name());
        // Tab as the message loop takes it from the keyboard.
        PostMessageW(GetFocus(), WM_KEYDOWN, VK_TAB, 1);
        // The key was posted, not sent, because Tab is turned into a move of the focus by the
        // message loop, which a sent message would bypass.
        application.ProcessMessages();
        EXPECT_EQ(GetFocus(), order[i]->Handle());
        // Backwards from each one is where it came from.
        EXPECT_EQ(GetNextDlgTabItem(form->Handle(), order[i]->Handle(), TRUE),
                  order[i - 1]->Handle());
    }
}

// Runs 16 commands: four ways of starting, with and without bevels, on a plain name and on one
// outside every code page.
TEST_F(MainWindowTest, EachWayOfStartingTheCommandOptimizesTheSelectedFile) {
    Open();
    struct Way {
        const char* name;
        std::function<void(TMainForm&)> start;
    };
    const Way ways[] = {
        {"a click on Optimize",
         [](TMainForm& window) { SendMessageW(window.OptimizeButton->Handle(), BM_CLICK, 0, 0); }},
        {"a double click on the file",
         [](TMainForm& window) {
             HWND list = window.FileListBox->Handle();
             // The point is taken from the selected entry, so Select has to run before this way is
             // started.
             DoubleClick(list, EntryPoint(list, window.FileListBox->ItemIndex()));
         }},
        {"Space on the focused button",
         [](TMainForm& window) {
             window.OptimizeButton->SetFocus();
             Key(window.OptimizeButton->Handle(), VK_SPACE);
         }},
        {"Enter on the focused button",
         [&](TMainForm& window) {
             // The key goes through the message loop, where Enter could be taken as a dialog key
             // before the button sees it.
             window.OptimizeButton->SetFocus();
             PostMessageW(window.OptimizeButton->Handle(), WM_KEYDOWN, VK_RETURN, 1);
             application.ProcessMessages();
         }},
    };
    const Bytes original = Picture(6);
    for (const std::string& name : {std::string("b.Bmp"), Runes}) {
        for (const bool bevels : {false, true}) {
            const Bytes expected = OptimizedByTheTool(original, bevels);
            // Guards the test itself: if optimizing changed nothing, a command that never ran
            // would pass the comparison below.
            ASSERT_NE(expected, original);
            for (const Way& way : ways) {
                SCOPED_TRACE(std::string(way.name) + (bevels ? ", bevels" : "") + ", " + name);
                // The previous round left this file optimized, so each round starts by putting the
                // original bytes back.
                dir.Write(name, original);
                form->BevelsCheck->SetChecked(bevels);
                Select(name);
                // Also makes the hook record focusAtStart anew for this round.
                cursors.clear();
                // Exactly one box may open; an extra one fails the comparison just as a missing
                // one does.
                EXPECT_EQ(WatchBoxes([&] { way.start(*form); }), std::vector<BoxSeen>{Completed});
                EXPECT_EQ(ReadFileBytes(dir.File(name)), expected);
                EXPECT_NE(focusAtStart, nullptr);
                EXPECT_EQ(GetFocus(), focusAtStart) << "the focus back where it was before the box";
                // The busy cursor ends before the completion box opens.
                EXPECT_EQ(cursors, (std::vector<std::string>{"hourglass", "arrow"}));
            }
        }
    }
}

// Looks for every trace a command could leave: a box, a cursor change, changed bytes, another
// selection or directory, or a changed check box.
TEST_F(MainWindowTest, EnterAnywhereButOnTheButtonDoesNotOptimize) {
    Open();
    Select("sunset.bmp");
    const Bytes before = ReadFileBytes(dir.File("sunset.bmp"));
    const std::string directory = form->DirectoryListBox->Directory();
    for (platform::TControl* control : std::initializer_list<platform::TControl*>{
             form->FileListBox, form->DirectoryListBox, form->DriveComboBox, form->FilterComboBox,
             form->BevelsCheck}) {
        SCOPED_TRACE(control->Name());
        control->SetFocus();
        EXPECT_TRUE(WatchBoxes([&] {
                        // As the keyboard sends it, through the message loop and its dialog keys.
                        PostMessageW(control->Handle(), WM_KEYDOWN, VK_RETURN, 1);
                        PostMessageW(control->Handle(), WM_CHAR, L'\r', 1);
                        // The key-up value sets the two top bits, key was down and key is being
                        // released, with a repeat count of 1, as a real keyboard message has them.
                        PostMessageW(control->Handle(), WM_KEYUP, VK_RETURN, 0xC0000001);
                        application.ProcessMessages();
                    }).empty());
        EXPECT_TRUE(control->Focused());
    }
    EXPECT_EQ(ReadFileBytes(dir.File("sunset.bmp")), before);
    // The command sets the hourglass when it begins, so an empty log shows that it did not even
    // start.
    EXPECT_TRUE(cursors.empty());
    EXPECT_EQ(form->FileListBox->FileName(), dir.File("sunset.bmp"));
    EXPECT_EQ(form->DirectoryListBox->Directory(), directory) << "Enter opened the current one";
    EXPECT_FALSE(form->BevelsCheck->Checked());
}

TEST_F(MainWindowTest, ADoubleClickBesideTheFilesOptimizesNothingEvenWithOneSelected) {
    Open();
    Select("sunset.bmp");
    const Bytes before = ReadFileBytes(dir.File("sunset.bmp"));
    RECT client{};
    GetClientRect(form->FileListBox->Handle(), &client);
    EXPECT_TRUE(WatchBoxes([&] {
                    // Three pixels above the lower edge lies below the last file: at 96 pixels per
                    // inch four entries of 13 take 52 of the list's 121 units.
                    DoubleClick(form->FileListBox->Handle(), testing::At(10, client.bottom - 3));
                }).empty());
    EXPECT_EQ(ReadFileBytes(dir.File("sunset.bmp")), before);
    EXPECT_EQ(form->FileListBox->FileName(), dir.File("sunset.bmp"));
}

// Covers two states, a filled list with no selection and a list without entries, and tries the
// click, the double click and Space in both.
TEST_F(MainWindowTest, WithoutASelectedFileNothingHappensAtAll) {
    std::filesystem::create_directory(dir.Path() / "empty");
    // The directory holds a file, but not one the mask lets through, so the list is empty although
    // the directory is not.
    dir.Write("empty/readme.txt", {'x'});
    Open();
    const Bytes before = ReadFileBytes(dir.File("sunset.bmp"));
    const auto tryEverything = [&] {
        ClickOptimize();
        RECT client{};
        GetClientRect(form->FileListBox->Handle(), &client);
        DoubleClick(form->FileListBox->Handle(), testing::At(10, client.bottom - 3));
        form->OptimizeButton->SetFocus();
        Key(form->OptimizeButton->Handle(), VK_SPACE);
    };
    // The files are listed here but none is selected, as Open selects nothing.
    EXPECT_TRUE(WatchBoxes(tryEverything).empty());
    EXPECT_EQ(form->FileListBox->FileName(), "");

    form->DirectoryListBox->SetDirectory(dir.File("empty"));
    ASSERT_EQ(form->FileListBox->Count(), 0);
    EXPECT_TRUE(WatchBoxes(tryEverything).empty());
    EXPECT_TRUE(cursors.empty());
    EXPECT_EQ(ReadFileBytes(dir.File("sunset.bmp")), before);
}

// Each of these files is turned down by the command itself, which opens its own error box. Errors
// from the platform take the other path, tested below.
TEST_F(MainWindowTest, RefusalsShowTheirErrorBoxUnderTheNormalCursorAndLeaveTheFile) {
    struct Refusal {
        const char* name;
        Bytes file;
        const char* message;
    };
    const Refusal refusals[] = {
        {"24 bits.bmp", BitmapBuilder(4, 4).BitCount(24).Build(), "Not a 256 color bitmap."},
        {"rle.bmp", BitmapBuilder(4, 4).Compression(1).Build(),
         "Compressed bitmaps not supported."},
        {"many.bmp",
         BitmapBuilder(237, 1)
             .Pixels([](std::int64_t x, std::int64_t) { return static_cast<std::uint8_t>(x); })
             .Build(),
         "Cannot optimize, too many unique colors."},
    };
    // All are written before the window opens; Select reads the directory again in any case.
    for (const Refusal& refusal : refusals)
        dir.Write(refusal.name, refusal.file);
    Open();
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        Select(refusal.name);
        cursors.clear();
        const std::vector<BoxSeen> seen = WatchBoxes([&] { ClickOptimize(); });
        // ASSERT, because the lines below read seen[0], which exists only if a box opened.
        ASSERT_EQ(seen, std::vector<BoxSeen>{ErrorBox(refusal.message)});
        EXPECT_TRUE(seen[0].arrowCursor);
        EXPECT_FALSE(seen[0].ownerEnabled) << "the window takes no input while the box is open";
        // The box shows the arrow; the hourglass is back once it closes, until the clean-up.
        EXPECT_EQ(cursors, (std::vector<std::string>{"hourglass", "arrow", "hourglass", "arrow"}));
        // A refusal must come before anything is written, so the file still has its first bytes.
        EXPECT_EQ(ReadFileBytes(dir.File(refusal.name)), refusal.file);
        EXPECT_TRUE(IsWindowEnabled(form->Handle()));
    }
}

TEST_F(MainWindowTest, PlatformErrorsGoToTheApplicationsReportAndTheWindowGoesOn) {
    dir.Write("broken.bmp", {'n', 'o', 't', ' ', 'a', ' ', 'b', 'i', 't', 'm', 'a', 'p'});
    dir.Write("gone.bmp", Picture(3));
    Open();
    // The table is built after Open because the second report quotes the directory exactly as the
    // file list spells it.
    struct Failure {
        const char* name;
        bool goneBeforeTheClick; // removed after the list last read the directory
        std::string report;
    };
    const Failure failures[] = {
        {"broken.bmp", false, "Bitmap image is not valid."},
        {"gone.bmp", true, "Cannot open file " + form->FileListBox->Directory() + "\\gone.bmp."},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.name);
        Select(failure.name);
        cursors.clear();
        const auto seen = WatchBoxes([&] {
            // Removed between Select and the click: any earlier, and the refresh in Select would
            // drop the entry and the selection would fail.
            if (failure.goneBeforeTheClick)
                std::filesystem::remove(dir.Path() / failure.name);
            ClickOptimize();
        });
        ASSERT_EQ(seen, std::vector<BoxSeen>{Report(failure.report)});
        EXPECT_FALSE(seen[0].ownerEnabled) << "the window takes no input while the report is open";
        // Two changes, against four for a refusal: the hourglass does not come back after the
        // report closes.
        EXPECT_EQ(cursors, (std::vector<std::string>{"hourglass", "arrow"}));
        EXPECT_TRUE(IsWindowEnabled(form->Handle()));
    }
    // Usable again: the next command runs as usual.
    EXPECT_TRUE(form->Visible());
    Select("sunset.bmp");
    EXPECT_EQ(WatchBoxes([&] { ClickOptimize(); }), std::vector<BoxSeen>{Completed});
}

// Two commands run in a row with the box ticked once by a click. Both results have to match the
// tool's output with bevels, so the state must reach the second command too.
TEST_F(MainWindowTest, TheBevelOptionStartsUncheckedAndKeepsItsStateFromOneCommandToTheNext) {
    Open();
    EXPECT_FALSE(form->BevelsCheck->Checked());
    SendMessageW(form->BevelsCheck->Handle(), BM_CLICK, 0, 0);
    ASSERT_TRUE(form->BevelsCheck->Checked());
    const Bytes original = Picture(3);
    for (const char* name : {"sunset.bmp", "LOGO.BMP"}) {
        SCOPED_TRACE(name);
        // Both files get the same picture, although the fixture wrote LOGO.BMP with five colours,
        // so one original serves for both comparisons.
        dir.Write(name, original);
        Select(name);
        EXPECT_EQ(WatchBoxes([&] { ClickOptimize(); }), std::vector<BoxSeen>{Completed});
        EXPECT_EQ(ReadFileBytes(dir.File(name)), OptimizedByTheTool(original, true));
        EXPECT_TRUE(form->BevelsCheck->Checked());
    }
}

// The form is used without being shown, as the arguments are handled by OpenArguments alone.
TEST_F(MainWindowTest, StartsWhereItsArgumentLeadsAndOptimizesNothingYet) {
    const std::string start = form->FileListBox->Directory();
    const Bytes before = ReadFileBytes(dir.File(Runes));
    struct Case {
        std::string given;
        std::string directory;
        std::string selected;
    };
    // The cases are a full path to a file, a folder given with a forward slash, and a relative
    // path that passes through sub and back out.
    const Case cases[] = {
        {start + "\\" + Runes, start, Runes},
        {start + "/sub", start + "\\sub", ""},
        {"sub\\..\\LOGO.BMP", start, "LOGO.BMP"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.given);
        // Moving away first means each case has to bring the directory back itself. The third one
        // also shows that relative paths start from the process's current directory, not from the
        // one being listed.
        form->DirectoryListBox->SetDirectory("C:\\");
        EXPECT_TRUE(WatchBoxes([&] { form->OpenArguments({test.given}); }).empty());
        EXPECT_EQ(form->DirectoryListBox->Directory(), test.directory);
        EXPECT_EQ(form->FileListBox->Directory(), test.directory);
        // Without a selection the file name is empty, not the directory with a trailing backslash.
        EXPECT_EQ(form->FileListBox->FileName(),
                  test.selected.empty() ? "" : test.directory + "\\" + test.selected);
    }
    EXPECT_EQ(ReadFileBytes(dir.File(Runes)), before);

    const std::string missing = start + "\\missing.bmp";
    // A file that is not there is reported in a box and not passed over in silence.
    EXPECT_EQ(WatchBoxes([&] { form->OpenArguments({missing}); }),
              std::vector<BoxSeen>{Report("Cannot open file " + missing + ".")});
}

TEST_F(MainWindowTest, AFileOrFolderDroppedOnTheWindowIsSelectedTheSameWay) {
    Open();
    const std::string start = form->FileListBox->Directory();
    // Starting in sub makes the first drop change the directory, which is what the wait below
    // looks for.
    form->DirectoryListBox->SetDirectory(start + "\\sub");
    // Of several, the first counts.
    testing::DropFiles(form->Handle(), {WideOf(start + "\\" + Runes), WideOf(start + "\\sub")});
    // The drop is handled by the message loop, so the test runs the loop until the directory has
    // changed. ASSERT stops the test if that never happens.
    ASSERT_TRUE(RunUntil([&] { return form->FileListBox->Directory() == start; }));
    EXPECT_EQ(form->FileListBox->FileName(), start + "\\" + Runes);

    testing::DropFiles(form->Handle(), {WideOf(start + "\\sub")});
    ASSERT_TRUE(RunUntil([&] { return form->FileListBox->Directory() == start + "\\sub"; }));
    EXPECT_EQ(form->FileListBox->FileName(), "");
}

TEST_F(MainWindowTest, F5ReadsBothListsAgainWhereverTheFocusIs) {
    Open();
    for (platform::TControl* control :
         std::initializer_list<platform::TControl*>{form->FileListBox, form->OptimizeButton}) {
        SCOPED_TRACE(control->Name());
        // The control's name makes the file and the folder new in each round, so the second round
        // cannot pass on what the first one listed.
        const std::string name = control->Name();
        dir.Write(name + ".bmp", Picture(3));
        std::filesystem::create_directory(dir.Path() / (name + " folder"));
        // Before the loop hears of it from the system.
        control->SetFocus();
        Key(control->Handle(), VK_F5);
        const auto files = form->FileListBox->Items();
        EXPECT_NE(std::find(files.begin(), files.end(), name + ".bmp"), files.end());
        const auto directories = form->DirectoryListBox->Items();
        EXPECT_NE(std::find(directories.begin(), directories.end(), name + " folder"),
                  directories.end());
    }
}

// Builds the tree with plain system calls, browses to it in the window, optimizes there and
// compares the result with the tool's output.
TEST_F(MainWindowTest, APictureMoreThan300CharactersDeepIsListedAndOptimized) {
    Open();
    std::wstring deep = L"\\\\?\\" + WideOf(form->FileListBox->Directory());
    for (int level = 0; level < 6; ++level) {
        // Each level adds 51 characters: a backslash, 49 letters and a rune. Six levels make 306,
        // before the starting directory is counted.
        deep += L"\\" + std::wstring(49, static_cast<wchar_t>(L'a' + level)) + L"\u16B1";
        ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << GetLastError();
    }
    // Drops the four characters of the prefix, as the window is given the path without it.
    const std::string folder = Utf8Of(deep.substr(4));
    ASSERT_GT(folder.size() + std::string("\\deep.bmp").size(), 300u);
    const Bytes original = Picture(6);
    HANDLE file = CreateFileW((deep + L"\\deep.bmp").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, original.data(), static_cast<DWORD>(original.size()), &written, nullptr);
    // Opened without sharing, so the handle has to be closed before the window can read the file.
    CloseHandle(file);

    form->DirectoryListBox->SetDirectory(folder);
    EXPECT_EQ(form->DirectoryListBox->Directory(), folder);
    ASSERT_EQ(form->FileListBox->Items(), std::vector<std::string>{"deep.bmp"});
    Select("deep.bmp");
    EXPECT_EQ(WatchBoxes([&] { ClickOptimize(); }), std::vector<BoxSeen>{Completed});

    // One byte more than the original, so a file that had grown would be read as longer and fail
    // the comparison instead of being cut to a matching length.
    Bytes saved(original.size() + 1);
    file = CreateFileW((deep + L"\\deep.bmp").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                       OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD read = 0;
    ReadFile(file, saved.data(), static_cast<DWORD>(saved.size()), &read, nullptr);
    CloseHandle(file);
    // Cuts the buffer to what was really read; otherwise its spare zero bytes would count in the
    // comparison.
    saved.resize(read);
    EXPECT_EQ(saved, OptimizedByTheTool(original, false));
    // The temporary directory's removal does not reach so deep; the tree goes here, deepest first.
    form->DirectoryListBox->SetDirectory(form->DirectoryListBox->EntryPath(0));
    // The file goes first, since RemoveDirectoryW removes only empty directories.
    EXPECT_TRUE(DeleteFileW((deep + L"\\deep.bmp").c_str()));
    for (int level = 0; level < 6; ++level) {
        EXPECT_TRUE(RemoveDirectoryW(deep.c_str())) << GetLastError();
        // Cuts the last level off the path. After six rounds deep is the starting directory again,
        // which is left for TempDir to remove.
        deep.resize(deep.rfind(L'\\'));
    }
}

} // namespace
} // namespace kestrane
