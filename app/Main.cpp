#include "app/Main.h"

#include "optimizer/OptimizeCommand.h"
#include "platform/Exceptions.h"
#include "platform/widgets/MessageDialog.h"
#include "platform/widgets/ScreenCursor.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QShortcut>
#include <algorithm>
#include <sys/stat.h>

namespace kestrane::app {

TMainForm* MainForm = nullptr;

namespace {

// Where each control sits, in pixels of the client area at 96 pixels per inch with text 13
// pixels high; the toolkit scales them on other displays.
struct Bounds {
    int left, top, width, height;
};
constexpr Bounds FileListBoxBounds{8, 28, 145, 121};
constexpr Bounds DirectoryListBoxBounds{156, 28, 145, 121};
constexpr Bounds DriveComboBoxBounds{156, 154, 145, 19};
constexpr Bounds FilterComboBoxBounds{8, 152, 145, 21};
constexpr Bounds Label1Bounds{8, 8, 153, 13};
constexpr Bounds BevelsCheckBounds{8, 184, 161, 17};
constexpr Bounds OptimizeButtonBounds{312, 26, 89, 29};

template <typename Control> void Place(Control* control, const char* name, const Bounds& bounds) {
    control->setObjectName(QString::fromLatin1(name));
    control->SetBounds(bounds.left, bounds.top, bounds.width, bounds.height);
}

// What a screen reader says of a control: the name of what the user sees there, and what it is for.
void Describe(QWidget* control, const char* name, const char* description) {
    control->setAccessibleName(QString::fromUtf8(name));
    control->setAccessibleDescription(QString::fromUtf8(description));
}

} // namespace

TMainForm::TMainForm() {
    MainForm = this;
    setObjectName(QStringLiteral("MainForm"));
    SetCaption("Kestrane");
    SetBounds(226, 140, 418, 239);
    SetPosition(platform::TPosition::poScreenCenter);
    // The controls take the window's font, so it is set before they are made.
    setFont(platform::WindowFont(QStringLiteral("MS Sans Serif"), 11, true));

    FileListBox = new platform::TFileListBox(this);
    Place(FileListBox, "FileListBox", FileListBoxBounds);
    FileListBox->SetMask(QStringLiteral("*.bmp"));
    FileListBox->SetItemHeight(13);
    FileListBox->OnDblClick = [this](TObject* Sender) { FileListBoxDblClick(Sender); };
    Describe(FileListBox, "Files", "Choose bitmap to optimize");

    DirectoryListBox = new platform::TDirectoryListBox(this);
    Place(DirectoryListBox, "DirectoryListBox", DirectoryListBoxBounds);
    DirectoryListBox->SetItemHeight(16);
    DirectoryListBox->SetFileList(FileListBox);
    Describe(DirectoryListBox, "Directories",
             "The current directory and its subdirectories; double-click one or press Enter to "
             "open it");

    DriveComboBox = new platform::TDriveComboBox(this);
    Place(DriveComboBox, "DriveComboBox", DriveComboBoxBounds);
    DriveComboBox->SetDirList(DirectoryListBox);
    Describe(DriveComboBox, "Drive", "The drive whose directories are listed");

    FilterComboBox = new platform::TFilterComboBox(this);
    Place(FilterComboBox, "FilterComboBox", FilterComboBoxBounds);
    FilterComboBox->SetFilter(QStringLiteral("Bitmap files (*.bmp)|*.bmp"));
    FilterComboBox->SetFileList(FileListBox);
    Describe(FilterComboBox, "File type", "Which files the list shows");

    Label1 = new platform::TLabel(this);
    Label1->SetCaption("Choose bitmap to optimize:");
    Place(Label1, "Label1", Label1Bounds);

    BevelsCheck = new platform::TCheckBox(this);
    BevelsCheck->SetCaption("Optimize for panel bevels");
    Place(BevelsCheck, "BevelsCheck", BevelsCheckBounds);
    BevelsCheck->SetState(platform::TCheckBoxState::cbUnchecked);
    Describe(BevelsCheck, "Optimize for panel bevels",
             "Also puts a dark and a light shade of every used colour into the colour table");

    OptimizeButton = new platform::TButton(this);
    OptimizeButton->SetCaption("Optimize");
    Place(OptimizeButton, "OptimizeButton", OptimizeButtonBounds);
    OptimizeButton->SetModalResult(0);
    OptimizeButton->OnClick = [this](TObject* Sender) { OptimizeButtonClick(Sender); };
    Describe(OptimizeButton, "Optimize", "Optimizes the selected bitmap in place");

    setTabOrder(FileListBox, DirectoryListBox);
    setTabOrder(DirectoryListBox, DriveComboBox);
    setTabOrder(DriveComboBox, FilterComboBox);
    setTabOrder(FilterComboBox, BevelsCheck);
    setTabOrder(BevelsCheck, OptimizeButton);

    // A file or folder dropped anywhere on the window is opened as one given at start-up.
    setAcceptDrops(true);

    auto* refresh = new QShortcut(QKeySequence(Qt::Key_F5), this);
    connect(refresh, &QShortcut::activated, this,
            [this] { platform::Dispatch([this] { Refresh(); }); });
}

TMainForm::~TMainForm() {
    if (MainForm == this)
        MainForm = nullptr;
}

void TMainForm::OptimizeButtonClick(TObject* /*Sender*/) {
    optimizer::CommandHost host{platform::Screen(), platform::MessageDialog(),
                                [this] { return BevelsCheck->Checked(); }};
    optimizer::OptimizeBitmapFile(FileListBox->FileName(), host);
}

void TMainForm::FileListBoxDblClick(TObject* /*Sender*/) {
    OptimizeButton->Click();
}

void TMainForm::OpenArguments(const std::vector<std::string>& paths) {
    if (!paths.empty())
        platform::Dispatch([&] { OpenPath(paths.front()); });
}

void TMainForm::OpenPath(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        throw platform::EFOpenError(path);
    if (S_ISDIR(status.st_mode)) {
        DirectoryListBox->SetDirectory(path);
        return;
    }
    // The file's own folder, not its link target's: the user sees the name that was given.
    const std::size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1));
    DirectoryListBox->SetDirectory(folder);
    FileListBox->SelectFile(slash == std::string::npos ? path : path.substr(slash + 1));
}

void TMainForm::dragEnterEvent(QDragEnterEvent* event) {
    if (!platform::DroppedPaths(*event->mimeData()).empty())
        event->acceptProposedAction();
}

void TMainForm::dropEvent(QDropEvent* event) {
    const std::vector<std::string> paths = platform::DroppedPaths(*event->mimeData());
    if (paths.empty())
        return;
    event->acceptProposedAction();
    // Followed once the drop is over, so that a box reporting a name that cannot be followed does
    // not hold up the program that the name came from.
    QMetaObject::invokeMethod(
        this, [this, paths] { OpenArguments(paths); }, Qt::QueuedConnection);
}

void TMainForm::Refresh() {
    DirectoryListBox->Refresh();
    FileListBox->Refresh();
}

} // namespace kestrane::app
