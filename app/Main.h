#pragma once

#include "platform/widgets/Controls.h"
#include "platform/widgets/FileControls.h"
#include "platform/widgets/Forms.h"

namespace kestrane::app {

using platform::TObject;

// The main window: the file controls to pick a bitmap with, the bevel option and the button
// that optimizes the chosen file.
class TMainForm : public platform::TForm {
public:
    TMainForm();
    ~TMainForm() override;

    platform::TFileListBox* FileListBox;
    platform::TDirectoryListBox* DirectoryListBox;
    platform::TDriveComboBox* DriveComboBox;
    platform::TFilterComboBox* FilterComboBox;
    platform::TLabel* Label1;
    platform::TCheckBox* BevelsCheck;
    platform::TButton* OptimizeButton;

    void OptimizeButtonClick(TObject* Sender);
    void FileListBoxDblClick(TObject* Sender);

    // Reads the file and directory lists again (F5), for a change the file system did not report.
    void Refresh();
};

extern TMainForm* MainForm;

} // namespace kestrane::app
