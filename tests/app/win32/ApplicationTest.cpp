#include "platform/widgets/win32/Application.h"

#include "app/Main.h"
#include "platform/Exceptions.h"
#include "platform/widgets/win32/MessageDialog.h"
#include "platform/widgets/win32/ScreenCursor.h"
#include "tests/app/win32/WindowTesting.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

namespace kestrane {
namespace {

using platform::TApplication;
using testing::BoxSeen;
using testing::WatchBoxes;
using testing::WideOf;

// Google Test builds a new fixture for each test, so no title or main form set on the application
// object is carried over by the fixture. The application comes last because it is built from the
// two members above it, and members are initialised in the order of their declaration.
struct ApplicationTest : ::testing::Test {
    int argc = 1;
    char* argv[2] = {const_cast<char*>("window_tests"), nullptr};
    TApplication application{argc, argv};
};

TEST(CommandLineArgumentsTest, AreTheSystemsWordsWithAFoldersQuotedLastBackslashKept) {
    // The program's own name is no argument, while an empty pair of quotes is one. By the usual C
    // rules \" is a literal quote, which would run `"C:\My Pictures\" two` into one word; here the
    // quote ends the word and the backslash stays, giving two.
    const struct {
        std::wstring line;
        std::vector<std::string> arguments;
    } cases[] = {
        {L"kestrane.exe", {}},
        {L"kestrane.exe C:\\art\\logo.bmp", {"C:\\art\\logo.bmp"}},
        {L"kestrane.exe \"C:\\My Pictures\\logo.bmp\" two", {"C:\\My Pictures\\logo.bmp", "two"}},
        // As the console completes a folder's name, and as a shortcut often gives one.
        {L"kestrane.exe \"C:\\My Pictures\\\"", {"C:\\My Pictures\\"}},
        {L"kestrane.exe \"C:\\My Pictures\\\" two", {"C:\\My Pictures\\", "two"}},
        {L"kestrane.exe \"C:\\\"", {"C:\\"}},
        {L"kestrane.exe \"C:\\My Pictures\\\\\"", {"C:\\My Pictures\\"}},
        {L"kestrane.exe \"\"", {""}},
        {L"kestrane.exe \u16b1\u16a2\u16be.bmp", {"\xE1\x9A\xB1\xE1\x9A\xA2\xE1\x9A\xBE.bmp"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::CommandLineArguments(c.line), c.arguments) << testing::Utf8Of(c.line);
}

TEST_F(ApplicationTest, ReportsAnEscapedErrorWithAFullStopUnderTheTitleAndTheLoopGoesOn) {
    testing::TempDir dir;
    SetCurrentDirectoryW(dir.Path().c_str());
    application.SetTitle("Kestrane");
    application.CreateForm(app::MainForm);
    app::MainForm->Show();
    struct Case {
        // Held as exception_ptr so that errors of different types fit one table; rethrow_exception
        // throws each with its own type.
        std::exception_ptr error;
        std::wstring text;
    };
    const Case cases[] = {
        {std::make_exception_ptr(platform::EInvalidGraphic()), L"Bitmap image is not valid."},
        // The full stop is added even after one.
        {std::make_exception_ptr(platform::Exception("Ends with one.")), L"Ends with one.."},
    };
    for (const Case& test : cases) {
        const std::vector<BoxSeen> seen =
            WatchBoxes([&] { platform::Dispatch([&] { std::rethrow_exception(test.error); }); });
        // An ASSERT, because seen[0] is read next and must exist.
        ASSERT_EQ(seen, (std::vector<BoxSeen>{{L"Kestrane", test.text, L"stop", L"OK"}}));
        EXPECT_FALSE(seen[0].ownerEnabled) << "owned by the window, which waits for it";
        // With the box closed, the window takes input again and is still shown: the error ended
        // neither the window nor the program.
        EXPECT_TRUE(IsWindowEnabled(app::MainForm->Handle()));
        EXPECT_TRUE(app::MainForm->Visible());
    }
    // Left before `dir` goes out of scope, since Windows does not remove a directory that is a
    // process's current one.
    SetCurrentDirectoryW(L"C:\\");
}

TEST_F(ApplicationTest, CutsTheTitleTo63CharactersAndNoCharacterInTwo) {
    const std::string sixtyTwo(62, 't');
    struct Case {
        std::string title;
        std::u16string caption;
    };
    // The limit counts UTF-16 units. In the last case 62 letters and a surrogate pair would make
    // 64, so the whole character is dropped and 62 units remain, not 63 with half a pair.
    const Case cases[] = {
        {std::string(80, 't'), std::u16string(63, u't')},
        {std::string(63, 't'), std::u16string(63, u't')},
        // A character outside the basic plane takes two places; it does not fit in the last one.
        {sixtyTwo + "\xF0\x9F\x8E\xA8", std::u16string(62, u't')},
    };
    for (const Case& test : cases)
        EXPECT_EQ(platform::ReportCaption(test.title), test.caption);

    // The same cut as seen on a real box: 70 letters in the title, 63 in the caption.
    application.SetTitle(std::string(70, 'k'));
    EXPECT_EQ(
        WatchBoxes([] { platform::Dispatch([] { throw platform::EReadError(); }); }),
        (std::vector<BoxSeen>{{std::wstring(63, L'k'), L"Stream read error.", L"stop", L"OK"}}));
}

// Throws while it is being built, so no form object ever comes into being.
struct Broken : platform::TForm {
    Broken() { throw platform::Exception("The window cannot be built"); }
};
Broken* BrokenForm = nullptr;

TEST_F(ApplicationTest, AWindowThatCannotBeCreatedGivesTheApplicationErrorBoxAndExitCode1) {
    // Neither of the exit codes 0 and 1, so a result that was never assigned shows up.
    int result = -1;
    const std::vector<BoxSeen> seen = WatchBoxes([&] {
        result = application.Start([&] {
            application.CreateForm(BrokenForm);
            application.Run();
        });
    });
    EXPECT_EQ(result, 1);
    // No title is involved here, unlike an error inside Dispatch; the full stop is added all the
    // same.
    ASSERT_EQ(seen, (std::vector<BoxSeen>{
                        {L"Application Error", L"The window cannot be built.", L"stop", L"OK"}}));
    EXPECT_TRUE(seen[0].topmost) << "system-modal";
    // A failed construction must leave both pointers null, as a pointer to the half-built form
    // would dangle.
    EXPECT_EQ(BrokenForm, nullptr);
    EXPECT_EQ(application.MainForm(), nullptr);
}

TEST_F(ApplicationTest, ClosingTheMainWindowEndsTheLoopWithExitCode0) {
    testing::TempDir dir;
    SetCurrentDirectoryW(dir.Path().c_str());
    bool wasShown = false;
    const int result = application.Start([&] {
        application.CreateForm(app::MainForm);
        // Posted before Run, so it waits for the loop. The test never calls Show itself; wasShown
        // therefore tells that the window was already up when the loop got to this function.
        application.Post([&] {
            wasShown = app::MainForm->Visible();
            // As the system menu's Close does.
            PostMessageW(app::MainForm->Handle(), WM_SYSCOMMAND, SC_CLOSE, 0);
        });
        application.Run();
    });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(wasShown);
    EXPECT_FALSE(app::MainForm->Visible());
    SetCurrentDirectoryW(L"C:\\");
}

TEST_F(ApplicationTest, TheHourglassShowsOverEveryWindowOfTheProgramUntilTheDefault) {
    testing::TempDir dir;
    SetCurrentDirectoryW(dir.Path().c_str());
    application.CreateForm(app::MainForm);
    app::MainForm->Show();
    // LoadCursorW gives the same shared handle for a system cursor each time, so handles can be
    // compared with GetCursor.
    const HCURSOR wait = LoadCursorW(nullptr, IDC_WAIT);
    std::vector<HWND> windows{app::MainForm->Handle()};
    for (const platform::TControl* control : app::MainForm->Controls())
        windows.push_back(control->Handle());
    platform::Screen().SetCursor(platform::TCursor::crHourGlass);
    for (HWND window : windows) {
        // The arrow is put back first, so that an hourglass left by the window before cannot pass
        // for this one's answer.
        SetCursor(LoadCursorW(nullptr, IDC_ARROW));
        EXPECT_TRUE(SendMessageW(window, WM_SETCURSOR, reinterpret_cast<WPARAM>(window),
                                 MAKELPARAM(HTCLIENT, WM_MOUSEMOVE)));
        EXPECT_EQ(GetCursor(), wait);
    }
    platform::Screen().SetCursor(platform::TCursor::crDefault);
    // The default takes effect at once, before any window is asked for its cursor.
    EXPECT_NE(GetCursor(), wait);
    for (HWND window : windows) {
        SendMessageW(window, WM_SETCURSOR, reinterpret_cast<WPARAM>(window),
                     MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
        EXPECT_NE(GetCursor(), wait) << "each window's own cursor again";
    }
    SetCurrentDirectoryW(L"C:\\");
}

TEST_F(ApplicationTest, MessageBoxesHaveTheirKindsCaptionAndIconOneOkAndTheNormalCursor) {
    struct Case {
        platform::TMsgDlgType type;
        BoxSeen box;
    };
    const Case cases[] = {
        {platform::TMsgDlgType::mtError, {L"Error", L"Not a 256 color bitmap.", L"stop", L"OK"}},
        {platform::TMsgDlgType::mtInformation,
         {L"Information", L"Not a 256 color bitmap.", L"information", L"OK"}},
    };
    for (const Case& test : cases) {
        // Set before the box opens, so that the box has to show the arrow over it and then bring
        // it back.
        platform::Screen().SetCursor(platform::TCursor::crHourGlass);
        const std::vector<BoxSeen> seen = WatchBoxes(
            [&] { platform::MessageDialog().MessageDlg("Not a 256 color bitmap.", test.type); });
        ASSERT_EQ(seen, std::vector<BoxSeen>{test.box});
        EXPECT_TRUE(seen[0].arrowCursor);
        // The hourglass that was set before comes back.
        EXPECT_EQ(platform::Screen().Cursor(), platform::TCursor::crHourGlass);
        platform::Screen().SetCursor(platform::TCursor::crDefault);
    }
}

} // namespace
} // namespace kestrane
