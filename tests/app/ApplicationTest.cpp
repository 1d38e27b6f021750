/*
 * Checks how the program reports errors, words its message boxes, starts and ends. Most tests run
 * an action inside WatchBoxes, which returns the boxes that appeared, and compare them with the
 * expected list, so a missing or an extra box fails as well as a wrong one. Errors thrown through
 * Dispatch and messages given to MessageDlg take separate paths and are checked apart. The tests
 * share the global Application object, so whatever one of them changes there has to be put back.
 */
#include "Application.h"

#include "Controls.h"
#include "MessageDialog.h"
#include "app/Main.h"
#include "platform/Exceptions.h"
#include "tests/app/WindowTesting.h"
#include "tests/support/TempDir.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <gtest/gtest.h>
#include <new>
#include <stdexcept>

namespace kestrane {
namespace {

using platform::Application;
using testing::Box;
using testing::BoxSeen;
using testing::WatchBoxes;

// The box of a reported exception has a plain "OK", while the boxes of MessageDlg further down are
// expected with "&OK".
BoxSeen Report(const QString& caption, const QString& text) {
    return Box(caption, text, QStringLiteral("stop"), QStringLiteral("OK"));
}

TEST(ApplicationReport, ShowsTheMessageWithAFullStopUnderTheTitleAndTheLoopGoesOn) {
    struct Case {
        std::function<void()> handler;
        QString text;
    };
    // The full stop is added whatever the message ends with, so one that has its own shows two. A
    // thrown value that is not an exception object, such as 42, gives "Unknown error."
    const Case cases[] = {
        {[] { throw platform::EInvalidGraphic(); }, "Bitmap image is not valid."},
        {[] { throw platform::Exception("Ends with a full stop."); }, "Ends with a full stop.."},
        {[] { throw std::runtime_error("Something else"); }, "Something else."},
        {[] { throw std::bad_alloc(); }, "Out of memory."},
        {[] { throw 42; }, "Unknown error."},
        // A name in the message is shown as the lists show it: one line, read the right way.
        {[] { throw platform::EFOpenError("/art/\xFF\n\xE2\x80\xAEgnp.bmp"); },
         "Cannot open file /art/\\xFF\\x0A\\xE2\\x80\\xAEgnp.bmp."},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text.toStdString());
        // Stays false if the exception gets out of Dispatch, since the line after the call is then
        // skipped.
        bool after = false;
        const auto seen = WatchBoxes([&] {
            platform::Dispatch(test.handler);
            after = true;
        });
        EXPECT_EQ(seen, std::vector<BoxSeen>{Report("Kestrane", test.text)});
        EXPECT_TRUE(after);
    }
}

TEST(ApplicationReport, ShowsANameThatLooksLikeMarkupAsItIs) {
    // Starts as the wrong format, so the check at the end also fails when the label is not found.
    Qt::TextFormat format = Qt::RichText;
    const auto seen = WatchBoxes(
        [] { platform::Dispatch([] { throw platform::EFOpenError("/art/<b>bold</b>.bmp"); }); },
        testing::CloseWith::Click,
        [&](QWidget* box) {
            // The object name that QMessageBox gives to the label of its text.
            if (const auto* text = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
                format = text->textFormat();
        });
    EXPECT_EQ(seen,
              std::vector<BoxSeen>{Report("Kestrane", "Cannot open file /art/<b>bold</b>.bmp.")});
    EXPECT_EQ(format, Qt::PlainText);
}

TEST(ApplicationReport, CutsTheTitleTo63Characters) {
    // 9 characters and 70 more make 79; the cut at 63 leaves "Kestrane " and 54 of the x's.
    const std::string title = "Kestrane " + std::string(70, 'x');
    Application->SetTitle(title);
    const auto seen =
        WatchBoxes([] { platform::Dispatch([] { throw platform::EInvalidGraphic(); }); });
    // Put back before the check, because later tests expect the plain title.
    Application->SetTitle("Kestrane");
    EXPECT_EQ(seen, std::vector<BoxSeen>{Report(QString::fromStdString(title.substr(0, 63)),
                                                "Bitmap image is not valid.")});
}

TEST(MessageBox, WrapsALongTextAtHalfTheScreenWidthInTheWindowFont) {
    const std::string text =
        "Cannot open file /" + std::string(300, 'n') + " " + std::string(300, 'm');
    QSize shown;
    QFont font;
    const auto seen = WatchBoxes(
        [&] { platform::MessageDialog().MessageDlg(text, platform::TMsgDlgType::mtError); },
        testing::CloseWith::Escape,
        [&](QWidget* box) {
            const auto* message = box->findChild<QLabel*>(QStringLiteral("Message"));
            shown = message->size();
            font = message->font();
        });
    EXPECT_EQ(seen,
              std::vector<BoxSeen>{Box("Error", QString::fromStdString(text), "stop", "&OK")});
    // The width must lie between nine tenths of half the screen and the half itself: on a screen
    // 1920 pixels wide, from 864 to 960.
    const int half = QGuiApplication::primaryScreen()->geometry().width() / 2;
    EXPECT_LE(shown.width(), half);
    EXPECT_GE(shown.width(), half * 9 / 10);
    EXPECT_GE(shown.height(), 2 * QFontMetrics(font).height()) << "wrapped onto several lines";
    EXPECT_EQ(font.pixelSize(), 11);
    EXPECT_TRUE(font.bold());
}

// A lone E9 byte is not valid UTF-8 and is shown as \xE9; the tab, the line feed and the three
// bytes of the right-to-left override are escaped byte by byte too.
TEST(MessageBox, ShowsTheNamesInItsTextAsTheListsShowThem) {
    const auto seen = WatchBoxes([] {
        platform::MessageDialog().MessageDlg("caf\xE9\tline\nrtl-\xE2\x80\xAEgnp.bmp",
                                             platform::TMsgDlgType::mtInformation);
    });
    EXPECT_EQ(seen, std::vector<BoxSeen>{Box("Information",
                                             "caf\\xE9\\x09line\\x0Artl-\\xE2\\x80\\xAEgnp.bmp",
                                             "information", "&OK")});
}

// A window whose building fails half-way, with its global reference set from the start of its
// construction as the main window's is.
class BrokenForm;
BrokenForm* Broken = nullptr;

class BrokenForm : public platform::TForm {
public:
    BrokenForm() {
        // Set before the throw, so the test can tell that the failed CreateForm leaves the
        // reference null again.
        Broken = this;
        (void)new platform::TLabel(this);
        // The TForm part is complete by now, so its destructor runs as the exception leaves;
        // BrokenForm's own would not.
        throw platform::Exception("The window cannot be built");
    }
};

TEST(StartUp, AWindowThatCannotBeCreatedGivesTheApplicationErrorBoxAndExitCode1) {
    // Neither of the exit codes, so a Start that never returned a value shows.
    int result = -1;
    const auto seen = WatchBoxes([&] {
        result = Application->Start([&] {
            Application->CreateForm(Broken);
            Application->Run();
        });
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(seen,
              std::vector<BoxSeen>{Report("Application Error", "The window cannot be built.")});
    EXPECT_EQ(Broken, nullptr);
    EXPECT_EQ(Application->MainForm(), nullptr);
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty() ||
                std::none_of(QApplication::topLevelWidgets().begin(),
                             QApplication::topLevelWidgets().end(),
                             [](const QWidget* window) { return window->isVisible(); }));
}

TEST(StartUp, ClosingTheMainWindowEndsTheLoopWithExitCode0) {
    testing::TempDir dir;
    testing::InDirectory inDir(dir.Path());
    bool wasShown = false;
    // Queued before the loop exists, and run by it about 50 ms after it starts. Visibility is
    // noted before the close, which ends the loop.
    QTimer::singleShot(50, [&] {
        wasShown = app::MainForm != nullptr && app::MainForm->isVisible();
        if (app::MainForm != nullptr)
            app::MainForm->close();
    });
    const int result = Application->Start([] {
        Application->CreateForm(app::MainForm);
        Application->Run();
    });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(wasShown);
    EXPECT_EQ(static_cast<QWidget*>(Application->MainForm()), app::MainForm);
}

} // namespace
} // namespace kestrane
