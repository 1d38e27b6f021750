#pragma once

// The file controls on Win32: a list of the files of one directory, the path and subdirectories
// of that directory, the drives, and the file types. Each starts on the process's current
// directory; linked together they follow each other as the user browses. Paths and names are
// UTF-8 to the rest of the program and UTF-16 to the system, so that no name is lost to a code
// page. What is not the system's controls (listing, order, masks, the FileName rule, the drives)
// is in platform/browse.

#include "platform/browse/Directories.h"
#include "platform/browse/Drives.h"
#include "platform/widgets/win32/Controls.h"
#include "platform/widgets/win32/DirectoryWatch.h"

#include <string>
#include <vector>

struct HICON__;
typedef HICON__* HICON;

namespace kestrane::platform {

using browse::EDirectoryError;
using browse::TDrive;
using browse::TDriveType;

class TDirectoryListBox;
class TDriveComboBox;

enum class TFileType { ftNormal };

// The ordinary files of a directory whose names match a mask, sorted by name, one selectable
// at a time. Hidden files are not listed. The list follows files made, deleted and renamed in
// its directory by any program.
class TFileListBox : public TListBox {
public:
    explicit TFileListBox(TForm* form);

    const std::string& Directory() const { return directory_; }
    // Takes the directory in the form the system gives it; the same directory, in any letter
    // case, changes nothing.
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

    // Raised by a double click, once the entry under the pointer is selected.
    TNotifyEvent OnDblClick;

protected:
    void DoubleClicked() override;
    void DrawItem(const void* drawItem) override;

private:
    void ReadFileNames();

    std::string directory_;
    std::string mask_ = "*.*";
    std::vector<std::string> names_; // as listed
    TDirectoryWatch watch_;
};

// The current directory as a path, one entry per level from the root down, followed by its
// subdirectories. A double click or Enter opens an entry. The subdirectories follow those made,
// deleted and renamed by any program.
class TDirectoryListBox : public TListBox {
public:
    explicit TDirectoryListBox(TForm* form);

    const std::string& Directory() const { return directory_; }
    // Rebuilds the list and passes the new directory on to the file list and the drives.
    void SetDirectory(const std::string& directory);

    TFileListBox* FileList() const { return fileList_; }
    void SetFileList(TFileListBox* fileList);

    // Makes the directory of an entry the current one.
    void OpenEntry(int row);
    // The full path an entry stands for.
    std::string EntryPath(int row) const;

    // Reads the subdirectories again, keeping the selected entry selected while it is there.
    void Refresh();

protected:
    void DoubleClicked() override;
    void EnterPressed() override;
    int TextStart(int index) const override;
    void DrawItem(const void* drawItem) override;

private:
    friend class TDriveComboBox;

    // How far in an entry's picture is, by its level.
    int Indent(int index) const;

    // The pictures of an open folder (the levels of the path) and of a closed one.
    struct Pictures {
        Pictures();
        Pictures(const Pictures&) = delete;
        Pictures& operator=(const Pictures&) = delete;
        ~Pictures();
        HICON open;
        HICON closed;
    };

    struct Entry {
        std::string path;
        std::string shown;
        int level;
    };
    void BuildList(const std::vector<std::string>& subdirectories);

    std::string directory_;
    std::vector<std::string> subdirectories_; // as listed
    std::vector<Entry> entries_;
    std::size_t levels_ = 0; // the first entries: the path down to the directory
    Pictures pictures_;
    TDirectoryWatch watch_;
    TFileListBox* fileList_ = nullptr;
    TDriveComboBox* driveCombo_ = nullptr;
};

// The drives that exist (the drive letters), each with its kind and, except for floppy drives,
// its volume or network name. Every drive keeps its own current directory: the start directory
// for the drive that holds it, the root for the others.
class TDriveComboBox : public TControl {
public:
    explicit TDriveComboBox(TForm* form);
    ~TDriveComboBox() override;

    TDirectoryListBox* DirList() const { return dirList_; }
    void SetDirList(TDirectoryListBox* dirList);

    const std::vector<TDrive>& Drives() const { return drives_; }
    int ItemIndex() const;
    std::string Item(int index) const;
    // The drive that holds a directory.
    int DriveOf(const std::string& directory) const;

    // What choosing a drive does: its current directory becomes the directory list's, unless the
    // directory list is on that drive already.
    void ChooseDrive(int index);

protected:
    void Notify(unsigned code) override;
    void Rescale() override;
    void DrawItem(const void* drawItem) override;

private:
    friend class TDirectoryListBox;

    void NoteDirectory(const std::string& directory);

    std::vector<TDrive> drives_;
    std::vector<HICON> pictures_; // by drive, as the system shows the drive's kind
    TDirectoryListBox* dirList_ = nullptr;
};

// The file types of a filter, "Name|mask|Name|mask"; choosing one gives its mask to the file list.
class TFilterComboBox : public TControl {
public:
    explicit TFilterComboBox(TForm* form);

    const std::string& Filter() const { return filter_; }
    void SetFilter(const std::string& filter);
    std::string Mask() const;
    int ItemIndex() const;
    std::string Item(int index) const;

    TFileListBox* FileList() const { return fileList_; }
    void SetFileList(TFileListBox* fileList);

protected:
    void Notify(unsigned code) override;
    void Rescale() override;

private:
    std::string filter_;
    std::vector<std::string> masks_;
    TFileListBox* fileList_ = nullptr;
};

} // namespace kestrane::platform
