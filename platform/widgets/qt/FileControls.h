#pragma once

// The file controls: a list of the files of one directory, the path and subdirectories of that
// directory, the drives, and the file types. Each starts on the process's current directory;
// linked together they follow each other as the user browses.
//
// Paths and names are kept as the file system's bytes (std::string), which need not be UTF-8;
// they become text only to be shown. What is not the toolkit's (listing, order, masks, shown
// names, the FileName rule, the drives) is in platform/browse.

#include "Application.h"
#include "Controls.h"
#include "DirectoryWatch.h"
#include "platform/browse/Directories.h"
#include "platform/browse/Drives.h"

#include <QComboBox>
class QSocketNotifier;
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

namespace kestrane::platform {

using browse::EDirectoryError;
using browse::TDrive;
using browse::TDriveType;

class TDirectoryListBox;
class TDriveComboBox;

enum class TFileType { ftNormal };

// The ordinary files of a directory whose names match a mask, sorted by name, one selectable
// at a time. Hidden files are not listed. The list follows files made, deleted and renamed in
// its directory by any program, redoing only the entries that changed; a long list is taken in
// a few thousand entries at a time while the loop runs, and every question (FileName,
// SelectFile) is answered of the whole of it.
class TFileListBox : public TListBox {
public:
    explicit TFileListBox(QWidget* parent);

    void SetItemHeight(int height);

    const std::string& Directory() const { return directory_; }
    // Takes the directory in the form the system gives it; the same directory changes nothing.
    void SetDirectory(const std::string& directory);

    // Patterns with * and ?, several separated by ";" ("*.bmp;*.dib"); letter case is ignored.
    const std::string& Mask() const { return mask_; }
    void SetMask(const std::string& mask);

    TFileType FileType() const { return TFileType::ftNormal; }

    // The full path of the selected file, or an empty text when no entry is selected.
    std::string FileName() const;
    // Selects the entry of that name; false, with nothing selected, when it is not listed.
    bool SelectFile(const std::string& name);

    // Reads the directory again, keeping the selected file selected while it is still there.
    void Refresh();

    // Raised by a double click on an entry, once that entry is selected.
    TNotifyEvent OnDblClick;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void ReadFileNames();
    // Lists these names: the first ones at once, the rest while the loop runs (FinishFill).
    void Fill(const std::vector<std::string>& names);
    void AddWaiting(std::size_t most);
    void FinishFill();
    // From the names listed to these, changing only the entries that differ.
    void Update(const std::vector<std::string>& names);

    std::string directory_;
    std::string mask_ = "*.*";
    std::vector<std::string> names_;   // as listed, row by row
    std::vector<std::string> waiting_; // while a fill goes on: every name it lists
    QTimer fill_;
    TDirectoryWatch watch_;
};

// The current directory as a path, one entry per level from the root down, followed by its
// subdirectories. A double click or Enter opens an entry. The subdirectories follow those made,
// deleted and renamed by any program.
class TDirectoryListBox : public TListBox {
public:
    explicit TDirectoryListBox(QWidget* parent);

    void SetItemHeight(int height);

    const std::string& Directory() const { return directory_; }
    // Rebuilds the list and passes the new directory on to the file list and the drives.
    void SetDirectory(const std::string& directory);

    TFileListBox* FileList() const { return fileList_; }
    void SetFileList(TFileListBox* fileList);

    // Makes the directory of an entry the current one.
    void OpenEntry(int row);

    // How far an entry is indented, in pixels: the levels above the current directory come closer
    // once the path is deep, so that its name and its subdirectories' stay readable. Each entry's
    // tooltip is its full path.
    int EntryIndent(int row) const;

    // Reads the subdirectories again, keeping the selected entry selected while it is there.
    void Refresh();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    friend class TDriveComboBox;

    void BuildList(const std::vector<std::string>& subdirectories);

    std::string directory_;
    std::vector<std::string> subdirectories_; // as listed
    TDirectoryWatch watch_;
    TFileListBox* fileList_ = nullptr;
    TDriveComboBox* driveCombo_ = nullptr;
};

// The mounted volumes the user can browse, each with a picture by type and its name. Every
// drive keeps its own current directory: the start directory for the drive that holds it, the
// root for the others.
// The list follows volumes mounted and unmounted while the window runs.
class TDriveComboBox : public TControl<QComboBox> {
public:
    explicit TDriveComboBox(QWidget* parent);
    ~TDriveComboBox() override;

    TDirectoryListBox* DirList() const { return dirList_; }
    void SetDirList(TDirectoryListBox* dirList);

    const std::vector<TDrive>& Drives() const { return drives_; }
    const TDrive& Drive() const { return drives_[static_cast<std::size_t>(currentIndex())]; }
    // The drive that holds a directory: the one mounted deepest on its path.
    int DriveOf(const std::string& directory) const;

    // What choosing a drive does: its current directory becomes the directory list's, unless the
    // directory list is on that drive already.
    void ChooseDrive(int index);

private:
    friend class TDirectoryListBox;

    void NoteDirectory(const std::string& directory);
    void ListDrives(std::vector<TDrive> drives);
    // Reads the drives again once volumes were mounted or unmounted.
    void FollowMounts();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<TDrive> drives_;
    TDirectoryListBox* dirList_ = nullptr;
    // Declared first, so that the notifier goes before the descriptor it listens on.
    browse::MountChanges mounts_;
    std::unique_ptr<QSocketNotifier> mountNotifier_;
};

// The file types of a filter, "Name|mask|Name|mask"; choosing one gives its mask to the file list.
class TFilterComboBox : public TControl<QComboBox> {
public:
    explicit TFilterComboBox(QWidget* parent);

    const std::string& Filter() const { return filter_; }
    void SetFilter(const std::string& filter);
    std::string Mask() const;

    TFileListBox* FileList() const { return fileList_; }
    void SetFileList(TFileListBox* fileList);

private:
    std::string filter_;
    TFileListBox* fileList_ = nullptr;
};

} // namespace kestrane::platform
