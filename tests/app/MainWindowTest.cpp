/*
 * Drives the main window with simulated clicks, keys, drops and screen-reader queries, and
 * compares what it shows, selects and writes to disk with what is expected. The fixture fills a
 * temporary directory, makes it current and records the cursor changes; a test adds its own files,
 * calls Open, picks an entry with Select and runs the command inside WatchBoxes, which hands back
 * the message boxes seen meanwhile. Expected file bytes come from running the command-line
 * optimizer on a copy, so the window and the tool are held to one result. Select looks for the
 * name as the list shows it, so a new file must be listed first.
 */
#include "Application.h"
#include "ScreenCursor.h"
#include "app/Main.h"
#include "cli/BatchCommand.h"
#include "tests/app/WindowTesting.h"
#include "tests/support/BitmapBuilder.h"
#include "tests/support/TempDir.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QScreen>
#include <QTest>
#include <QToolTip>
#include <QUrl>
#include <QWindow>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace kestrane {
namespace {

using app::TMainForm;
using platform::TCursor;
using testing::BitmapBuilder;
using testing::Box;
using testing::BoxSeen;
using testing::Bytes;
using testing::CloseWith;
using testing::Entries;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WatchBoxes;

// A picture of a few colours spread over a full table, so that both the packing and the shades
// change its bytes.
Bytes Picture(int colours) {
    // The pixels take the indexes from 255 downwards: with 3 colours 255, 254 and 253. Over 9 by 4
    // pixels x + row runs from 0 to 11, so each colour occurs as long as no more than 12 are asked
    // for.
    return BitmapBuilder(9, 4)
        .Pixels([=](std::int64_t x, std::int64_t row) {
            return static_cast<std::uint8_t>(255 - (x + row) % colours);
        })
        .Build();
}

// What kestrane-optimize makes of the same file.
Bytes OptimizedByTheTool(const Bytes& original, bool bevels) {
    // The copy gets a directory of its own, so the file under test is left alone and no extra name
    // turns up in the window's list. The bytes are read out before that directory goes at the
    // return.
    TempDir elsewhere;
    const std::string file = elsewhere.Write("copy.bmp", original);
    const cli::FileOutcome outcome = cli::OptimizeOneFile(file, bevels);
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and so do
    // not compile in a function that returns Bytes.
    EXPECT_TRUE(outcome.completed) << outcome.message;
    return ReadFileBytes(file);
}

// A successful command must show this one box and no other, so the tests compare the whole vector
// of boxes with a vector that holds only this.
const BoxSeen Completed =
    Box(QStringLiteral("Information"), QStringLiteral("Optimaztion complete."),
        QStringLiteral("information"), QStringLiteral("&OK"));

// The box for a bitmap that the optimizer refuses, such as one with too many colours. It differs
// from Report in its title and in the mnemonic mark of its button.
BoxSeen ErrorBox(const char* text) {
    return Box(QStringLiteral("Error"), QString::fromLatin1(text), QStringLiteral("stop"),
               QStringLiteral("&OK"));
}

// The box for a failure outside the optimizer's own rules: a file that cannot be opened, read,
// written or selected. Its title is the application's name and its button has no mnemonic mark,
// which tells it from ErrorBox although both carry the stop icon.
BoxSeen Report(const QString& text) {
    return Box(QStringLiteral("Kestrane"), text, QStringLiteral("stop"), QStringLiteral("OK"));
}

// The main window on a temporary directory that holds bitmaps in both letter cases, other files,
// hidden files and subdirectories; the window starts there as on the process's current directory.
class MainWindowTest : public ::testing::Test {
protected:
    // Only sunset.bmp, LOGO.BMP, b.Bmp and link.bmp may appear in the file list. The rest are
    // there to be left out: another type, a name with .bmp in the middle, a hidden file, a
    // directory and a pipe that are both named like bitmaps.
    MainWindowTest() {
        dir.Write("sunset.bmp", Picture(3));
        dir.Write("LOGO.BMP", Picture(5));
        dir.Write("b.Bmp", Picture(7));
        dir.Write("notes.txt", {'n', 'o', 't', 'e'});
        dir.Write("sunset.bmp.txt", Picture(3));
        dir.Write(".hidden.bmp", Picture(3));
        std::filesystem::create_directory(dir.Path() / "sub");
        dir.Write("sub/deep.bmp", Picture(4));
        std::filesystem::create_directory(dir.Path() / "Alpha");
        std::filesystem::create_directory(dir.Path() / "folder.bmp");
        std::filesystem::create_directory(dir.Path() / ".cache");
        std::filesystem::create_symlink(dir.File("sunset.bmp"), dir.Path() / "link.bmp");
        // Its name fits the mask but it is no regular file: opening a pipe to read blocks until a
        // writer comes, so a window that listed it could hang on it.
        mkfifo(dir.File("pipe.bmp").c_str(), 0600);
        // Each change is recorded together with what Qt shows at that moment. A plain "hourglass"
        // or "arrow" means that the two agree; a question mark means that they do not, as when the
        // arrow is announced while the wait cursor is still up. Comparing cursors with plain names
        // therefore checks both the order and the real cursor.
        platform::Screen().OnChange = [this](TCursor cursor) {
            // overrideCursor() is null when no override is set, so the pointer is tested before
            // its shape is read.
            const bool busy = QApplication::overrideCursor() != nullptr &&
                              QApplication::overrideCursor()->shape() == Qt::WaitCursor;
            cursors.push_back(cursor == TCursor::crHourGlass ? (busy ? "hourglass" : "hourglass?")
                                                             : (busy ? "arrow?" : "arrow"));
        };
    }
    // The handler holds this fixture's address, and the screen object lives on after the fixture.
    // It has to be taken off before the members go, the form among them, or a later cursor change
    // would write into a destroyed vector.
    ~MainWindowTest() override { platform::Screen().OnChange = nullptr; }

    // The window is built here and not in the constructor, so that a test can first add files that
    // the list finds on its first reading.
    void Open() {
        form = std::make_unique<TMainForm>();
        testing::ShowActive(form.get());
    }

    // Compares with the text the list shows, escapes included, and gives -1 when no entry has it.
    int Row(const QString& name) const {
        const QStringList entries = Entries(form->FileListBox);
        return static_cast<int>(entries.indexOf(name));
    }

    // Goes through a mouse click as a user would, not through SelectFile. The ASSERT leaves only
    // this helper when the name is not listed; the calling test goes on, with the failure
    // recorded.
    void Select(const QString& name) {
        const int row = Row(name);
        ASSERT_GE(row, 0) << name.toStdString();
        testing::ClickEntry(form->FileListBox, row);
    }

    // The order of these members matters: inDir needs dir to exist already, and they are destroyed
    // in reverse, so the form goes first, then inDir, and the temporary directory last.
    TempDir dir;
    testing::InDirectory inDir{dir.Path()};
    std::vector<std::string> cursors;
    std::unique_ptr<TMainForm> form;
};

TEST_F(MainWindowTest, IsBuiltAsDesigned) {
    Open();
    EXPECT_EQ(app::MainForm, form.get());
    EXPECT_EQ(form->objectName(), "MainForm");
    EXPECT_EQ(form->windowTitle(), "Kestrane");
    // Qt's size() leaves out the window frame, so what is checked is the inner area, 410 by 212.
    EXPECT_EQ(form->size(), QSize(418 - 8, 239 - 27)); // the outer size less frame and caption
    EXPECT_EQ(form->font().pixelSize(), 11);
    EXPECT_TRUE(form->font().bold());

    struct Placed {
        QWidget* control;
        const char* name;
        QRect bounds;
    };
    // The bounds are relative to the form's inner area and are written as x, y, width and height.
    // They are compared exactly, so moving a control means changing its row here.
    const Placed placed[] = {
        {form->FileListBox, "FileListBox", {8, 28, 145, 121}},
        {form->DirectoryListBox, "DirectoryListBox", {156, 28, 145, 121}},
        {form->DriveComboBox, "DriveComboBox", {156, 154, 145, 19}},
        {form->FilterComboBox, "FilterComboBox", {8, 152, 145, 21}},
        {form->OptimizeButton, "OptimizeButton", {312, 26, 89, 29}},
    };
    for (const Placed& control : placed) {
        EXPECT_EQ(control.control->objectName(), control.name);
        EXPECT_EQ(control.control->geometry(), control.bounds) << control.name;
    }
    // The two texts keep their places and grow only if the font needs it.
    EXPECT_EQ(form->Label1->pos(), QPoint(8, 8));
    EXPECT_EQ(form->BevelsCheck->geometry().topLeft(), QPoint(8, 184));
    EXPECT_EQ(form->BevelsCheck->height(), 17);
    EXPECT_GE(form->BevelsCheck->width(), 161);

    EXPECT_EQ(form->Label1->text(), "Choose bitmap to optimize:");
    EXPECT_EQ(form->BevelsCheck->text(), "Optimize for panel bevels");
    EXPECT_EQ(form->OptimizeButton->text(), "Optimize");
    EXPECT_EQ(form->FileListBox->Mask(), "*.bmp");
    EXPECT_EQ(form->FilterComboBox->Filter(), "Bitmap files (*.bmp)|*.bmp");
    EXPECT_EQ(form->FilterComboBox->count(), 1);
    EXPECT_EQ(form->FilterComboBox->currentText(), "Bitmap files (*.bmp)");
    // These links tie the controls together: the drive list names the directory list that it
    // moves, and the directory list and the filter both name the file list. With one of them
    // unset, the controls could show different places.
    EXPECT_EQ(form->DirectoryListBox->FileList(), form->FileListBox);
    EXPECT_EQ(form->DriveComboBox->DirList(), form->DirectoryListBox);
    EXPECT_EQ(form->FilterComboBox->FileList(), form->FileListBox);
    EXPECT_EQ(form->BevelsCheck->State(), platform::TCheckBoxState::cbUnchecked);
    EXPECT_EQ(form->OptimizeButton->ModalResult(), 0);
    EXPECT_FALSE(form->OptimizeButton->isDefault());

    // Asked of the application and of the form separately, since a window can have an icon of its
    // own.
    EXPECT_TRUE(QApplication::windowIcon().availableSizes().contains(QSize(32, 32)));
    EXPECT_TRUE(form->windowIcon().availableSizes().contains(QSize(32, 32)));
}

TEST_F(MainWindowTest, EveryControlTellsAScreenReaderWhatItIs) {
    Open();
    struct Told {
        QWidget* control;
        QAccessible::Role role;
        QString name;
        QString description;
    };
    // The names and descriptions are what a blind user hears in place of the layout, so they are
    // compared word for word. The lists and drop-down boxes have no caption of their own to be
    // read from.
    const Told controls[] = {
        {form->FileListBox, QAccessible::List, "Files", "Choose bitmap to optimize"},
        {form->DirectoryListBox, QAccessible::List, "Directories",
         "The current directory and its subdirectories; double-click one or press Enter to open "
         "it"},
        {form->DriveComboBox, QAccessible::ComboBox, "Drive",
         "The drive whose directories are listed"},
        {form->FilterComboBox, QAccessible::ComboBox, "File type", "Which files the list shows"},
        {form->BevelsCheck, QAccessible::CheckBox, "Optimize for panel bevels",
         "Also puts a dark and a light shade of every used colour into the colour table"},
        {form->OptimizeButton, QAccessible::Button, "Optimize",
         "Optimizes the selected bitmap in place"},
    };
    for (const Told& told : controls) {
        SCOPED_TRACE(told.control->objectName().toStdString());
        QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(told.control);
        // Qt gives null for a widget it has no interface for; the checks below would then crash
        // instead of failing.
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->role(), told.role);
        EXPECT_EQ(reader->text(QAccessible::Name), told.name);
        EXPECT_EQ(reader->text(QAccessible::Description), told.description);
    }
    // Each entry is read out by its shown name.
    QAccessibleInterface* files = QAccessible::queryAccessibleInterface(form->FileListBox);
    // child(0) needs at least one entry. The list sorts without regard to letter case, so b.Bmp
    // comes first, before LOGO.BMP.
    ASSERT_GT(files->childCount(), 0);
    EXPECT_EQ(files->child(0)->text(QAccessible::Name), "b.Bmp");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(form.get())->text(QAccessible::Name),
              "Kestrane");
}

TEST_F(MainWindowTest, AScreenReaderReadsAndOpensTheDropDownListsAndKnowsTheWindowForAFrame) {
    Open();
    EXPECT_EQ(QAccessible::queryAccessibleInterface(form.get())->role(), QAccessible::Window);
    // The casts give both boxes one type, which the braced list needs, and leave only what a
    // QComboBox has in common.
    for (QComboBox* combo : {static_cast<QComboBox*>(form->DriveComboBox),
                             static_cast<QComboBox*>(form->FilterComboBox)}) {
        SCOPED_TRACE(combo->objectName().toStdString());
        QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(combo);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->text(QAccessible::Value), combo->currentText());
        EXPECT_TRUE(reader->state().expandable);
        EXPECT_FALSE(reader->state().expanded);
        // Its list, with one entry for each choice, the current one selected.
        ASSERT_EQ(reader->childCount(), 1);
        QAccessibleInterface* list = reader->child(0);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->role(), QAccessible::List);
        EXPECT_EQ(reader->indexOfChild(list), 0);
        ASSERT_EQ(list->childCount(), combo->count());
        // The list's children stand in the order of the box's items, so currentIndex() picks the
        // matching child.
        EXPECT_EQ(list->child(combo->currentIndex())->text(QAccessible::Name),
                  combo->currentText());
        // It opens and closes by the reader's action, as by the user's click.
        QAccessibleActionInterface* actions = reader->actionInterface();
        ASSERT_NE(actions, nullptr);
        // The action is looked up before it is run, since doAction does nothing for a name it does
        // not know and the check after it would then fail without saying why.
        ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::showMenuAction()));
        actions->doAction(QAccessibleActionInterface::showMenuAction());
        EXPECT_TRUE(combo->view()->isVisible());
        EXPECT_TRUE(reader->state().expanded);
        // The popup is closed again before the next round, because an open one takes the mouse and
        // keyboard input of the whole application.
        combo->hidePopup();
    }
}

TEST_F(MainWindowTest, CutsOffNoTextAndOverlapsNoControls) {
    Open();
    const QList<QWidget*> controls = {
        form->FileListBox, form->DirectoryListBox, form->DriveComboBox, form->FilterComboBox,
        form->Label1,      form->BevelsCheck,      form->OptimizeButton};
    for (QWidget* control : controls) {
        EXPECT_TRUE(form->rect().contains(control->geometry()))
            << control->objectName().toStdString();
        for (QWidget* other : controls)
            if (other != control) {
                // QRect counts whole pixels, so neighbours that merely touch do not intersect. The
                // file list starts at 8 and is 145 wide, which makes 152 its last column; the
                // directory list starts at 156, so three columns stay free between them.
                EXPECT_FALSE(control->geometry().intersects(other->geometry()))
                    << control->objectName().toStdString() << " and "
                    << other->objectName().toStdString();
            }
    }
    // sizeHint() is the room that the text needs in the font in use. A width below it would cut
    // the text off, which the fixed positions checked elsewhere would not show.
    for (QWidget* text :
         {static_cast<QWidget*>(form->Label1), static_cast<QWidget*>(form->BevelsCheck),
          static_cast<QWidget*>(form->OptimizeButton)})
        EXPECT_LE(text->sizeHint().width(), text->width()) << text->objectName().toStdString();
}

TEST_F(MainWindowTest, OpensCentredWithTheFocusOnTheFileListAndTabsInOrder) {
    Open();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QPoint offset = form->frameGeometry().center() - screen.center();
    // The distance is the sum of the horizontal and vertical offsets, so 2 leaves one pixel each
    // way for the rounding of odd and even sizes.
    EXPECT_LE(offset.manhattanLength(), 2) << offset.x() << ", " << offset.y();
    EXPECT_EQ(QApplication::focusWidget(), form->FileListBox);
    // Nothing is outlined yet, so the first Down selects the first file.
    EXPECT_EQ(form->FileListBox->currentRow(), -1);
    QTest::keyClick(form->FileListBox, Qt::Key_Down);
    EXPECT_EQ(form->FileListBox->FileName(), dir.File("b.Bmp"));

    // The six controls that take the focus, in the order of the Tab key; Label1 is not among them
    // because it takes none.
    const QList<QWidget*> order = {form->FileListBox,   form->DirectoryListBox,
                                   form->DriveComboBox, form->FilterComboBox,
                                   form->BevelsCheck,   form->OptimizeButton};
    for (qsizetype step = 1; step <= order.size(); ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // The remainder closes the circle: after Tab 1 the focus is on order[1], and Tab 6 gives 6
        // % 6 = 0, the file list again. Each key goes to the widget that has the focus, so a wrong
        // step also upsets those after it.
        EXPECT_EQ(QApplication::focusWidget(), order[step % order.size()]) << "Tab " << step;
    }
    for (qsizetype step = 1; step <= order.size(); ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        // Backwards the first step gives order[5], the button, and the sixth gives order[0]. The
        // loop before it has to end on the file list for this to start right.
        EXPECT_EQ(QApplication::focusWidget(), order[(order.size() - step) % order.size()])
            << "Shift+Tab " << step;
    }
}

TEST_F(MainWindowTest, StartsOnTheCurrentDirectoryWithItsBitmapsSortedByName) {
    Open();
    // Sorted without regard to letter case: by character codes LOGO.BMP would come before b.Bmp. A
    // link to a file counts as a file and is listed under its own name.
    EXPECT_EQ(Entries(form->FileListBox),
              QStringList({"b.Bmp", "link.bmp", "LOGO.BMP", "sunset.bmp"}));
    const std::string here = dir.Path().string();
    EXPECT_EQ(form->FileListBox->Directory(), here);
    EXPECT_EQ(form->DirectoryListBox->Directory(), here);

    // The directory list shows the path from the root down, then the subdirectories. For /tmp/x
    // the levels are "/", "tmp" and "x", so the current row is 3 - 1 = 2 and the subdirectories
    // start at row 3. The hidden .cache is not among them.
    QStringList levels = {"/"};
    for (const QString& part : QString::fromStdString(here).split('/', Qt::SkipEmptyParts))
        levels.push_back(part);
    const QStringList entries = Entries(form->DirectoryListBox);
    EXPECT_EQ(entries, levels + QStringList({"Alpha", "folder.bmp", "sub"}));
    EXPECT_EQ(form->DirectoryListBox->currentRow(), levels.size() - 1);
    EXPECT_TRUE(form->DirectoryListBox->currentItem()->isSelected());
    // The drive is worked out from the directory by the box's own DriveOf, as the drives differ
    // from one machine to the next.
    EXPECT_EQ(form->DriveComboBox->currentIndex(), form->DriveComboBox->DriveOf(here));
}

TEST_F(MainWindowTest, FileNameIsTheDirectoryOneSeparatorAndTheSelectedName) {
    Open();
    EXPECT_EQ(form->FileListBox->FileName(), "") << "nothing selected yet";
    Select("LOGO.BMP");
    EXPECT_EQ(form->FileListBox->FileName(), dir.File("LOGO.BMP"));

    // The subdirectory's row depends on how deep the temporary directory lies, so it is looked up
    // by name.
    testing::DoubleClickEntry(form->DirectoryListBox,
                              static_cast<int>(Entries(form->DirectoryListBox).indexOf("sub")));
    EXPECT_EQ(form->FileListBox->FileName(), "") << "a new directory selects nothing";
    Select("deep.bmp");
    EXPECT_EQ(form->FileListBox->FileName(), dir.File("sub/deep.bmp"));

    // At the root the directory already ends with the separator.
    const std::string atRoot = "/kestrane-window-test-" + std::to_string(getpid()) + ".bmp";
    // The x in the mode makes fopen fail if the file exists, so a file that belongs to somebody
    // else is not emptied here. It fails as well without the right to write to the root, as for an
    // ordinary user, and the test is skipped.
    std::FILE* file = std::fopen(atRoot.c_str(), "wx");
    if (file == nullptr)
        GTEST_SKIP() << "cannot put a file into the root directory to list it there";
    std::fclose(file);
    // A destructor does the removal so that the file also goes when a later step leaves the test
    // early. It is created only once the file is known to be this test's own.
    struct Remove {
        std::string path;
        ~Remove() { std::filesystem::remove(path); }
    } remove{atRoot};
    form->DirectoryListBox->SetDirectory("/");
    // The list shows bare names, so the leading slash is dropped. The full name must then come
    // back with one slash and not two, though the directory "/" ends with one itself.
    Select(QString::fromStdString(atRoot.substr(1)));
    EXPECT_EQ(form->FileListBox->FileName(), atRoot);
}

TEST_F(MainWindowTest, ANameThatIsNotUtf8IsListedAndOptimizedUnderItsOwnBytes) {
    // Latin-1 bytes, as an old archive or a foreign disk leaves them, and a stray continuation
    // byte; neither is text in the UTF-8 of the file system's names.
    const std::string latin1 = "caf\xE9.bmp";
    const std::string stray = "\x80logo.bmp";
    const Bytes original = Picture(6);
    dir.Write(latin1, original);
    dir.Write(stray, original);
    dir.Write("caf\xC3\xA9.bmp", Picture(3)); // the same name in UTF-8: another file
    Open();
    // The single byte E9 is no valid UTF-8 and shows as the four characters \xE9, while C3 A9
    // decodes to one letter. The two files thus look different in the list, and each can be
    // picked.
    EXPECT_EQ(Entries(form->FileListBox),
              QStringList({"\\x80logo.bmp", "b.Bmp", "caf\\xE9.bmp", "caf\u00e9.bmp", "link.bmp",
                           "LOGO.BMP", "sunset.bmp"}));
    struct Listed {
        std::string name;
        QString shown;
    };
    // The entry is found by its shown text, but FileName must give back the bytes on disk. A file
    // name made from the shown text would lead to no file at all.
    for (const Listed& file : {Listed{latin1, "caf\\xE9.bmp"}, Listed{stray, "\\x80logo.bmp"}}) {
        SCOPED_TRACE(file.shown.toStdString());
        Select(file.shown);
        EXPECT_EQ(form->FileListBox->FileName(), dir.File(file.name));
        EXPECT_EQ(WatchBoxes([&] { QTest::mouseClick(form->OptimizeButton, Qt::LeftButton); }),
                  std::vector<BoxSeen>{Completed});
        EXPECT_EQ(ReadFileBytes(dir.File(file.name)), OptimizedByTheTool(original, false));
    }
    EXPECT_EQ(ReadFileBytes(dir.File("caf\xC3\xA9.bmp")), Picture(3)) << "the other file";
}

// The tooltip that a pause of the pointer over an entry shows; empty when none shows.
QString TooltipOver(QListWidget* list, int row) {
    // A tooltip left from an earlier call must not be taken for this entry's.
    QToolTip::hideText();
    const QPoint where = list->visualItemRect(list->item(row)).center();
    // The event is sent straight to the viewport, where an item view handles it, so the test need
    // not move the pointer and wait. The position is given twice, within the viewport and on the
    // screen.
    QHelpEvent help(QEvent::ToolTip, where, list->viewport()->mapToGlobal(where));
    QApplication::sendEvent(list->viewport(), &help);
    const QString shown = QToolTip::isVisible() ? QToolTip::text() : QString();
    QToolTip::hideText();
    return shown;
}

TEST_F(MainWindowTest, ANameTooLongForTheListShowsWholeInATooltip) {
    const std::string longName = "the sunset over the harbour, second try, brighter.bmp";
    dir.Write(longName, Picture(3));
    Open();
    EXPECT_EQ(TooltipOver(form->FileListBox, Row("b.Bmp")), "")
        << "a name that fits has no tooltip";
    // The list is only 145 pixels wide, far too narrow for this name in the window's bold font, so
    // the entry is cut and the tooltip has to give the rest.
    EXPECT_EQ(TooltipOver(form->FileListBox, Row(QString::fromStdString(longName))),
              QString::fromStdString(longName));
}

TEST_F(MainWindowTest, ANameLooksTheSameInTheListItsTooltipAndTheErrorBox) {
    // Not UTF-8, a line break, and an override that would make it read as "...pmb.png".
    const std::string name = "the harbour at dusk, \xFF\n, rtl-\xE2\x80\xAEgnp.bmp";
    // The byte FF and the line break 0A are written out as escapes. The override, U+202E, is valid
    // UTF-8 in three bytes, yet it is written out too, because showing it would turn round the
    // order of the letters that follow.
    const QString shown = "the harbour at dusk, \\xFF\\x0A, rtl-\\xE2\\x80\\xAEgnp.bmp";
    dir.Write(name, Picture(3));
    Open();
    // The failure message lists all entries, since a wrong escape is hard to guess from a missing
    // row alone.
    ASSERT_GE(Row(shown), 0) << Entries(form->FileListBox).join(", ").toStdString();
    EXPECT_EQ(TooltipOver(form->FileListBox, Row(shown)), shown);
    Select(shown);
    // The file is removed after it was selected and just before the click, so the command meets a
    // name that the list still holds and the error box has to show it.
    const std::vector<BoxSeen> seen = WatchBoxes([&] {
        std::filesystem::remove(dir.File(name));
        QTest::mouseClick(form->OptimizeButton, Qt::LeftButton);
    });
    const QString path = QString::fromStdString(dir.Path().string()) + "/" + shown;
    EXPECT_EQ(seen, std::vector<BoxSeen>{Report("Cannot open file " + path + ".")});
}

TEST_F(MainWindowTest, AFolderStaysReadableAtAnyDepth) {
    std::filesystem::path deep = dir.Path();
    for (int level = 1; level <= 17; ++level)
        deep /= "level " + std::to_string(level);
    std::filesystem::create_directories(deep / "buttons");
    std::filesystem::create_directories(deep / "icons");
    Open();
    platform::TDirectoryListBox* list = form->DirectoryListBox;
    list->SetDirectory(deep.string());
    const int current = list->currentRow();
    // Everything from the current row on: the folder itself and its two subfolders. Asserted,
    // because the rows current + 1 and current + 2 are used below.
    ASSERT_EQ(Entries(list).mid(current), QStringList({"level 17", "buttons", "icons"}));
    const int room = list->viewport()->width();
    for (int row : {current, current + 1, current + 2}) {
        SCOPED_TRACE(Entries(list)[row].toStdString());
        // The name keeps at least three quarters of the list's width, less one level's step.
        EXPECT_LE(list->EntryIndent(row), room / 4 + 10);
    }
    // The other side of the bound: the steps may shrink with the depth but not to nothing. The
    // loop ends with the first subfolder, since the second one is on the same level and has the
    // same indent.
    for (int row = 1; row <= current + 1; ++row)
        EXPECT_GT(list->EntryIndent(row), list->EntryIndent(row - 1)) << "each level further in";
    // Cutting in the middle keeps the start of a name and its end, where numbers and extensions
    // stand.
    EXPECT_EQ(list->textElideMode(), Qt::ElideMiddle);
    EXPECT_EQ(form->FileListBox->textElideMode(), Qt::ElideMiddle);
    // Every entry tells its full path.
    EXPECT_EQ(TooltipOver(list, current), QString::fromStdString(deep.string()));
    EXPECT_EQ(TooltipOver(list, current + 1), QString::fromStdString((deep / "buttons").string()));
    EXPECT_EQ(TooltipOver(list, 0), "/");
}

TEST_F(MainWindowTest, F5ReadsBothListsAgainWhereverTheFocusIs) {
    Open();
    for (QWidget* focus : std::initializer_list<QWidget*>{
             form->FileListBox, form->DirectoryListBox, form->BevelsCheck, form->OptimizeButton}) {
        SCOPED_TRACE(focus->objectName().toStdString());
        // Each round has a name of its own, taken from the focused control, so a file found by an
        // earlier round's refresh cannot make this one pass.
        const std::string name = "new " + focus->objectName().toStdString();
        dir.Write(name + ".bmp", Picture(3));
        std::filesystem::create_directory(dir.Path() / name);
        focus->setFocus();
        // At once, without waiting for the file system's word.
        QTest::keyClick(focus, Qt::Key_F5);
        // The file must be in one list and the directory in the other, so a key that refreshed
        // only one of them would fail.
        EXPECT_TRUE(Entries(form->FileListBox).contains(QString::fromStdString(name + ".bmp")));
        EXPECT_TRUE(Entries(form->DirectoryListBox).contains(QString::fromStdString(name)));
    }
}

// Where the window is after a file or folder was handed to it from outside.
struct Place {
    std::string directory;
    std::string selected; // the file list's FileName
    // Lets EXPECT_EQ compare the directory and the selection in one step, so a failure shows both.
    bool operator==(const Place&) const = default;
};
// GoogleTest finds this function by its name in the namespace of Place and uses it in failure
// messages; otherwise it would print the bytes of the object.
void PrintTo(const Place& place, std::ostream* out) {
    *out << "{" << place.directory << ", selected \"" << place.selected << "\"}";
}

// Before it gives a single directory back, it checks that the file list, the directory list and
// the drive box agree on it. EXPECT_EQ is used because the function returns a value.
Place PlaceOf(const TMainForm& window) {
    EXPECT_EQ(window.FileListBox->Directory(), window.DirectoryListBox->Directory());
    EXPECT_EQ(window.DriveComboBox->currentIndex(),
              window.DriveComboBox->DriveOf(window.DirectoryListBox->Directory()));
    return {window.DirectoryListBox->Directory(), window.FileListBox->FileName()};
}

TEST_F(MainWindowTest, StartsWhereItsArgumentLeadsAndOptimizesNothingYet) {
    const std::string odd = "caf\xE9.bmp";
    dir.Write(odd, Picture(3));
    const std::string here = dir.Path().string();
    const std::string sub = dir.File("sub");
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        Place place;
        std::vector<BoxSeen> boxes;
    };
    // Each row holds the arguments, where the window must end up and the boxes on the way. A file
    // that the list does not show still leads to its folder with nothing selected, but a missing
    // one leaves the window where it was: sub/missing.bmp does not even open sub. A report names
    // the file as the argument gave it, so notes.txt stays without a path.
    const Case cases[] = {
        {"no argument", {}, {here, ""}, {}},
        {"a file", {dir.File("sub/deep.bmp")}, {sub, dir.File("sub/deep.bmp")}, {}},
        {"a file by a relative name", {"sub/deep.bmp"}, {sub, dir.File("sub/deep.bmp")}, {}},
        {"a file here by its bare name", {"LOGO.BMP"}, {here, dir.File("LOGO.BMP")}, {}},
        {"a name that is not UTF-8", {dir.File(odd)}, {here, dir.File(odd)}, {}},
        {"a link to a file, as itself", {"link.bmp"}, {here, dir.File("link.bmp")}, {}},
        {"a directory", {sub}, {sub, ""}, {}},
        {"a directory with a trailing slash", {"sub/"}, {sub, ""}, {}},
        {"a file the list does not show",
         {"notes.txt"},
         {here, ""},
         {Report("Cannot select file notes.txt: the file list does not show it.")}},
        {"a hidden file",
         {dir.File(".hidden.bmp")},
         {here, ""},
         {Report(QString::fromStdString("Cannot select file " + dir.File(".hidden.bmp") +
                                        ": the file list does not show it."))}},
        {"several files: the first",
         {"sub/deep.bmp", "LOGO.BMP", "b.Bmp"},
         {sub, dir.File("sub/deep.bmp")},
         {}},
        {"a file that is not there",
         {dir.File("sub/missing.bmp")},
         {here, ""},
         {Report(QString::fromStdString("Cannot open file " + dir.File("sub/missing.bmp") + "."))}},
    };
    // One file from each folder that the cases lead to, and one with an odd name, are read before
    // and after, so that an opening that also ran the command would show.
    std::vector<Bytes> before;
    for (const char* name : {"LOGO.BMP", "sub/deep.bmp", "caf\xE9.bmp"})
        before.push_back(ReadFileBytes(dir.File(name)));
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // Every case gets a new window, so the place and selection of the case before cannot help
        // it.
        form = std::make_unique<TMainForm>();
        // The arguments are opened before the window is shown, as at a program start, so the
        // reports here appear with no visible window behind them.
        EXPECT_EQ(WatchBoxes([&] { form->OpenArguments(test.arguments); }), test.boxes);
        testing::ShowActive(form.get());
        EXPECT_EQ(PlaceOf(*form), test.place);
        EXPECT_EQ(QApplication::focusWidget(), form->FileListBox);
    }
    std::vector<Bytes> after;
    for (const char* name : {"LOGO.BMP", "sub/deep.bmp", "caf\xE9.bmp"})
        after.push_back(ReadFileBytes(dir.File(name)));
    EXPECT_EQ(after, before) << "nothing was optimized";
}

// A drop as a file manager makes it: a list of URIs, the bytes of each path percent-encoded.
// Returns once what the drop leads to has been done.
void Drop(QWidget* window, const QByteArray& uris, bool expectAccepted, bool* dropOver = nullptr) {
    QMimeData data;
    data.setData(QStringLiteral("text/uri-list"), uris);
    const QPoint where = window->rect().center();
    // Qt asks with a drag-enter event before it delivers a drop, and a window that does not accept
    // the first gets no drop. The same order is kept here. Both events only point to data, which
    // therefore has to outlive them.
    QDragEnterEvent enter(where, Qt::CopyAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(window, &enter);
    EXPECT_EQ(enter.isAccepted(), expectAccepted) << uris.toStdString();
    if (!enter.isAccepted())
        return;
    QDropEvent drop(where, Qt::CopyAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(window, &drop);
    EXPECT_TRUE(drop.isAccepted());
    // Set after the window's handler has returned and before waiting events are run. A box opened
    // from within the handler would thus find it still false, while the file manager would be
    // waiting for an answer.
    if (dropOver != nullptr)
        *dropOver = true;
    // The window puts off the opening until after the drop, so the result is there only once the
    // waiting events have run.
    QCoreApplication::processEvents();
}

TEST_F(MainWindowTest, AFileOrFolderDroppedOnTheWindowIsSelectedTheSameWay) {
    const std::string odd = "caf\xE9.bmp";
    dir.Write(odd, Picture(3));
    Open();
    const QByteArray root =
        QByteArray("file://") +
        QUrl::toPercentEncoding(QString::fromStdString(dir.Path().string()), "/");
    const std::string here = dir.Path().string();
    struct Case {
        const char* what;
        QByteArray uris;
        bool accepted;
        Place place;
        std::vector<BoxSeen> boxes = {};
    };
    // The cases run in turn on one window, and some rest on the one before: the refused drops and
    // the missing file must leave the selection of LOGO.BMP that the two-file drop made. In caf%E9
    // the escape stands for a single byte that is not UTF-8; it must reach the file name
    // unchanged.
    const Case cases[] = {
        {"a file", root + "/sub/deep.bmp\r\n", true, {dir.File("sub"), dir.File("sub/deep.bmp")}},
        {"a folder", root + "\r\n", true, {here, ""}},
        {"a name that is not UTF-8", root + "/caf%E9.bmp\r\n", true, {here, dir.File(odd)}},
        {"a folder from localhost",
         "file://localhost" + root.mid(7) + "/sub\r\n",
         true,
         {dir.File("sub"), ""}},
        {"two files and a comment: the first file",
         "# from a file manager\r\n" + root + "/LOGO.BMP\r\n" + root + "/b.Bmp\r\n",
         true,
         {here, dir.File("LOGO.BMP")}},
        {"a web address is not taken",
         "https://example.org/logo.bmp\r\n",
         false,
         {here, dir.File("LOGO.BMP")}},
        {"a file on another machine is not taken",
         "file://elsewhere" + root.mid(7) + "/b.Bmp\n",
         false,
         {here, dir.File("LOGO.BMP")}},
        {"a file gone before the drop is reported once the drop is over",
         root + "/gone.bmp\r\n",
         true,
         {here, dir.File("LOGO.BMP")},
         {Report(QString::fromStdString("Cannot open file " + dir.File("gone.bmp") + "."))}},
        {"a file of another type",
         root + "/notes.txt\r\n",
         true,
         {here, ""},
         {Report(QString::fromStdString("Cannot select file " + dir.File("notes.txt") +
                                        ": the file list does not show it."))}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        bool dropOver = false;
        // The last argument is called while a box is open and checks that the drop was over by
        // then.
        const std::vector<BoxSeen> seen =
            WatchBoxes([&] { Drop(form.get(), test.uris, test.accepted, &dropOver); },
                       CloseWith::Click, [&](QWidget*) { EXPECT_TRUE(dropOver); });
        EXPECT_EQ(seen, test.boxes);
        EXPECT_EQ(PlaceOf(*form), test.place);
    }
}

TEST_F(MainWindowTest, ADropIsTakenAsACopyOrALinkNeverAsAMove) {
    Open();
    QMimeData data;
    data.setData(QStringLiteral("text/uri-list"),
                 QUrl::fromLocalFile(QString::fromStdString(dir.File("LOGO.BMP"))).toEncoded() +
                     "\r\n");
    struct Case {
        const char* what;
        Qt::DropActions offered;
        Qt::DropAction proposed;
        bool accepted;
        Qt::DropAction taken;
    };
    // A source that is told its drop was a move may delete the original, so the window answers
    // with something else: a copy if one is offered, else a link. With nothing but a move on offer
    // it refuses, and the answer is IgnoreAction.
    const Case cases[] = {
        {"a copy", Qt::CopyAction, Qt::CopyAction, true, Qt::CopyAction},
        {"a link", Qt::LinkAction, Qt::LinkAction, true, Qt::LinkAction},
        {"a move proposed, a copy offered", Qt::MoveAction | Qt::CopyAction, Qt::MoveAction, true,
         Qt::CopyAction},
        {"a move proposed, a link offered", Qt::MoveAction | Qt::LinkAction, Qt::MoveAction, true,
         Qt::LinkAction},
        {"a move proposed, both offered", Qt::MoveAction | Qt::CopyAction | Qt::LinkAction,
         Qt::MoveAction, true, Qt::CopyAction},
        {"only a move offered", Qt::MoveAction, Qt::MoveAction, false, Qt::IgnoreAction},
    };
    const QPoint where = form->rect().center();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        QDragEnterEvent enter(where, test.offered, &data, Qt::LeftButton, {});
        enter.setDropAction(test.proposed);
        QApplication::sendEvent(form.get(), &enter);
        EXPECT_EQ(enter.isAccepted(), test.accepted);
        if (!test.accepted)
            continue;
        EXPECT_EQ(enter.dropAction(), test.taken);
        // The drag-move and the drop are events of their own, each with its own answer. All three
        // must choose the same action, or the source would be told one thing during the drag and
        // another at its end.
        QDragMoveEvent move(where, test.offered, &data, Qt::LeftButton, {});
        move.setDropAction(test.proposed);
        QApplication::sendEvent(form.get(), &move);
        EXPECT_TRUE(move.isAccepted());
        EXPECT_EQ(move.dropAction(), test.taken);
        QDropEvent drop(where, test.offered, &data, Qt::LeftButton, {});
        drop.setDropAction(test.proposed);
        QApplication::sendEvent(form.get(), &drop);
        EXPECT_TRUE(drop.isAccepted());
        EXPECT_EQ(drop.dropAction(), test.taken);
        // The file is selected from an event put off by the drop, so the events have to run before
        // the selection is read.
        QCoreApplication::processEvents();
        EXPECT_EQ(form->FileListBox->FileName(), dir.File("LOGO.BMP"));
        form->FileListBox->SelectFile("");
    }
}

TEST_F(MainWindowTest, ClicksAndKeysWhileTheCommandRunsAreNotTakenThenOrAfter) {
    Open();
    Select("sunset.bmp");
    // Input is tried only at the first hourglass. Without this guard a second command, should one
    // start, would call the handler again and try once more.
    bool tried = false;
    // Once the hourglass shows, the command is under way and no box is open.
    platform::Screen().OnChange = [&](TCursor cursor) {
        cursors.push_back(cursor == TCursor::crHourGlass ? "hourglass" : "arrow");
        if (tried || cursor != TCursor::crHourGlass)
            return;
        tried = true;
        // A click and a Space on the button would each start a second command, and the Down is
        // meant to move the selection, if the window took them.
        QTest::mouseClick(form->OptimizeButton, Qt::LeftButton);
        form->OptimizeButton->setFocus();
        QTest::keyClick(form->OptimizeButton, Qt::Key_Space);
        QTest::keyClick(form->FileListBox, Qt::Key_Down);
    };
    cursors.clear();
    const std::vector<BoxSeen> seen =
        WatchBoxes([&] { QTest::mouseClick(form->OptimizeButton, Qt::LeftButton); });
    // Input that was merely held back would come in during this wait. A second command started by
    // it would add another hourglass and arrow to cursors, although seen is already filled.
    QTest::qWait(50);
    EXPECT_TRUE(tried);
    EXPECT_EQ(seen, std::vector<BoxSeen>{Completed}) << "one command, not two";
    EXPECT_EQ(cursors, (std::vector<std::string>{"hourglass", "arrow"}));
    EXPECT_EQ(form->FileListBox->FileName(), dir.File("sunset.bmp")) << "the Down was taken";
}

TEST_F(MainWindowTest, WhileTheCommandRunsTheWindowTakesNoDropAndClosesOnlyOnceItIsOver) {
    Open();
    Select("sunset.bmp");
    bool shownWhileOpen = false;
    const std::vector<BoxSeen> seen = WatchBoxes(
        [&] { QTest::mouseClick(form->OptimizeButton, Qt::LeftButton); }, CloseWith::Click,
        [&](QWidget*) {
            // The drop is tried from inside the open box, and the false says that the window must
            // already refuse the drag-enter; Drop then sends no drop event.
            Drop(form.get(),
                 QUrl::fromLocalFile(QString::fromStdString(dir.File("LOGO.BMP"))).toEncoded() +
                     "\r\n",
                 false);
            // As the window manager asks when the window's close button is clicked.
            form->windowHandle()->close();
            // Kept in a variable, because the visibility that matters is the one right after the
            // close request, while the box is still open.
            shownWhileOpen = form->isVisible();
        });
    EXPECT_EQ(seen, std::vector<BoxSeen>{Completed});
    EXPECT_EQ(form->FileListBox->FileName(), dir.File("sunset.bmp")) << "the drop was taken";
    EXPECT_TRUE(shownWhileOpen) << "closed in the middle of the command";
    // The request has to be remembered and carried out after the command, which happens through
    // the event loop, so the test waits for up to five seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !form->isVisible(); }, 5000)) << "the close was lost";
}

TEST_F(MainWindowTest, EachWayOfStartingTheCommandOptimizesTheSelectedFile) {
    Open();
    struct Way {
        const char* name;
        std::function<void(TMainForm&)> start;
    };
    const Way ways[] = {
        {"a click on Optimize",
         [](TMainForm& window) { QTest::mouseClick(window.OptimizeButton, Qt::LeftButton); }},
        {"a double click on the file",
         [](TMainForm& window) {
             // visualItemRect gives a place within the viewport, and the double click below is
             // sent to the viewport too, since that is the widget in which the entries lie.
             const QPoint where =
                 window.FileListBox->visualItemRect(window.FileListBox->currentItem()).center();
             QTest::mouseDClick(window.FileListBox->viewport(), Qt::LeftButton, {}, where);
         }},
        {"Space on the focused button",
         [](TMainForm& window) {
             window.OptimizeButton->setFocus();
             QTest::keyClick(window.OptimizeButton, Qt::Key_Space);
         }},
        {"Enter on the focused button",
         [](TMainForm& window) {
             window.OptimizeButton->setFocus();
             QTest::keyClick(window.OptimizeButton, Qt::Key_Return);
         }},
    };
    const Bytes original = Picture(6);
    for (const bool bevels : {false, true}) {
        // Worked out once for each state of the check box, as both states must give the tool's
        // result for the same picture.
        const Bytes expected = OptimizedByTheTool(original, bevels);
        // If the tool changed nothing, the comparisons below would pass for a window that does
        // nothing.
        ASSERT_NE(expected, original);
        for (const Way& way : ways) {
            SCOPED_TRACE(std::string(way.name) + (bevels ? ", bevels" : ""));
            // The command rewrites the file in place, so each way starts from the original bytes
            // again and cannot pass on the work of the one before.
            dir.Write("b.Bmp", original);
            form->BevelsCheck->SetChecked(bevels);
            Select("b.Bmp");
            cursors.clear();
            EXPECT_EQ(WatchBoxes([&] { way.start(*form); }), std::vector<BoxSeen>{Completed});
            EXPECT_EQ(ReadFileBytes(dir.File("b.Bmp")), expected);
            // The busy cursor ends before the completion box opens.
            EXPECT_EQ(cursors, (std::vector<std::string>{"hourglass", "arrow"}));
            // The record above ends with the last change; this makes sure that no override was
            // left behind, which would keep the busy cursor over every window.
            EXPECT_EQ(QApplication::overrideCursor(), nullptr);
        }
    }
}

TEST_F(MainWindowTest, EnterInTheFileListDoesNotOptimize) {
    Open();
    Select("sunset.bmp");
    const Bytes before = ReadFileBytes(dir.File("sunset.bmp"));
    form->FileListBox->setFocus();
    // Qt has two key codes here, Key_Return for the main keyboard and Key_Enter for the keypad, so
    // both are tried.
    EXPECT_TRUE(WatchBoxes([&] {
                    QTest::keyClick(form->FileListBox, Qt::Key_Return);
                    QTest::keyClick(form->FileListBox, Qt::Key_Enter, Qt::KeypadModifier);
                }).empty());
    EXPECT_EQ(ReadFileBytes(dir.File("sunset.bmp")), before);
    // Stronger than the absence of a box: not even the busy cursor appeared, so the command did
    // not begin.
    EXPECT_TRUE(cursors.empty());
}

TEST_F(MainWindowTest, WithoutASelectedFileNothingHappensAtAll) {
    std::filesystem::create_directory(dir.Path() / "empty");
    dir.Write("empty/readme.txt", {'x'});
    Open();
    const Bytes before = ReadFileBytes(dir.File("sunset.bmp"));
    // Used twice, first with entries but no selection and then with an empty list.
    const auto tryEverything = [&] {
        QTest::mouseClick(form->OptimizeButton, Qt::LeftButton);
        // Three pixels above the lower edge, where the few short entries of this list do not
        // reach, so the double click meets no file.
        QTest::mouseDClick(form->FileListBox->viewport(), Qt::LeftButton, {},
                           QPoint(10, form->FileListBox->viewport()->height() - 3));
        form->OptimizeButton->setFocus();
        QTest::keyClick(form->OptimizeButton, Qt::Key_Space);
    };

    // The list has the focus and perhaps a current entry, but none is selected.
    EXPECT_TRUE(WatchBoxes(tryEverything).empty());
    EXPECT_EQ(form->FileListBox->FileName(), "");

    form->DirectoryListBox->SetDirectory(dir.File("empty"));
    // The folder does hold a file, readme.txt, but the mask keeps it out; the second round needs a
    // list that is really empty.
    ASSERT_EQ(form->FileListBox->count(), 0);
    EXPECT_TRUE(WatchBoxes(tryEverything).empty());

    // Checked once at the end for both rounds, as nothing clears the record between them.
    EXPECT_TRUE(cursors.empty());
    EXPECT_EQ(ReadFileBytes(dir.File("sunset.bmp")), before);
}

TEST_F(MainWindowTest, ADoubleClickBesideTheEntriesKeepsTheSelectionAndOptimizesNothing) {
    Open();
    Select("sunset.bmp");
    const Bytes before = ReadFileBytes(dir.File("sunset.bmp"));
    QListWidget* list = form->FileListBox;
    const QRect last = list->visualItemRect(list->item(list->count() - 1));
    // The click below goes 10 pixels under the last entry. If the entries filled the list, it
    // would miss the blank area and the test would prove nothing, so this is asserted first.
    ASSERT_LT(last.bottom() + 10, list->viewport()->height()) << "no blank area below the entries";
    EXPECT_TRUE(WatchBoxes([&] {
                    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {},
                                       QPoint(10, last.bottom() + 10));
                }).empty());
    EXPECT_EQ(ReadFileBytes(dir.File("sunset.bmp")), before);
    EXPECT_TRUE(cursors.empty());
    EXPECT_EQ(form->FileListBox->FileName(), dir.File("sunset.bmp")) << "still selected";
}

TEST_F(MainWindowTest, RefusalsShowTheirErrorBoxUnderTheNormalCursorAndLeaveTheFile) {
    struct Refusal {
        const char* name;
        Bytes file;
        const char* message;
        CloseWith closeWith;
    };
    // Each refusal is closed in another way, by a click, Enter or Escape, so the three cases also
    // cover the keys of the box. In many.bmp the single row of 237 pixels gives every column its
    // own index, from 0 to 236, and so 237 different colours.
    const Refusal refusals[] = {
        {"24 bits.bmp", BitmapBuilder(4, 4).BitCount(24).Build(), "Not a 256 color bitmap.",
         CloseWith::Click},
        {"rle.bmp", BitmapBuilder(4, 4).Compression(1).Build(), "Compressed bitmaps not supported.",
         CloseWith::Enter},
        {"many.bmp",
         BitmapBuilder(237, 1)
             .Pixels([](std::int64_t x, std::int64_t) { return static_cast<std::uint8_t>(x); })
             .Build(),
         "Cannot optimize, too many unique colors.", CloseWith::Escape},
    };
    for (const Refusal& refusal : refusals)
        dir.Write(refusal.name, refusal.file);
    Open();
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        Select(refusal.name);
        cursors.clear();
        // The box must be the optimizer's own with the title Error; a refusal that went to the
        // application's report would have another title and fail here.
        EXPECT_EQ(WatchBoxes([&] { QTest::mouseClick(form->OptimizeButton, Qt::LeftButton); },
                             refusal.closeWith),
                  std::vector<BoxSeen>{ErrorBox(refusal.message)});
        // The box shows the arrow; the hourglass is back once it closes, until the clean-up.
        EXPECT_EQ(cursors, (std::vector<std::string>{"hourglass", "arrow", "hourglass", "arrow"}));
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
        // A refusal must come before anything is written, so the bytes are compared with those
        // that were put there.
        EXPECT_EQ(ReadFileBytes(dir.File(refusal.name)), refusal.file);
    }
}

TEST_F(MainWindowTest, PlatformErrorsGoToTheApplicationsReportAndTheWindowGoesOn) {
    // Twelve bytes of plain text in place of a bitmap header: the name fits the mask, so the file
    // is listed, and only reading it fails.
    dir.Write("broken.bmp", {'n', 'o', 't', ' ', 'a', ' ', 'b', 'i', 't', 'm', 'a', 'p'});
    dir.Write("gone.bmp", Picture(3));
    Open();
    struct Failure {
        const char* name;
        bool goneBeforeTheClick; // removed after the list last read the directory
        QString report;
    };
    const Failure failures[] = {
        {"broken.bmp", false, "Bitmap image is not valid."},
        {"gone.bmp", true,
         QString::fromStdString("Cannot open file " + dir.File("gone.bmp") + ".")},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.name);
        Select(failure.name);
        cursors.clear();
        int clicksWhileOpen = 0;
        // The click tried from the open box goes to the window and not straight to the button.
        // That way Qt's own check for modal boxes decides whether it gets through, as with a real
        // mouse.
        const auto seen = WatchBoxes(
            [&] {
                if (failure.goneBeforeTheClick)
                    std::filesystem::remove(dir.File(failure.name));
                QTest::mouseClick(form->OptimizeButton, Qt::LeftButton);
            },
            CloseWith::Click,
            [&](QWidget*) {
                // The window takes no input while the report is open.
                QTest::mouseClick(form->windowHandle(), Qt::LeftButton, {},
                                  form->OptimizeButton->geometry().center());
                // The failed command's hourglass and arrow are both recorded before its box opens,
                // which makes 2. A second command would add its own hourglass and raise the
                // number.
                clicksWhileOpen = static_cast<int>(cursors.size());
            });
        EXPECT_EQ(seen, std::vector<BoxSeen>{Report(failure.report)});
        EXPECT_EQ(clicksWhileOpen, 2) << "no second command started";
        EXPECT_EQ(cursors, (std::vector<std::string>{"hourglass", "arrow"}));
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
        // The window system hands the activation back some time after the box closes, so a short
        // turn of the event loop comes before the check.
        QTest::qWait(20);
        EXPECT_EQ(QApplication::activeWindow(), form.get()) << "active again";
    }

    // Usable again: the next command runs as usual.
    EXPECT_TRUE(form->isVisible());
    Select("sunset.bmp");
    EXPECT_EQ(WatchBoxes([&] { QTest::mouseClick(form->OptimizeButton, Qt::LeftButton); }),
              std::vector<BoxSeen>{Completed});
}

// Under a limit on the size of the files the program may write (`ulimit -f`), a save that would
// pass it fails with its report and leaves the picture as it was; the window goes on.
TEST_F(MainWindowTest, AFileSizeLimitFailsTheSaveWithItsReportAndTheWindowGoesOn) {
    // 256 by 64 pixels at one byte each are 16384 bytes, twice the limit set below, while the 5
    // colours keep the picture one that can be optimized.
    const Bytes large = BitmapBuilder(256, 64)
                            .Pixels([](std::int64_t x, std::int64_t row) {
                                return static_cast<std::uint8_t>(255 - (x + row) % 5);
                            })
                            .Build();
    dir.Write("large.bmp", large);
    Open();
    Select("large.bmp");
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // Only the soft limit is lowered in this copy. The hard limit stays, so the process may raise
    // the soft one again without special rights.
    rlimit limited = before;
    limited.rlim_cur = 8192;
    // A write past this limit brings the signal SIGXFSZ, which by default ends the process.
    // Getting a report at all therefore also shows that the program withstands the signal.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto seen = WatchBoxes([&] { QTest::mouseClick(form->OptimizeButton, Qt::LeftButton); });
    // The limit holds for the whole process, the test's own output included, so it is put back
    // before any result is checked.
    setrlimit(RLIMIT_FSIZE, &before);
    EXPECT_EQ(seen, std::vector<BoxSeen>{Report("Stream write error.")});
    EXPECT_EQ(ReadFileBytes(dir.File("large.bmp")), large);
    // The same file is still selected and the window is the same one, so this shows that the
    // failed save left nothing in the way of the next.
    EXPECT_EQ(WatchBoxes([&] { QTest::mouseClick(form->OptimizeButton, Qt::LeftButton); }),
              std::vector<BoxSeen>{Completed});
    EXPECT_NE(ReadFileBytes(dir.File("large.bmp")), large);
}

TEST_F(MainWindowTest, TheBevelOptionStartsUncheckedAndKeepsItsStateFromOneCommandToTheNext) {
    Open();
    EXPECT_FALSE(form->BevelsCheck->Checked());
    // A real click and not SetChecked, so that the state comes about as it does for a user.
    QTest::mouseClick(form->BevelsCheck, Qt::LeftButton);
    ASSERT_TRUE(form->BevelsCheck->Checked());

    const Bytes original = Picture(3);
    for (const char* name : {"sunset.bmp", "LOGO.BMP"}) {
        SCOPED_TRACE(name);
        dir.Write(name, original);
        Select(name);
        EXPECT_EQ(WatchBoxes([&] { QTest::mouseClick(form->OptimizeButton, Qt::LeftButton); }),
                  std::vector<BoxSeen>{Completed});
        // Compared with the tool's result with bevels on. The second file matters most: it passes
        // only if the first command left the option as it was.
        EXPECT_EQ(ReadFileBytes(dir.File(name)), OptimizedByTheTool(original, true));
        EXPECT_TRUE(form->BevelsCheck->Checked());
    }
}

// A large picture on a RAM disk, whose replaced old version another process frees: the window's
// save is the tool's, the window goes on, and the old version's room comes back.
TEST_F(MainWindowTest, ALargePictureOnARamDiskIsSavedAndItsOldRoomComesBack) {
    constexpr long TmpfsMagic = 0x01021994;
    struct statfs ramDisk {};
    // The type is checked as well as the path, because /dev/shm may be an ordinary directory or
    // not writable. The test has no meaning there and is skipped.
    if (statfs("/dev/shm", &ramDisk) != 0 || ramDisk.f_type != TmpfsMagic ||
        access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no RAM disk at /dev/shm";
    // mkdtemp replaces the six X characters in the string itself, so it is not const, and made
    // holds the real name afterwards.
    std::string made = "/dev/shm/kestrane-window-XXXXXX";
    ASSERT_NE(mkdtemp(made.data()), nullptr);
    const std::filesystem::path place = made;
    // Removes the directory however the test ends. It is declared before the object that makes the
    // directory current, so it is destroyed after that one.
    struct Removed {
        std::filesystem::path path;
        ~Removed() { std::filesystem::remove_all(path); }
    } removed{place};
    // 6400 by 6400 pixels at one byte each are 40,960,000 bytes. That is several times the slack
    // of 8 MiB allowed below, so an old version that is not freed cannot hide in it.
    const Bytes original = BitmapBuilder(6400, 6400)
                               .Pixels([](std::int64_t x, std::int64_t row) {
                                   return static_cast<std::uint8_t>(250 - (x + row) % 3);
                               })
                               .Build();
    const Bytes expected = OptimizedByTheTool(original, false);
    ASSERT_NE(expected, original);
    testing::WriteFileBytes((place / "large.bmp").string(), original);
    struct statvfs before {};
    // Measured with the original already in place, so only what the saves add on top of it counts
    // as missing later.
    statvfs(made.c_str(), &before);

    // The fixture has already made its own directory current; this replaces it for the rest of the
    // test, so Open starts on the RAM disk.
    const testing::InDirectory there(place);
    Open();
    Select("large.bmp");
    EXPECT_EQ(WatchBoxes([&] { QTest::mouseClick(form->OptimizeButton, Qt::LeftButton); }),
              std::vector<BoxSeen>{Completed});
    EXPECT_EQ(ReadFileBytes((place / "large.bmp").string()), expected);
    // The directory holds the one name, so the save left no temporary or old file beside it.
    EXPECT_EQ(testing::DirectoryNames(place), std::vector<std::string>{"large.bmp"});
    // The second run works on the optimized file and must give the same bytes again. It also
    // replaces the large file once more, so two old versions have to be freed.
    Select("large.bmp");
    EXPECT_EQ(WatchBoxes([&] { QTest::mouseClick(form->OptimizeButton, Qt::LeftButton); }),
              std::vector<BoxSeen>{Completed});
    EXPECT_EQ(ReadFileBytes((place / "large.bmp").string()), expected);
    // The window goes before the room is measured, so that nothing it may still hold open keeps an
    // old version alive.
    form.reset();
    // Other programs share the RAM disk: its room counts only once it is at least what it was
    // before the saves, give or take a few other files.
    struct statvfs now {};
    // The room is freed by another process in its own time, so it is asked for up to 100 times,
    // 100 ms apart, about ten seconds in all.
    for (int wait = 0; wait < 100; ++wait) {
        statvfs(made.c_str(), &now);
        // Blocks times block size gives bytes, and 8 << 20 is 8,388,608 of them, the allowance for
        // what other programs write meanwhile. It is added to the left side, not taken from the
        // right, so the unsigned numbers cannot wrap below zero.
        if (now.f_bavail * now.f_bsize + (8 << 20) >= before.f_bavail * before.f_bsize)
            break;
        QTest::qWait(100);
    }
    EXPECT_GE(now.f_bavail * now.f_bsize + (8 << 20), before.f_bavail * before.f_bsize)
        << "the old version's room did not come back";
}

} // namespace
} // namespace kestrane
