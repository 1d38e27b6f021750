#include "platform/widgets/win32/FileControls.h"

#include "platform/widgets/win32/SystemHeaders.h"
#include "platform/widgets/win32/Win32Text.h"

#include <algorithm>

namespace kestrane::platform {

namespace {

std::wstring Join(const std::wstring& directory, const std::wstring& name) {
    return directory.ends_with(L'\\') ? directory + name : directory + L'\\' + name;
}

bool SameName(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring FullPath(const std::wstring& path) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0)
            return {};
        if (length < full.size()) {
            full.resize(length);
            return full;
        }
        full.resize(length);
    }
}

// The name a handle's file has for the system, in the drive-letter form where there is one.
std::wstring FinalPath(HANDLE file) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0)
            return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(length);
    }
    if (path.starts_with(L"\\\\?\\UNC\\"))
        return L"\\\\" + path.substr(8);
    if (path.starts_with(L"\\\\?\\"))
        return path.substr(4);
    return path;
}

// The root of a path: "C:\" or "\\server\share\".
std::wstring RootOf(const std::wstring& path) {
    if (path.size() >= 2 && path[1] == L':')
        return path.substr(0, 2) + L'\\';
    if (path.starts_with(L"\\\\")) {
        const std::size_t share = path.find(L'\\', 2);
        if (share == std::wstring::npos)
            return path + L'\\';
        const std::size_t end = path.find(L'\\', share + 1);
        return (end == std::wstring::npos ? path : path.substr(0, end)) + L'\\';
    }
    return path;
}

// A directory in the form the system reports it (absolute, drive letter and colon, the letter
// case of the names on disk, no trailing backslash except at the root), or an error when it
// cannot be listed.
std::wstring Enterable(const std::string& directory) {
    const auto refused = [&] { return EDirectoryError("Cannot open directory " + directory); };
    std::wstring full = FullPath(Wide(directory));
    if (full.empty())
        throw refused();
    const DWORD attributes = GetFileAttributesW(full.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        throw refused();
    HANDLE handle =
        CreateFileW(full.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        if (std::wstring final = FinalPath(handle); !final.empty())
            full = std::move(final);
        CloseHandle(handle);
    }
    if (full.size() > RootOf(full).size() && full.ends_with(L'\\'))
        full.pop_back();
    if (full.size() == 2 && full[1] == L':')
        full += L'\\';
    WIN32_FIND_DATAW found{};
    HANDLE listing = FindFirstFileExW(Join(full, L"*").c_str(), FindExInfoBasic, &found,
                                      FindExSearchNameMatch, nullptr, 0);
    if (listing == INVALID_HANDLE_VALUE)
        throw refused();
    FindClose(listing);
    return full;
}

// The visible names of a directory of one kind, files or directories. Hidden names are left
// out, as are "." and "..".
std::vector<std::wstring> ReadNames(const std::wstring& directory, bool directories) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    HANDLE listing = FindFirstFileExW(Join(directory, L"*").c_str(), FindExInfoBasic, &found,
                                      FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (listing == INVALID_HANDLE_VALUE)
        return names;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L".." || (found.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN))
            continue;
        if (((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == directories)
            names.push_back(name);
    } while (FindNextFileW(listing, &found));
    FindClose(listing);
    return names;
}

// By name, letter case ignored; names that differ only in case keep a fixed order.
void SortNames(std::vector<std::wstring>& names) {
    std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
        const int order = CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                               static_cast<int>(b.size()), TRUE);
        return order != CSTR_EQUAL ? order == CSTR_LESS_THAN : a < b;
    });
}

std::wstring Upper(std::wstring text) {
    if (!text.empty())
        CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

bool Matches(std::wstring_view pattern, std::wstring_view name) {
    // Backtracking over the last star only: linear for the masks people type.
    std::size_t p = 0, n = 0, star = std::wstring_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == L'?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == L'*') {
            star = p++;
            resume = n;
        } else if (star != std::wstring_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*')
        ++p;
    return p == pattern.size();
}

std::vector<std::wstring> MaskPatterns(const std::string& mask) {
    std::vector<std::wstring> patterns;
    const std::wstring wide = Wide(mask);
    std::size_t start = 0;
    while (start <= wide.size()) {
        const std::size_t end = std::min(wide.find(L';', start), wide.size());
        std::wstring pattern = wide.substr(start, end - start);
        const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
        while (!pattern.empty() && blank(pattern.back()))
            pattern.pop_back();
        pattern.erase(pattern.begin(), std::find_if_not(pattern.begin(), pattern.end(), blank));
        // "*.*" means every file, dot or not, as it always has.
        if (pattern == L"*.*")
            pattern = L"*";
        if (!pattern.empty())
            patterns.push_back(Upper(pattern));
        start = end + 1;
    }
    return patterns;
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
}

constexpr DWORD ComboStyle = CBS_DROPDOWNLIST | CBS_HASSTRINGS | WS_VSCROLL;

} // namespace

std::string CurrentDirectory() {
    const DWORD length = GetCurrentDirectoryW(0, nullptr);
    std::wstring directory(length, L'\0');
    const DWORD got = GetCurrentDirectoryW(length, directory.data());
    if (got == 0 || got >= length)
        throw EDirectoryError("Cannot find the current directory");
    directory.resize(got);
    return Narrow(directory);
}

// The file list.

TFileListBox::TFileListBox(TForm* form) : TListBox(form, 0) {
    wideDirectory_ = Enterable(CurrentDirectory());
    directory_ = Narrow(wideDirectory_);
    watch_.OnChange = [this] { Refresh(); };
    watch_.Watch(wideDirectory_);
    ReadFileNames();
}

void TFileListBox::SetDirectory(const std::string& directory) {
    const std::wstring canonical = Enterable(directory);
    if (SameName(canonical, wideDirectory_))
        return;
    wideDirectory_ = canonical;
    directory_ = Narrow(canonical);
    // Watched before it is read, so that no change falls between the two.
    watch_.Watch(wideDirectory_);
    ReadFileNames();
}

void TFileListBox::SetMask(const std::string& mask) {
    if (mask == mask_)
        return;
    mask_ = mask;
    ReadFileNames();
}

std::vector<std::wstring> TFileListBox::MatchingNames() const {
    const std::vector<std::wstring> patterns = MaskPatterns(mask_);
    std::vector<std::wstring> names = ReadNames(wideDirectory_, false);
    std::erase_if(names, [&](const std::wstring& name) {
        const std::wstring upper = Upper(name);
        return std::none_of(patterns.begin(), patterns.end(),
                            [&](const std::wstring& pattern) { return Matches(pattern, upper); });
    });
    SortNames(names);
    return names;
}

void TFileListBox::ReadFileNames() {
    names_ = MatchingNames();
    Fill(names_, false);
}

void TFileListBox::Refresh() {
    std::vector<std::wstring> names = MatchingNames();
    if (names == names_)
        return;
    const int selected = ItemIndex();
    const std::wstring name = selected >= 0 ? WideItem(selected) : std::wstring();
    names_ = std::move(names);
    Fill(names_, true);
    if (!name.empty())
        SelectFile(Narrow(name));
}

std::string TFileListBox::FileName() const {
    const int index = ItemIndex();
    if (index < 0 || Count() == 0)
        return {};
    if (SendMessageW(Handle(), LB_GETSEL, static_cast<WPARAM>(index), 0) <= 0)
        return {};
    return Narrow(Join(wideDirectory_, WideItem(index)));
}

bool TFileListBox::SelectFile(const std::string& name) {
    const std::wstring wide = Wide(name);
    const auto found = std::find(names_.begin(), names_.end(), wide);
    if (found == names_.end()) {
        SetItemIndex(-1);
        return false;
    }
    SetItemIndex(static_cast<int>(found - names_.begin()));
    return true;
}

void TFileListBox::DoubleClicked() {
    if (OnDblClick)
        OnDblClick(this);
}

// The directory list.

TDirectoryListBox::TDirectoryListBox(TForm* form) : TListBox(form, LBS_OWNERDRAWFIXED) {
    wideDirectory_ = Enterable(CurrentDirectory());
    directory_ = Narrow(wideDirectory_);
    watch_.OnChange = [this] { Refresh(); };
    watch_.Watch(wideDirectory_);
    std::vector<std::wstring> subdirectories = ReadNames(wideDirectory_, true);
    SortNames(subdirectories);
    BuildList(subdirectories);
}

void TDirectoryListBox::SetDirectory(const std::string& directory) {
    const std::wstring canonical = Enterable(directory);
    if (SameName(canonical, wideDirectory_))
        return;
    wideDirectory_ = canonical;
    directory_ = Narrow(canonical);
    watch_.Watch(wideDirectory_);
    std::vector<std::wstring> subdirectories = ReadNames(wideDirectory_, true);
    SortNames(subdirectories);
    BuildList(subdirectories);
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

void TDirectoryListBox::BuildList(const std::vector<std::wstring>& subdirectories) {
    entries_.clear();
    const std::wstring root = RootOf(wideDirectory_);
    entries_.push_back({root, root, 0});
    int level = 0;
    std::wstring path = root;
    for (std::size_t start = root.size(); start < wideDirectory_.size();) {
        const std::size_t end = std::min(wideDirectory_.find(L'\\', start), wideDirectory_.size());
        const std::wstring part = wideDirectory_.substr(start, end - start);
        path = Join(path, part);
        entries_.push_back({path, part, ++level});
        start = end + 1;
    }
    const int current = static_cast<int>(entries_.size()) - 1;
    subdirectories_ = subdirectories;
    for (const std::wstring& name : subdirectories_)
        entries_.push_back({Join(wideDirectory_, name), name, level + 1});

    std::vector<std::wstring> shown;
    for (const Entry& entry : entries_)
        shown.push_back(entry.shown);
    Fill(shown, false);
    SetItemIndex(current);
}

void TDirectoryListBox::Refresh() {
    std::vector<std::wstring> subdirectories = ReadNames(wideDirectory_, true);
    SortNames(subdirectories);
    if (subdirectories == subdirectories_)
        return;
    const int selected = ItemIndex();
    const std::wstring path = selected >= 0 && selected < static_cast<int>(entries_.size())
                                  ? entries_[selected].path
                                  : std::wstring();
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
    return Narrow(entries_[static_cast<std::size_t>(row)].path);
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

void TDirectoryListBox::DrawItem(const void* drawItem) {
    const auto* draw = static_cast<const DRAWITEMSTRUCT*>(drawItem);
    if (draw->itemID == static_cast<UINT>(-1))
        return;
    const bool selected = (draw->itemState & ODS_SELECTED) != 0;
    HDC context = draw->hDC;
    FillRect(context, &draw->rcItem, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
    SetBkMode(context, TRANSPARENT);
    SetTextColor(context, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
    RECT text = draw->rcItem;
    text.left += Scale(2) + Indent(static_cast<int>(draw->itemID));
    const std::wstring shown = WideItem(static_cast<int>(draw->itemID));
    DrawTextW(context, shown.c_str(), static_cast<int>(shown.size()), &text,
              DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    if (draw->itemState & ODS_FOCUS)
        DrawFocusRect(context, &draw->rcItem);
}

// The drives.

TDriveComboBox::TDriveComboBox(TForm* form) : TControl(form, L"COMBOBOX", ComboStyle) {
    const DWORD length = GetLogicalDriveStringsW(0, nullptr);
    std::wstring roots(length + 1, L'\0');
    roots.resize(GetLogicalDriveStringsW(length, roots.data()));
    for (std::size_t start = 0; start < roots.size();) {
        const std::wstring root = roots.c_str() + start;
        start += root.size() + 1;
        if (root.empty())
            break;
        const UINT kind = GetDriveTypeW(root.c_str());
        if (kind == DRIVE_NO_ROOT_DIR || kind == DRIVE_UNKNOWN)
            continue;
        const std::wstring letter = root.substr(0, 2);
        TDrive drive{Narrow(root), {}, TDriveType::dtHardDisk, Narrow(root)};
        switch (kind) {
        case DRIVE_REMOVABLE:
            drive.type =
                (letter[0] == L'A' || letter[0] == L'B' || letter[0] == L'a' || letter[0] == L'b')
                    ? TDriveType::dtFloppy
                    : TDriveType::dtRemovable;
            break;
        case DRIVE_REMOTE:
            drive.type = TDriveType::dtNetwork;
            break;
        case DRIVE_CDROM:
            drive.type = TDriveType::dtCDROM;
            break;
        case DRIVE_RAMDISK:
            drive.type = TDriveType::dtRAMDisk;
            break;
        default:
            break;
        }
        // A floppy drive is not asked: that would spin up the disk for every start.
        if (drive.type == TDriveType::dtNetwork) {
            std::wstring remote(MAX_PATH, L'\0');
            DWORD size = static_cast<DWORD>(remote.size());
            if (WNetGetConnectionW(letter.c_str(), remote.data(), &size) == NO_ERROR)
                drive.name = Narrow(remote.c_str());
        } else if (drive.type != TDriveType::dtFloppy) {
            std::wstring label(MAX_PATH + 1, L'\0');
            if (GetVolumeInformationW(root.c_str(), label.data(), static_cast<DWORD>(label.size()),
                                      nullptr, nullptr, nullptr, nullptr, 0))
                drive.name = Narrow(label.c_str());
        }
        if (drive.type != TDriveType::dtFloppy) {
            if (const std::wstring current = FullPath(letter); !current.empty())
                drive.directory = Narrow(current);
        }
        const std::wstring shown =
            drive.name.empty() ? letter : letter + L"  [" + Wide(drive.name) + L"]";
        SendMessageW(Handle(), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(shown.c_str()));
        drives_.push_back(std::move(drive));
    }
    NoteDirectory(Narrow(Enterable(CurrentDirectory())));
}

void TDriveComboBox::Rescale() {
    TControl::Rescale();
    PlaceCombo(Handle(), Scale(Left()), Scale(Top()), Scale(Width()), Scale(Height()), Scale(160));
}

int TDriveComboBox::ItemIndex() const {
    return ComboIndex(Handle());
}

std::string TDriveComboBox::Item(int index) const {
    return ComboItem(Handle(), index);
}

int TDriveComboBox::DriveOf(const std::string& directory) const {
    const std::wstring root = RootOf(Wide(directory));
    for (std::size_t i = 0; i < drives_.size(); ++i)
        if (SameName(Wide(drives_[i].root), root))
            return static_cast<int>(i);
    return -1;
}

void TDriveComboBox::NoteDirectory(const std::string& directory) {
    const int drive = DriveOf(directory);
    if (drive >= 0)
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
        dirList_->SetDirectory(drives_[static_cast<std::size_t>(index)].directory);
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
