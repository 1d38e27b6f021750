// The Win32 back end of the file-system interface.

#include "platform/FileSystem.h"
#include "platform/WideText.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <utility>
#include <vector>
#include <windows.h>
// After windows.h, which it needs.
#include <restartmanager.h>

namespace kestrane::platform {

namespace {

struct OpenFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::wstring path; // as opened: Windows opens nothing relative to a handle
};

// Descriptors stand for open handles, with the paths they were opened by. Workers of a batch
// open and close files at once.
class HandleTable {
public:
    int Add(HANDLE handle, std::wstring path) {
        const std::lock_guard lock(mutex_);
        const auto free = std::find_if(entries_.begin(), entries_.end(),
                                       [](const auto& entry) { return !entry.has_value(); });
        const auto index = static_cast<std::size_t>(free - entries_.begin());
        if (free == entries_.end())
            entries_.emplace_back();
        entries_[index] = OpenFile{handle, std::move(path)};
        return static_cast<int>(index);
    }

    std::optional<OpenFile> Find(int fd) {
        const std::lock_guard lock(mutex_);
        if (fd < 0 || static_cast<std::size_t>(fd) >= entries_.size())
            return std::nullopt;
        return entries_[fd];
    }

    std::optional<OpenFile> Take(int fd) {
        const std::lock_guard lock(mutex_);
        if (fd < 0 || static_cast<std::size_t>(fd) >= entries_.size())
            return std::nullopt;
        return std::exchange(entries_[fd], std::nullopt);
    }

private:
    std::mutex mutex_;
    std::vector<std::optional<OpenFile>> entries_;
};

HandleTable& Table() {
    static HandleTable table;
    return table;
}

int ErrnoFor(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    // Another program holds the file without sharing it, or the old file cannot be removed for
    // that reason.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
    case ERROR_UNABLE_TO_REMOVE_REPLACED:
        return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
        return ENOTSUP;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_CANT_RESOLVE_FILENAME:
        return ELOOP;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    default:
        return EIO;
    }
}

int Fail(int error) {
    errno = error;
    return -1;
}

int FailWithLastError() {
    return Fail(ErrnoFor(GetLastError()));
}

std::wstring Wide(const std::string& text) {
    const std::u16string wide = WidenText(text);
    return {wide.begin(), wide.end()};
}

std::string Narrow(const std::wstring& text) {
    return NarrowText(std::u16string(text.begin(), text.end()));
}

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// Every path the layer gives the system, in the form that is not held to MAX_PATH characters.
std::wstring Long(const std::wstring& path) {
    const std::u16string wide = LongPath(std::u16string(path.begin(), path.end()));
    return {wide.begin(), wide.end()};
}

// The path of `name` in the directory that `directory` stands for.
std::optional<std::wstring> PathIn(int directory, const std::string& name) {
    if (directory == AT_FDCWD)
        return Wide(name);
    const std::optional<OpenFile> open = Table().Find(directory);
    if (!open)
        return std::nullopt;
    std::wstring path = open->path;
    if (!path.empty() && !IsSeparator(path.back()))
        path += L'\\';
    return path + Wide(name);
}

HANDLE HandleOf(int fd) {
    const std::optional<OpenFile> open = Table().Find(fd);
    return open ? open->handle : INVALID_HANDLE_VALUE;
}

std::int64_t Ticks(std::uint32_t high, std::uint32_t low) {
    return static_cast<std::int64_t>(std::uint64_t{high} << 32 | low);
}

FileTime FromTicks(std::int64_t ticks) {
    // Windows counts in tenths of microseconds.
    return {ticks / 10'000'000, ticks % 10'000'000 * 100};
}

FILETIME ToFileTime(const FileTime& time) {
    const auto ticks =
        static_cast<std::uint64_t>(time.seconds * 10'000'000 + time.nanoseconds / 100);
    return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// Symbolic links and junctions, not the other kinds of reparse point (deduplicated or cloud
// files), which read as the files they stand for.
bool IsLink(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
        return false;
    return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           IsReparseTagNameSurrogate(tag.ReparseTag);
}

int StatusOf(HANDLE handle, FileStatus& status) {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandle(handle, &info) ||
        !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        return FailWithLastError();
    status = {};
    // The volume's serial number and the file's index on it: what says it is the same file.
    status.device = info.dwVolumeSerialNumber;
    status.inode = static_cast<std::uint64_t>(Ticks(info.nFileIndexHigh, info.nFileIndexLow));
    status.size = Ticks(info.nFileSizeHigh, info.nFileSizeLow);
    status.links = info.nNumberOfLinks;
    status.windowsAttributes = info.dwFileAttributes;
    status.accessed =
        FromTicks(Ticks(info.ftLastAccessTime.dwHighDateTime, info.ftLastAccessTime.dwLowDateTime));
    status.modified =
        FromTicks(Ticks(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
    status.changed = FromTicks(basic.ChangeTime.QuadPart);
    const bool readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    // A console, a pipe or a link is no file to optimize: it has no type here.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        status.mode = S_IFDIR | 0777;
    else if (GetFileType(handle) == FILE_TYPE_DISK && !IsLink(handle))
        status.mode = S_IFREG | (readOnly ? 0444 : 0666);
    return 0;
}

// Where a read or write of a handle opened without a position of its own takes place.
OVERLAPPED At(std::int64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return at;
}

HANDLE OpenPath(const std::wstring& path, DWORD access, DWORD share, DWORD creation, DWORD flags) {
    return CreateFileW(Long(path).c_str(), access, share, nullptr, creation, flags, nullptr);
}

} // namespace

// Hard links on NTFS; the rest a save does by ReplaceFileW.
Capabilities FileSystem::Can() const {
    Capabilities can;
    can.hardLinks = true;
    can.replaceFile = true;
    return can;
}

int FileSystem::ResolvePath(const std::string& path, std::string& resolved) {
    const HANDLE handle =
        OpenPath(Wide(path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE)
        return FailWithLastError();
    std::wstring final(MAX_PATH, L'\0');
    DWORD length = 0;
    for (;;) {
        length = GetFinalPathNameByHandleW(handle, final.data(), static_cast<DWORD>(final.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length < final.size())
            break;
        final.resize(length + 1);
    }
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (length == 0)
        return Fail(ErrnoFor(error));
    final.resize(length);
    if (final.starts_with(L"\\\\?\\UNC\\"))
        final = L"\\\\" + final.substr(8);
    else if (final.starts_with(L"\\\\?\\"))
        final = final.substr(4);
    resolved = Narrow(final);
    return 0;
}

int FileSystem::OpenDirectory(const std::string& path) {
    // Not shared for removal: while it is held, the directory cannot be renamed or removed, so
    // the path it was opened by keeps leading to it.
    const std::wstring wide = Wide(path);
    const HANDLE handle = OpenPath(wide, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE)
        return FailWithLastError();
    return Table().Add(handle, wide);
}

int FileSystem::OpenAt(int directory, const std::string& name, int flags, mode_t) {
    const std::optional<std::wstring> path = PathIn(directory, name);
    if (!path)
        return Fail(EBADF);
    DWORD access = GENERIC_READ;
    if ((flags & O_RDWR) != 0)
        access = GENERIC_READ | GENERIC_WRITE;
    else if ((flags & O_WRONLY) != 0)
        access = GENERIC_WRITE;
    DWORD creation = OPEN_EXISTING;
    if ((flags & O_CREAT) != 0)
        creation = (flags & O_EXCL) != 0 ? CREATE_NEW : OPEN_ALWAYS;
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    if ((flags & O_NOFOLLOW) != 0)
        attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
    if ((flags & O_DIRECTORY) != 0)
        attributes |= FILE_FLAG_BACKUP_SEMANTICS;
    // Shared for reading only: from here to the save, no other program may write, rename or
    // remove the file.
    const DWORD share =
        (flags & O_DIRECTORY) != 0 ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ;
    HANDLE handle = OpenPath(*path, access, share, creation, attributes);
    if (handle == INVALID_HANDLE_VALUE)
        return FailWithLastError();
    if ((flags & O_NOFOLLOW) != 0) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
            (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            CloseHandle(handle);
            if (IsReparseTagNameSurrogate(tag.ReparseTag))
                return Fail(ELOOP);
            // Not a link: the file it stands for is opened.
            handle = OpenPath(*path, access, share, creation,
                              attributes & ~DWORD{FILE_FLAG_OPEN_REPARSE_POINT});
            if (handle == INVALID_HANDLE_VALUE)
                return FailWithLastError();
        }
    }
    if ((flags & O_DIRECTORY) != 0) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(handle, &info) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            CloseHandle(handle);
            return Fail(ENOTDIR);
        }
    }
    return Table().Add(handle, *path);
}

int FileSystem::CreateUnnamed(int, mode_t) {
    return Fail(ENOTSUP);
}

int FileSystem::MakeDirectory(int directory, const std::string& name, mode_t) {
    const std::optional<std::wstring> path = PathIn(directory, name);
    if (!path)
        return Fail(EBADF);
    return CreateDirectoryW(Long(*path).c_str(), nullptr) ? 0 : FailWithLastError();
}

int FileSystem::Status(int fd, FileStatus& status) {
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE)
        return Fail(EBADF);
    return StatusOf(handle, status);
}

int FileSystem::StatusAt(int directory, const std::string& name, FileStatus& status) {
    const std::optional<std::wstring> path = PathIn(directory, name);
    if (!path)
        return Fail(EBADF);
    // Reading attributes only conflicts with no other program's way of sharing the file.
    const HANDLE handle = OpenPath(
        *path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (handle == INVALID_HANDLE_VALUE)
        return FailWithLastError();
    const int result = StatusOf(handle, status);
    const int error = errno;
    CloseHandle(handle);
    errno = error;
    return result;
}

int FileSystem::StatusOfPath(const std::string& path, FileStatus& status) {
    const HANDLE handle = OpenPath(Wide(path), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE)
        return FailWithLastError();
    const int result = StatusOf(handle, status);
    const int error = errno;
    CloseHandle(handle);
    errno = error;
    return result;
}

int FileSystem::MayWrite(int directory, const std::string& name) {
    const std::optional<std::wstring> path = PathIn(directory, name);
    if (!path)
        return Fail(EBADF);
    const DWORD attributes = GetFileAttributesW(Long(*path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return FailWithLastError();
    // The read-only attribute protects a file as a missing write permission does elsewhere.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return Fail(EACCES);
    return 0;
}

ssize_t FileSystem::ReadAt(int fd, void* data, std::size_t size, std::int64_t offset) {
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE)
        return Fail(EBADF);
    OVERLAPPED at = At(offset);
    DWORD got = 0;
    const auto length = static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30));
    if (!ReadFile(handle, data, length, &got, &at))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : FailWithLastError();
    return static_cast<ssize_t>(got);
}

ssize_t FileSystem::WriteAt(int fd, const void* data, std::size_t size, std::int64_t offset) {
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE)
        return Fail(EBADF);
    OVERLAPPED at = At(offset);
    DWORD written = 0;
    const auto length = static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30));
    if (!WriteFile(handle, data, length, &written, &at))
        return FailWithLastError();
    return static_cast<ssize_t>(written);
}

ssize_t FileSystem::CopyRange(int, std::int64_t, int, std::int64_t, std::size_t) {
    return Fail(ENOTSUP);
}

int FileSystem::Truncate(int fd, std::int64_t size) {
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE)
        return Fail(EBADF);
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    return SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end)
               ? 0
               : FailWithLastError();
}

int FileSystem::Flush(int fd) {
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE)
        return Fail(EBADF);
    return FlushFileBuffers(handle) ? 0 : FailWithLastError();
}

// Flushing a whole volume takes an administrator's handle to it; the replacing calls write
// through instead.
int FileSystem::FlushFileSystem(int) {
    return Fail(ENOTSUP);
}

// Windows locks ranges of bytes against other handles' reads and writes, not a file against
// other lockers; nothing here is saved in place, which is what such a lock is taken for.
int FileSystem::Lock(int, bool) {
    return Fail(ENOTSUP);
}

int FileSystem::ShareLock(int) {
    return Fail(ENOTSUP);
}

int FileSystem::ChangeOwner(int, uid_t, gid_t) {
    return Fail(ENOTSUP);
}

int FileSystem::ChangeMode(int fd, mode_t mode) {
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE)
        return Fail(EBADF);
    // Of the permission bits, Windows keeps one: whether the file may be written.
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        return FailWithLastError();
    const DWORD before = basic.FileAttributes;
    if ((mode & S_IWUSR) != 0)
        basic.FileAttributes &= ~DWORD{FILE_ATTRIBUTE_READONLY};
    else
        basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
    if (basic.FileAttributes == before)
        return 0;
    if (basic.FileAttributes == 0)
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)
               ? 0
               : FailWithLastError();
}

int FileSystem::SetTimes(int fd, const FileTime& accessed, const FileTime& modified) {
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE)
        return Fail(EBADF);
    const FILETIME access = ToFileTime(accessed);
    const FILETIME write = ToFileTime(modified);
    return SetFileTime(handle, nullptr, &access, &write) ? 0 : FailWithLastError();
}

// Alternate streams and security descriptors are carried over by ReplaceFileW, not one by one.
int FileSystem::ListAttributes(int, std::vector<std::string>& names) {
    names.clear();
    return 0;
}

int FileSystem::GetAttribute(int, const std::string&, std::vector<std::uint8_t>&) {
    return Fail(ENOTSUP);
}

int FileSystem::SetAttribute(int, const std::string&, const std::vector<std::uint8_t>&) {
    return Fail(ENOTSUP);
}

int FileSystem::RemoveAttribute(int, const std::string&) {
    return Fail(ENOTSUP);
}

int FileSystem::Link(int fd, int directory, const std::string& name) {
    const std::optional<OpenFile> open = Table().Find(fd);
    const std::optional<std::wstring> path = PathIn(directory, name);
    if (!open || !path)
        return Fail(EBADF);
    return CreateHardLinkW(Long(*path).c_str(), Long(open->path).c_str(), nullptr)
               ? 0
               : FailWithLastError();
}

int FileSystem::LinkAt(int directory, const std::string& from, const std::string& to) {
    const std::optional<std::wstring> fromPath = PathIn(directory, from);
    const std::optional<std::wstring> toPath = PathIn(directory, to);
    if (!fromPath || !toPath)
        return Fail(EBADF);
    return CreateHardLinkW(Long(*toPath).c_str(), Long(*fromPath).c_str(), nullptr)
               ? 0
               : FailWithLastError();
}

// A hint that Windows takes no part of: FlushFileBuffers does the work.
// Files are not mapped here: a replacement is written a block at a time.
void* FileSystem::MapForWriting(int, std::int64_t, std::size_t) {
    errno = ENOTSUP;
    return nullptr;
}

bool FileSystem::InMemory(int) {
    return false;
}

// A file's last close frees nothing that takes long enough to hand to another process.
int FileSystem::HandToCloser(int) {
    return Fail(ENOTSUP);
}

// Nothing asks it here: a file is never handed to a closer.
std::int64_t FileSystem::FreeRoom(int) {
    return Fail(ENOTSUP);
}

// No cache of names that were not found to rely on.
bool FileSystem::KeepsMissingNames(int) {
    return false;
}

int FileSystem::Unmap(void*, std::size_t) {
    return Fail(ENOTSUP);
}

int FileSystem::StartWriteBack(int fd, std::int64_t offset, std::int64_t size) {
    (void)fd, (void)offset, (void)size;
    return 0;
}

// Windows trades no names in one step; the save replaces the file with ReplaceFileW instead.
int FileSystem::Exchange(int directory, const std::string& from, const std::string& to) {
    (void)directory, (void)from, (void)to;
    return Fail(ENOSYS);
}

namespace {
int Move(int directory, const std::string& from, const std::string& to, DWORD flags) {
    const std::optional<std::wstring> fromPath = PathIn(directory, from);
    const std::optional<std::wstring> toPath = PathIn(directory, to);
    if (!fromPath || !toPath)
        return Fail(EBADF);
    return MoveFileExW(Long(*fromPath).c_str(), Long(*toPath).c_str(),
                       flags | MOVEFILE_WRITE_THROUGH)
               ? 0
               : FailWithLastError();
}
} // namespace

int FileSystem::Rename(int directory, const std::string& from, const std::string& to) {
    return Move(directory, from, to, MOVEFILE_REPLACE_EXISTING);
}

int FileSystem::RenameNoReplace(int directory, const std::string& from, const std::string& to) {
    return Move(directory, from, to, 0);
}

int FileSystem::Replace(int directory, const std::string& from, const std::string& to) {
    const std::optional<std::wstring> fromPath = PathIn(directory, from);
    const std::optional<std::wstring> toPath = PathIn(directory, to);
    if (!fromPath || !toPath)
        return Fail(EBADF);
    if (ReplaceFileW(Long(*toPath).c_str(), Long(*fromPath).c_str(), nullptr,
                     REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                     nullptr))
        return 0;
    // A file system that cannot carry all that over.
    const DWORD error = GetLastError();
    if (error == ERROR_INVALID_PARAMETER || error == ERROR_CALL_NOT_IMPLEMENTED)
        return Fail(ENOTSUP);
    return Fail(ErrnoFor(error));
}

int FileSystem::MayReplace(int directory, const std::string& name) {
    const std::optional<std::wstring> path = PathIn(directory, name);
    if (!path)
        return Fail(EBADF);
    const HANDLE probe = OpenPath(*path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT);
    if (probe == INVALID_HANDLE_VALUE)
        return FailWithLastError();
    CloseHandle(probe);
    return 0;
}

int FileSystem::SetWindowsAttributes(int directory, const std::string& name,
                                     std::uint32_t attributes) {
    const std::optional<std::wstring> path = PathIn(directory, name);
    if (!path)
        return Fail(EBADF);
    return SetFileAttributesW(Long(*path).c_str(), attributes) ? 0 : FailWithLastError();
}

int FileSystem::Remove(int directory, const std::string& name) {
    const std::optional<std::wstring> path = PathIn(directory, name);
    if (!path)
        return Fail(EBADF);
    return DeleteFileW(Long(*path).c_str()) ? 0 : FailWithLastError();
}

// The Restart Manager's list of the programs that use the file.
int FileSystem::Holders(int directory, const std::string& name,
                        std::vector<std::string>& programs) {
    programs.clear();
    const std::optional<std::wstring> path = PathIn(directory, name);
    if (!path)
        return Fail(EBADF);
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (RmStartSession(&session, 0, key) != ERROR_SUCCESS)
        return Fail(ENOTSUP);
    LPCWSTR files[] = {path->c_str()};
    std::vector<RM_PROCESS_INFO> found;
    UINT needed = 0;
    UINT count = 0;
    DWORD reasons = 0;
    DWORD result = RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr);
    if (result == ERROR_SUCCESS)
        result = RmGetList(session, &needed, &count, nullptr, &reasons);
    if (result == ERROR_MORE_DATA) {
        found.resize(needed);
        count = needed;
        result = RmGetList(session, &needed, &count, found.data(), &reasons);
    }
    RmEndSession(session);
    if (result != ERROR_SUCCESS)
        return Fail(ENOTSUP);
    for (UINT index = 0; index < count && index < found.size(); ++index)
        programs.push_back(Narrow(found[index].strAppName));
    return 0;
}

// A save here never writes into the file, and keeps no notes of saves under way: nothing asks
// for these.
int FileSystem::Reserve(int, std::int64_t, std::int64_t) {
    return Fail(ENOTSUP);
}

int FileSystem::RemoveEmptyDirectory(int, const std::string&) {
    return Fail(ENOTSUP);
}

int FileSystem::ListDirectory(int, std::vector<std::string>& names) {
    names.clear();
    return Fail(ENOTSUP);
}

int FileSystem::VolumeIdentity(int, std::string& identity) {
    identity.clear();
    return Fail(ENOTSUP);
}

// Nobody else may write a held file, so there is nothing to watch for.
int FileSystem::WatchForChanges(int) {
    return Fail(ENOTSUP);
}

int FileSystem::ChangesNoted(int) {
    return Fail(ENOTSUP);
}

int FileSystem::Close(int fd) {
    const std::optional<OpenFile> open = Table().Take(fd);
    if (!open)
        return Fail(EBADF);
    return CloseHandle(open->handle) ? 0 : FailWithLastError();
}

} // namespace kestrane::platform
