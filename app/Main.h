#pragma once

#include "Controls.h"
#include "FileControls.h"
#include "Forms.h"

#include <string>
#include <vector>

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

    // Goes where a file or folder handed over from outside leads: into the folder, or into the
    // file's folder with the file selected. Nothing is optimized until the user asks. Of several,
    // the first counts; one that cannot be followed, or a file that the list does not show, is
    // reported.
    void OpenArguments(const std::vector<std::string>& paths);

private:
    void OpenPath(const std::string& path);
};

extern TMainForm* MainForm;

} // namespace kestrane::app
