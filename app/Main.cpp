/*
 * Builds the main window, links its file controls and hands the chosen bitmap to the optimizer.
 * The links run one way: the drive box steers the directory list, which steers the file list,
 * whose mask the filter box also sets. Only a click on the button or a double-click on a file
 * starts the optimizer; paths dropped or given at start-up just move the lists and the selection.
 */
#include "app/Main.h"

#include "MessageDialog.h"
#include "ScreenCursor.h"
#include "optimizer/OptimizeCommand.h"
#include "platform/browse/GivenPath.h"

namespace kestrane::app {

// Null until a window is constructed, and null again once the window it points to is destroyed.
TMainForm* MainForm = nullptr;

namespace {

// Where each control sits, in pixels of the client area at 96 pixels per inch with text 13
// pixels high; the toolkit scales them on other displays.
struct Bounds {
    int left, top, width, height;
};
// Both lists end at 28 + 121 = 149, just above the combo boxes at 152 and 154; a taller list would
// cover them.
constexpr Bounds FileListBoxBounds{8, 28, 145, 121};
constexpr Bounds DirectoryListBoxBounds{156, 28, 145, 121};
constexpr Bounds DriveComboBoxBounds{156, 154, 145, 19};
constexpr Bounds FilterComboBoxBounds{8, 152, 145, 21};
constexpr Bounds Label1Bounds{8, 8, 153, 13};
constexpr Bounds BevelsCheckBounds{8, 184, 161, 17};
constexpr Bounds OptimizeButtonBounds{312, 26, 89, 29};

template <typename Control> void Place(Control* control, const char* name, const Bounds& bounds) {
    control->SetName(name);
    control->SetBounds(bounds.left, bounds.top, bounds.width, bounds.height);
}

// What a screen reader says of a control: the name of what the user sees there, and what it is for.
template <typename Control>
void Describe(Control* control, const char* name, const char* description) {
    control->SetAccessibleName(name);
    control->SetAccessibleDescription(description);
}

} // namespace

TMainForm::TMainForm() {
    // A window constructed later takes the pointer over, which is why the destructor compares
    // before it clears.
    MainForm = this;
    SetName("MainForm");
    SetCaption("Kestrane");
    SetBounds(226, 140, 418, 239);
    SetPosition(platform::TPosition::poScreenCenter);
    // The controls take the window's font, so it is set before they are made.
    SetFont({"MS Sans Serif", -11, true});

    // Made first, since the directory list and the filter box are both handed this pointer below.
    FileListBox = new platform::TFileListBox(this);
    Place(FileListBox, "FileListBox", FileListBoxBounds);
    // Tab order runs from 0 here to 5 on the button; the label has no place in it.
    FileListBox->SetTabOrder(0);
    FileListBox->SetMask("*.bmp");
    FileListBox->SetItemHeight(13);
    FileListBox->OnDblClick = [this](TObject* Sender) { FileListBoxDblClick(Sender); };
    Describe(FileListBox, "Files", "Choose bitmap to optimize");

    DirectoryListBox = new platform::TDirectoryListBox(this);
    Place(DirectoryListBox, "DirectoryListBox", DirectoryListBoxBounds);
    DirectoryListBox->SetTabOrder(1);
    DirectoryListBox->SetItemHeight(16);
    DirectoryListBox->SetFileList(FileListBox);
    Describe(DirectoryListBox, "Directories",
             "The current directory and its subdirectories; double-click one or press Enter to "
             "open it");

    DriveComboBox = new platform::TDriveComboBox(this);
    Place(DriveComboBox, "DriveComboBox", DriveComboBoxBounds);
    DriveComboBox->SetTabOrder(2);
    DriveComboBox->SetDirList(DirectoryListBox);
    Describe(DriveComboBox, "Drive", "The drive whose directories are listed");

    FilterComboBox = new platform::TFilterComboBox(this);
    Place(FilterComboBox, "FilterComboBox", FilterComboBoxBounds);
    FilterComboBox->SetTabOrder(3);
    // The part after the bar is the mask, the same one the file list was given above.
    FilterComboBox->SetFilter("Bitmap files (*.bmp)|*.bmp");
    FilterComboBox->SetFileList(FileListBox);
    Describe(FilterComboBox, "File type", "Which files the list shows");

    Label1 = new platform::TLabel(this);
    Label1->SetCaption("Choose bitmap to optimize:");
    Place(Label1, "Label1", Label1Bounds);

    BevelsCheck = new platform::TCheckBox(this);
    BevelsCheck->SetCaption("Optimize for panel bevels");
    Place(BevelsCheck, "BevelsCheck", BevelsCheckBounds);
    BevelsCheck->SetTabOrder(4);
    BevelsCheck->SetState(platform::TCheckBoxState::cbUnchecked);
    Describe(BevelsCheck, "Optimize for panel bevels",
             "Also puts a dark and a light shade of every used colour into the colour table");

    OptimizeButton = new platform::TButton(this);
    OptimizeButton->SetCaption("Optimize");
    Place(OptimizeButton, "OptimizeButton", OptimizeButtonBounds);
    OptimizeButton->SetTabOrder(5);
    OptimizeButton->SetModalResult(0);
    OptimizeButton->OnClick = [this](TObject* Sender) { OptimizeButtonClick(Sender); };
    Describe(OptimizeButton, "Optimize", "Optimizes the selected bitmap in place");

    // A file or folder dropped anywhere on the window is opened as one given at start-up.
    OnDropFiles = [this](const std::vector<std::string>& paths) { OpenArguments(paths); };
    OnRefresh = [this](TObject* /*Sender*/) { Refresh(); };
}

TMainForm::~TMainForm() {
    // With two windows, destroying the earlier one must leave the pointer to the later one alone.
    if (MainForm == this)
        MainForm = nullptr;
}

void TMainForm::OptimizeButtonClick(TObject* /*Sender*/) {
    // The bevel option goes in as a function, so the box is read when the command asks for it, not
    // when the host is built.
    optimizer::CommandHost host{platform::Screen(), platform::MessageDialog(),
                                [this] { return BevelsCheck->Checked(); }};
    // Taken once before the run, so the command works on this name even if the selection changes
    // meanwhile.
    const std::string fileName = FileListBox->FileName();
    // To its end before the click returns, the window kept painted meanwhile.
    platform::RunWhilePainting([&] { optimizer::OptimizeBitmapFile(fileName, host); });
}

void TMainForm::FileListBoxDblClick(TObject* /*Sender*/) {
    // Goes through the button, so both ways of starting share its click handler.
    OptimizeButton->Click();
}

void TMainForm::OpenArguments(const std::vector<std::string>& paths) {
    if (paths.empty())
        return;
    // The lambda refers to the caller's vector, so it has to run before this method returns. What
    // OpenPath throws passes through Dispatch first.
    platform::Dispatch([&] { OpenPath(paths.front()); });
}

void TMainForm::OpenPath(const std::string& path) {
    const platform::browse::TGivenPlace place = platform::browse::PlaceOfPath(path);
    // The directory comes first because the file can only be selected in a list that shows its
    // folder. A folder leaves the file part empty and skips the selection. When the file is not
    // listed, the throw comes after the move, so the window stays in the new directory.
    DirectoryListBox->SetDirectory(place.directory);
    if (!place.file.empty() && !FileListBox->SelectFile(place.file))
        throw platform::browse::EFileNotListed(path);
}

void TMainForm::Refresh() {
    // Rereads the two lists only; the drive box and the filter stay as they are.
    DirectoryListBox->Refresh();
    FileListBox->Refresh();
}

} // namespace kestrane::app
