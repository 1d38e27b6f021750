#include "platform/widgets/win32/FileControls.h"

#include "platform/WideText.h"
#include "platform/browse/Directories.h"
#include "platform/browse/DirectoryListing.h"
#include "platform/browse/DisplayName.h"
#include "platform/browse/FileMask.h"
#include "platform/browse/FileName.h"
#include "platform/browse/NameOrder.h"
#include "platform/browse/PathComparison.h"
#include "platform/browse/PathLevels.h"
#include "platform/widgets/win32/SystemHeaders.h"
#include "platform/widgets/win32/Win32Text.h"

#include <algorithm>

namespace kestrane::platform {

namespace {

std::vector<std::string> Subdirectories(const std::string& directory) {
    std::vector<std::string> names = browse::ReadNames(directory, browse::EntryKind::Directory);
    browse::SortNames(names);
    return names;
}

std::vector<std::wstring> Shown(const std::vector<std::string>& names) {
    std::vector<std::wstring> shown;
    shown.reserve(names.size());
    for (const std::string& name : names)
        shown.push_back(Wide(browse::DisplayName(name)));
    return shown;
}

int ComboIndex(HWND combo) {
    return static_cast<int>(SendMessageW(combo, CB_GETCURSEL, 0, 0));
}

std::string ComboItem(HWND combo, int index) {
    const LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
    if (length == CB_ERR)
        return {};
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const LRESULT got = SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(index),
                                     reinterpret_cast<LPARAM>(text.data()));
    text.resize(got == CB_ERR ? 0 : static_cast<std::size_t>(got));
    return Narrow(text);
}

// A choice made in a drop-down list: on closing it with a choice, or by the arrow keys while
// it is closed; not while the user moves through the open list.
bool Chosen(HWND combo, unsigned code) {
    return code == CBN_SELENDOK ||
           (code == CBN_SELCHANGE && !SendMessageW(combo, CB_GETDROPPEDSTATE, 0, 0));
}

// A drop-down list is as high as its closed box; the list that opens below it has room for
// several entries.
void PlaceCombo(HWND combo, int left, int top, int width, int height, int listHeight) {
    SetWindowPos(combo, nullptr, left, top, width, height + listHeight,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    // The closed box is as high as the system makes it for the font; its field is made higher
    // or lower until the box has the height asked for. Systems count the field's height
    // differently, so the box is measured after each step.
    LRESULT field = SendMessageW(combo, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0);
    for (int step = 0; step < 3 && field != CB_ERR; ++step) {
        RECT closed{};
        GetWindowRect(combo, &closed);
        const int difference = height - static_cast<int>(closed.bottom - closed.top);
        if (difference == 0 || field + difference <= 0)
            break;
        field += difference;
        SendMessageW(combo, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), field);
    }
}

constexpr DWORD ComboStyle = CBS_DROPDOWNLIST | CBS_HASSTRINGS | WS_VSCROLL;

// The system's small picture of a file or folder, or of a thing of those attributes.
HICON SmallPicture(const std::wstring& path, DWORD attributes, UINT flags) {
    SHFILEINFOW info{};
    if (SHGetFileInfoW(path.c_str(), attributes, &info, sizeof info,
                       SHGFI_ICON | SHGFI_SMALLICON | flags) == 0)
        return nullptr;
    return info.hIcon;
}

// The system's picture of a drive's kind. Not the picture of the drive itself, which would ask a
// floppy drive for its disk.
HICON DrivePicture(const TDrive& drive) {
    SHSTOCKICONID kind = SIID_DRIVEFIXED;
    switch (drive.type) {
    case TDriveType::dtNetwork:
        kind = SIID_DRIVENET;
        break;
    case TDriveType::dtCDROM:
        kind = SIID_DRIVECD;
        break;
    case TDriveType::dtRAMDisk:
        kind = SIID_DRIVERAM;
        break;
    case TDriveType::dtRemovable: {
        const char letter = drive.root.empty() ? '\0' : drive.root[0];
        const bool floppy = letter == 'A' || letter == 'B' || letter == 'a' || letter == 'b';
        kind = floppy ? SIID_DRIVE35 : SIID_DRIVEREMOVE;
        break;
    }
    case TDriveType::dtHardDisk:
        break;
    }
    SHSTOCKICONINFO info{};
    info.cbSize = sizeof info;
    if (SUCCEEDED(SHGetStockIconInfo(kind, SHGSI_ICON | SHGSI_SMALLICON, &info)) &&
        info.hIcon != nullptr)
        return info.hIcon;
    // Where the system has no stock pictures of drives (Wine), the picture the shell shows for the
    // drive; for a floppy drive that of a folder.
    if (kind == SIID_DRIVE35)
        return SmallPicture(Wide(drive.root), FILE_ATTRIBUTE_DIRECTORY, SHGFI_USEFILEATTRIBUTES);
    return SmallPicture(Wide(drive.root), 0, 0);
}

// One entry of an owner-drawn list: the selection's colours, a picture, then the text; the
// focus frame around the entry that has the focus when it is the selected one.
void DrawEntry(const DRAWITEMSTRUCT& draw, HICON picture, int indent, int pictureSize,
               const std::wstring& text) {
    const bool selected = (draw.itemState & ODS_SELECTED) != 0;
    HDC context = draw.hDC;
    FillRect(context, &draw.rcItem, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
    RECT place = draw.rcItem;
    place.left += indent;
    if (picture != nullptr)
        DrawIconEx(context, place.left, place.top + (place.bottom - place.top - pictureSize) / 2,
                   picture, pictureSize, pictureSize, 0, nullptr, DI_NORMAL);
    place.left += pictureSize + pictureSize / 4;
    SetBkMode(context, TRANSPARENT);
    SetTextColor(context, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
    DrawTextW(context, text.c_str(), static_cast<int>(text.size()), &place,
              DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    // The frame goes with the selection only: a frame around another entry would be one that
    // the first arrow key skips.
    if ((draw.itemState & ODS_FOCUS) != 0 && selected && (draw.itemState & ODS_NOFOCUSRECT) == 0)
        DrawFocusRect(context, &draw.rcItem);
}

} // namespace

// The file list.

TFileListBox::TFileListBox(TForm* form) : TListBox(form, LBS_OWNERDRAWFIXED) {
    directory_ = browse::EnterableDirectory(browse::CurrentDirectory());
    watch_.OnChange = [this] { Refresh(); };
    watch_.Watch(Wide(directory_));
    ReadFileNames();
}

void TFileListBox::SetDirectory(const std::string& directory) {
    const std::string canonical = browse::EnterableDirectory(directory);
    if (browse::SamePath(canonical, directory_))
        return;
    directory_ = canonical;
    // Watched before it is read, so that no change falls between the two.
    watch_.Watch(Wide(directory_));
    ReadFileNames();
}

void TFileListBox::SetMask(const std::string& mask) {
    if (mask == mask_)
        return;
    mask_ = mask;
    ReadFileNames();
}

void TFileListBox::ReadFileNames() {
    names_ = browse::MatchingFiles(directory_, mask_);
    Fill(Shown(names_), false);
}

void TFileListBox::Refresh() {
    // Removed or renamed away, the directory leaves the list on the nearest level still there.
    if (const std::string nearest = browse::NearestExistingDirectory(directory_);
        !browse::SamePath(nearest, directory_)) {
        SetDirectory(nearest);
        return;
    }
    // Watched anew: the name may now stand for another directory than the one watched.
    watch_.Watch(Wide(directory_));
    std::vector<std::string> names = browse::MatchingFiles(directory_, mask_);
    if (names == names_)
        return;
    const int selected = ItemIndex();
    const std::string name = selected >= 0 && selected < static_cast<int>(names_.size())
                                 ? names_[static_cast<std::size_t>(selected)]
                                 : std::string();
    names_ = std::move(names);
    Fill(Shown(names_), true);
    if (!name.empty())
        SelectFile(name);
}

std::string TFileListBox::FileName() const {
    const int index = ItemIndex();
    if (index < 0 || Count() == 0 || index >= static_cast<int>(names_.size()))
        return {};
    if (SendMessageW(Handle(), LB_GETSEL, static_cast<WPARAM>(index), 0) <= 0)
        return {};
    return browse::FileName(directory_, names_[static_cast<std::size_t>(index)], '\\');
}

bool TFileListBox::SelectFile(const std::string& name) {
    auto found = std::find(names_.begin(), names_.end(), name);
    // The system finds a file by its name in any letter case, so the list does too; the name
    // as written on disk first, where a directory holds both.
    if (found == names_.end())
        found = std::find_if(names_.begin(), names_.end(), [&](const std::string& shown) {
            return browse::SamePath(shown, name);
        });
    // A short name such as PICTUR~1.BMP: the system tells the name it stands for. A pattern
    // names no one file.
    if (found == names_.end() && !name.empty() &&
        name.find_first_of("*?\\/") == std::string::npos) {
        const std::u16string path = LongPath(WidenText(browse::FileName(directory_, name, '\\')));
        WIN32_FIND_DATAW data{};
        HANDLE search = FindFirstFileExW(reinterpret_cast<const wchar_t*>(path.c_str()),
                                         FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
        if (search != INVALID_HANDLE_VALUE) {
            FindClose(search);
            found = std::find(names_.begin(), names_.end(), Narrow(data.cFileName));
        }
    }
    if (found == names_.end()) {
        SetItemIndex(-1);
        return false;
    }
    SetItemIndex(static_cast<int>(found - names_.begin()));
    return true;
}

void TFileListBox::DrawItem(const void* drawItem) {
    const auto* draw = static_cast<const DRAWITEMSTRUCT*>(drawItem);
    if (draw->itemID >= names_.size())
        return;
    DrawEntry(*draw, nullptr, TextStart(static_cast<int>(draw->itemID)), 0,
              WideItem(static_cast<int>(draw->itemID)));
}

void TFileListBox::DoubleClicked() {
    if (OnDblClick)
        OnDblClick(this);
}

// The directory list.

TDirectoryListBox::TDirectoryListBox(TForm* form) : TListBox(form, LBS_OWNERDRAWFIXED) {
    directory_ = browse::EnterableDirectory(browse::CurrentDirectory());
    watch_.OnChange = [this] { Refresh(); };
    watch_.Watch(Wide(directory_));
    BuildList(Subdirectories(directory_));
}

void TDirectoryListBox::SetDirectory(const std::string& directory) {
    const std::string canonical = browse::EnterableDirectory(directory);
    if (browse::SamePath(canonical, directory_))
        return;
    directory_ = canonical;
    watch_.Watch(Wide(directory_));
    BuildList(Subdirectories(directory_));
    if (fileList_ != nullptr)
        fileList_->SetDirectory(directory_);
    if (driveCombo_ != nullptr)
        driveCombo_->NoteDirectory(directory_);
}

void TDirectoryListBox::SetFileList(TFileListBox* fileList) {
    fileList_ = fileList;
    if (fileList_ != nullptr)
        fileList_->SetDirectory(directory_);
}

void TDirectoryListBox::BuildList(const std::vector<std::string>& subdirectories) {
    entries_.clear();
    int level = 0;
    for (const browse::PathLevel& part : browse::PathLevels(directory_, '\\'))
        entries_.push_back({part.path, part.name, level++});
    const int current = static_cast<int>(entries_.size()) - 1;
    levels_ = entries_.size();
    subdirectories_ = subdirectories;
    for (const std::string& name : subdirectories_)
        entries_.push_back({browse::FileName(directory_, name, '\\'), name, level});

    std::vector<std::string> shown;
    for (const Entry& entry : entries_)
        shown.push_back(entry.shown);
    Fill(Shown(shown), false);
    SetItemIndex(current);
}

void TDirectoryListBox::Refresh() {
    if (const std::string nearest = browse::NearestExistingDirectory(directory_);
        !browse::SamePath(nearest, directory_)) {
        SetDirectory(nearest);
        return;
    }
    watch_.Watch(Wide(directory_));
    // The file list may have left for a level above while the directory was away.
    if (fileList_ != nullptr)
        fileList_->SetDirectory(directory_);
    std::vector<std::string> subdirectories = Subdirectories(directory_);
    if (subdirectories == subdirectories_)
        return;
    const int selected = ItemIndex();
    const std::string path = selected >= 0 && selected < static_cast<int>(entries_.size())
                                 ? entries_[static_cast<std::size_t>(selected)].path
                                 : std::string();
    const LRESULT top = SendMessageW(Handle(), LB_GETTOPINDEX, 0, 0);
    BuildList(subdirectories);
    SendMessageW(Handle(), LB_SETTOPINDEX, static_cast<WPARAM>(top), 0);
    for (std::size_t row = 0; row < entries_.size(); ++row) {
        if (entries_[row].path == path) {
            SetItemIndex(static_cast<int>(row));
            break;
        }
    }
}

std::string TDirectoryListBox::EntryPath(int row) const {
    if (row < 0 || row >= static_cast<int>(entries_.size()))
        return {};
    return entries_[static_cast<std::size_t>(row)].path;
}

void TDirectoryListBox::OpenEntry(int row) {
    if (row >= 0 && row < static_cast<int>(entries_.size()))
        SetDirectory(EntryPath(row));
}

void TDirectoryListBox::DoubleClicked() {
    OpenEntry(ItemIndex());
}

void TDirectoryListBox::EnterPressed() {
    OpenEntry(ItemIndex());
}

int TDirectoryListBox::Indent(int index) const {
    if (index < 0 || index >= static_cast<int>(entries_.size()))
        return 0;
    return Scale(10) * entries_[static_cast<std::size_t>(index)].level;
}

int TDirectoryListBox::TextStart(int index) const {
    // After the picture and its gap, as DrawEntry places them.
    return Scale(2) + Indent(index) + Scale(16) + Scale(16) / 4;
}

void TDirectoryListBox::DrawItem(const void* drawItem) {
    const auto* draw = static_cast<const DRAWITEMSTRUCT*>(drawItem);
    if (draw->itemID == static_cast<UINT>(-1) || draw->itemID >= entries_.size())
        return;
    const int index = static_cast<int>(draw->itemID);
    DrawEntry(*draw, draw->itemID < levels_ ? pictures_.open : pictures_.closed,
              Scale(2) + Indent(index), Scale(16), WideItem(index));
}

TDirectoryListBox::Pictures::Pictures()
    : open(SmallPicture(L"folder", FILE_ATTRIBUTE_DIRECTORY,
                        SHGFI_USEFILEATTRIBUTES | SHGFI_OPENICON)),
      closed(SmallPicture(L"folder", FILE_ATTRIBUTE_DIRECTORY, SHGFI_USEFILEATTRIBUTES)) {}

TDirectoryListBox::Pictures::~Pictures() {
    if (open != nullptr)
        DestroyIcon(open);
    if (closed != nullptr)
        DestroyIcon(closed);
}

// The drives.

TDriveComboBox::TDriveComboBox(TForm* form)
    : TControl(form, L"COMBOBOX", ComboStyle | CBS_OWNERDRAWFIXED) {
    drives_ = browse::ReadDrives();
    for (const TDrive& drive : drives_) {
        SendMessageW(Handle(), CB_ADDSTRING, 0,
                     reinterpret_cast<LPARAM>(Wide(browse::DriveCaption(drive)).c_str()));
        pictures_.push_back(DrivePicture(drive));
    }
    NoteDirectory(browse::EnterableDirectory(browse::CurrentDirectory()));
}

TDriveComboBox::~TDriveComboBox() {
    for (HICON picture : pictures_)
        if (picture != nullptr)
            DestroyIcon(picture);
}

void TDriveComboBox::DrawItem(const void* drawItem) {
    const auto* draw = static_cast<const DRAWITEMSTRUCT*>(drawItem);
    if (draw->itemID >= drives_.size())
        return;
    const std::string caption = Item(static_cast<int>(draw->itemID));
    DrawEntry(*draw, pictures_[draw->itemID], Scale(2), Scale(16), Wide(caption));
}

void TDriveComboBox::Rescale() {
    TControl::Rescale();
    // The entries of the open list, each as high as its picture, on every display.
    SendMessageW(Handle(), CB_SETITEMHEIGHT, 0, Scale(16));
    PlaceCombo(Handle(), Scale(Left()), Scale(Top()), Scale(Width()), Scale(Height()), Scale(160));
}

int TDriveComboBox::ItemIndex() const {
    return ComboIndex(Handle());
}

std::string TDriveComboBox::Item(int index) const {
    return ComboItem(Handle(), index);
}

int TDriveComboBox::DriveOf(const std::string& directory) const {
    return browse::DriveOf(drives_, directory);
}

void TDriveComboBox::NoteDirectory(const std::string& directory) {
    if (drives_.empty())
        return;
    const int drive = DriveOf(directory);
    drives_[static_cast<std::size_t>(drive)].directory = directory;
    SendMessageW(Handle(), CB_SETCURSEL, static_cast<WPARAM>(drive), 0);
}

void TDriveComboBox::SetDirList(TDirectoryListBox* dirList) {
    if (dirList_ != nullptr)
        dirList_->driveCombo_ = nullptr;
    dirList_ = dirList;
    if (dirList_ != nullptr) {
        dirList_->driveCombo_ = this;
        NoteDirectory(dirList_->Directory());
    }
}

void TDriveComboBox::ChooseDrive(int index) {
    if (index < 0 || index >= static_cast<int>(drives_.size()))
        return;
    if (dirList_ == nullptr || DriveOf(dirList_->Directory()) == index) {
        SendMessageW(Handle(), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
        return;
    }
    try {
        // The directory left there may have gone meanwhile; the drive opens on what is left.
        dirList_->SetDirectory(
            browse::NearestExistingDirectory(drives_[static_cast<std::size_t>(index)].directory));
    } catch (...) {
        // The selector goes on showing the drive that the lists are on.
        SendMessageW(Handle(), CB_SETCURSEL, static_cast<WPARAM>(DriveOf(dirList_->Directory())),
                     0);
        throw;
    }
}

void TDriveComboBox::Notify(unsigned code) {
    if (Chosen(Handle(), code))
        ChooseDrive(ItemIndex());
}

// The file types.

TFilterComboBox::TFilterComboBox(TForm* form) : TControl(form, L"COMBOBOX", ComboStyle) {
    SetFilter("All files (*.*)|*.*");
}

void TFilterComboBox::Rescale() {
    TControl::Rescale();
    PlaceCombo(Handle(), Scale(Left()), Scale(Top()), Scale(Width()), Scale(Height()), Scale(80));
}

void TFilterComboBox::SetFilter(const std::string& filter) {
    filter_ = filter;
    masks_.clear();
    SendMessageW(Handle(), CB_RESETCONTENT, 0, 0);
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= filter.size();) {
        const std::size_t end = std::min(filter.find('|', start), filter.size());
        parts.push_back(filter.substr(start, end - start));
        start = end + 1;
    }
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        SendMessageW(Handle(), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(parts[i]).c_str()));
        masks_.push_back(parts[i + 1]);
    }
    SendMessageW(Handle(), CB_SETCURSEL, masks_.empty() ? static_cast<WPARAM>(-1) : 0, 0);
    if (fileList_ != nullptr)
        fileList_->SetMask(Mask());
}

std::string TFilterComboBox::Mask() const {
    const int index = ItemIndex();
    return index < 0 || index >= static_cast<int>(masks_.size())
               ? std::string("*.*")
               : masks_[static_cast<std::size_t>(index)];
}

int TFilterComboBox::ItemIndex() const {
    return ComboIndex(Handle());
}

std::string TFilterComboBox::Item(int index) const {
    return ComboItem(Handle(), index);
}

void TFilterComboBox::SetFileList(TFileListBox* fileList) {
    fileList_ = fileList;
    if (fileList_ != nullptr)
        fileList_->SetMask(Mask());
}

void TFilterComboBox::Notify(unsigned code) {
    if (fileList_ != nullptr && Chosen(Handle(), code) && ItemIndex() >= 0)
        fileList_->SetMask(Mask());
}

} // namespace kestrane::platform
