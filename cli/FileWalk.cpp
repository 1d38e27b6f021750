#include "cli/FileWalk.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>

#if defined(_WIN32)
#include "platform/WideText.h"

#include <windows.h>
#include <winternl.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kestrane::cli {

namespace {

bool IsBitmapName(std::string_view name) {
    if (name.size() < 4)
        return false;
    std::string extension(name.substr(name.size() - 4));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c | 0x20); });
    return extension == ".bmp";
}

#if defined(_WIN32)
// Names the walk makes are Windows paths, as a user of that system reads and types them.
constexpr char Separator = '\\';

bool EndsWithSeparator(const std::string& path) {
    return path.ends_with('/') || path.ends_with('\\') || (path.size() == 2 && path[1] == ':');
}
#else
constexpr char Separator = '/';

bool EndsWithSeparator(const std::string& path) {
    return path.ends_with('/');
}
#endif

#if defined(_WIN32)
// A directory named on the command line, as the system reads it: its last name without the dots
// and spaces it ends in. The names of what is found in it are made from that, since a name
// further on in a path keeps its spaces.
std::string AsTheSystemReadsIt(const std::string& path) {
    if (path.starts_with("\\\\?\\"))
        return path;
    const std::size_t last = path.find_last_of("\\:");
    const std::size_t start = last == std::string::npos ? 0 : last + 1;
    const std::size_t kept = path.find_last_not_of(". ");
    const std::size_t length = path.size() - start;
    // "." and ".." are steps, not names; a name of dots only is left to the system.
    if (kept == std::string::npos || kept < start ||
        (path.compare(start, length, ".") == 0 || path.compare(start, length, "..") == 0))
        return path;
    return path.substr(0, kept + 1);
}
#endif

// Puts `name` at the end of the path `directory`.
void Append(std::string& directory, const std::string& name) {
#if defined(_WIN32)
    // The usual form of a path reads a name without the dots and spaces it ends in, so as another
    // file's: from such a name on, the path is in the form the system takes as it stands.
    if ((name.ends_with('.') || name.ends_with(' ')) && !directory.starts_with("\\\\?\\"))
        directory = platform::NarrowText(platform::LongPath(platform::WidenText(directory)));
#endif
    if (!EndsWithSeparator(directory))
        directory += Separator;
    directory += name;
}

std::string Join(std::string directory, const std::string& name) {
    Append(directory, name);
    return directory;
}

using Identity = DirectoryIdentity;

// A directory's entry worth walking.
struct Entry {
    std::string name;
    bool isDirectory;
    // The directory's number on its volume when it was listed, where the listing says (Windows):
    // 0 when not known.
    std::uint64_t fileNumber = 0;

    bool operator<(const Entry& other) const { return name < other.name; }
};
using Entries = std::vector<Entry>;

// The next entries of a directory in byte order of their names, a bounded number at a time: a
// reading of the directory keeps the smallest names after the last one handed on, in a heap whose
// top is the greatest kept. Between two readings the directory may change: a name made that sorts
// before the last one read is not met, as if made after the walk went by, and one after it is; one
// removed before the reading that would keep it is not met (one removed later is handed on, and
// the batch says it cannot be opened); and as each reading keeps only names after the last one
// read before it, no name is handed on twice.
class Window {
public:
    // `after` is empty for the first reading: no name is.
    Window(Entries& entries, std::string_view after, std::size_t size)
        : entries_(entries), after_(after), size_(std::max<std::size_t>(size, 1)) {
        entries_.clear();
    }

    // Whether an entry named so, if worth walking, would be kept now; names left over for another
    // reading are noted.
    bool Wants(std::string_view name) {
        if (name <= after_)
            return false;
        if (entries_.size() < size_)
            return true;
        if (name < entries_.front().name)
            return true;
        more_ = true;
        return false;
    }
    // One that Wants.
    void Keep(Entry entry) {
        if (entries_.size() == size_) {
            std::pop_heap(entries_.begin(), entries_.end());
            entries_.pop_back();
            more_ = true;
        }
        entries_.push_back(std::move(entry));
        std::push_heap(entries_.begin(), entries_.end());
    }
    // The entries kept, in order; whether names were left over for another reading.
    bool Close() {
        std::sort_heap(entries_.begin(), entries_.end());
        // A directory changed while it is read may list a name twice.
        entries_.erase(std::unique(entries_.begin(), entries_.end(),
                                   [](const Entry& a, const Entry& b) { return a.name == b.name; }),
                       entries_.end());
        return more_;
    }

private:
    Entries& entries_;
    std::string_view after_;
    std::size_t size_;
    bool more_ = false;
};

#if defined(_WIN32)

// A path as the system is given it, at any length.
std::wstring SystemPath(const std::string& path) {
    const std::u16string wide = platform::LongPath(platform::WidenText(path));
    return {wide.begin(), wide.end()};
}

bool IsDirectory(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(SystemPath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using DirectoryHandle = std::unique_ptr<void, HandleCloser>;

constexpr ACCESS_MASK DirectoryAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ULONG ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Symbolic links and junctions; not the other kinds of reparse point, such as a folder of files
// kept in the cloud or deduplicated, which are the directories they seem to be. A tag that says
// nothing (Wine's, for a link of the system below) is taken for a link.
bool IsLink(DWORD attributes, DWORD reparseTag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (reparseTag == 0 || IsReparseTagNameSurrogate(reparseTag));
}

// A directory named on the command line: a link to one is followed, as POSIX does.
DirectoryHandle OpenNamed(const std::string& path) {
    HANDLE handle = CreateFileW(SystemPath(path).c_str(), DirectoryAccess, ShareAll, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return DirectoryHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// The directory listed as `name` in an open directory, opened through that directory so that no
// other name is looked up on the way. Nothing, with `swapped` set, when a link or a junction has
// come in its place since, which is opened as itself and not followed; nothing either when it is
// another file than the one listed.
DirectoryHandle OpenBelow(HANDLE parent, const std::string& name, std::uint64_t fileNumber,
                          bool& swapped) {
    const std::u16string wide = platform::WidenText(name);
    UNICODE_STRING text{};
    text.Buffer = const_cast<PWSTR>(reinterpret_cast<const wchar_t*>(wide.data()));
    text.Length = text.MaximumLength = static_cast<USHORT>(wide.size() * sizeof(char16_t));
    OBJECT_ATTRIBUTES attributes{};
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, parent, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    const NTSTATUS status =
        NtCreateFile(&handle, DirectoryAccess, &attributes, &io, nullptr, 0, ShareAll, FILE_OPEN,
                     FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT |
                         FILE_OPEN_FOR_BACKUP_INTENT,
                     nullptr, 0);
    if (status < 0)
        return nullptr;
    DirectoryHandle opened(handle);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
        return nullptr;
    if (IsLink(tag.FileAttributes, tag.ReparseTag)) {
        swapped = true;
        return nullptr;
    }
    // Wine opens a link of the system below it as what it leads to: that shows only here.
    BY_HANDLE_FILE_INFORMATION information{};
    if (fileNumber != 0 && GetFileInformationByHandle(handle, &information) &&
        (std::uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow) != fileNumber)
        return nullptr;
    return opened;
}

// The directory open as `directory`, opened again as itself, with no name looked up. Wine keeps
// what a handle listed and, asked to list from the start again, lists only that, less what has
// gone: a later reading of a directory takes a handle of its own.
DirectoryHandle OpenAgain(HANDLE directory) {
    HANDLE handle = ReOpenFile(directory, DirectoryAccess, ShareAll, FILE_FLAG_BACKUP_SEMANTICS);
    return DirectoryHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// Which file an open directory is: its volume and its number there; nothing when unknown.
std::optional<Identity> IdentityOf(HANDLE directory) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(directory, &information))
        return std::nullopt;
    return Identity{information.dwVolumeSerialNumber,
                    std::uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow};
}

// Which directory a name leads to now.
std::optional<Identity> IdentityNamed(const std::string& path) {
    const DirectoryHandle named = OpenNamed(path);
    return named ? IdentityOf(named.get()) : std::nullopt;
}

// From the first entry on; false when the directory cannot be read.
bool ReadEntries(HANDLE directory, Window& window) {
    // Entries are aligned to 8 bytes within the buffer.
    std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
    const auto size = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(directory, kind, buffer.data(), size)) {
        kind = FileIdBothDirectoryInfo;
        const auto* at = reinterpret_cast<const char*>(buffer.data());
        for (;;) {
            const auto* found = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
            const std::u16string wide(reinterpret_cast<const char16_t*>(found->FileName),
                                      found->FileNameLength / sizeof(char16_t));
            std::string name = platform::NarrowText(wide);
            const DWORD attributes = found->FileAttributes;
            // A link or a junction to a directory is the entry itself, not what it leads to.
            // The size of extended attributes holds a reparse point's tag instead.
            const bool isDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                                     !IsLink(attributes, static_cast<DWORD>(found->EaSize));
            if (!name.starts_with('.') && (attributes & FILE_ATTRIBUTE_HIDDEN) == 0 &&
                (isDirectory ||
                 ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && IsBitmapName(name))) &&
                window.Wants(name))
                window.Keep({std::move(name), isDirectory,
                             static_cast<std::uint64_t>(found->FileId.QuadPart)});
            if (found->NextEntryOffset == 0)
                break;
            at += found->NextEntryOffset;
        }
    }
    // An empty drive root has not even "." to list.
    return GetLastError() == ERROR_NO_MORE_FILES || GetLastError() == ERROR_FILE_NOT_FOUND;
}

#else

bool IsDirectory(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

struct StreamCloser {
    void operator()(DIR* stream) const { closedir(stream); }
};
using DirectoryHandle = std::unique_ptr<DIR, StreamCloser>;

DirectoryHandle OpenStream(int fd) {
    if (fd < 0)
        return nullptr;
    DIR* stream = fdopendir(fd);
    if (stream == nullptr)
        close(fd);
    return DirectoryHandle(stream);
}

// A directory named on the command line: a link to one is followed.
DirectoryHandle OpenNamed(const std::string& path) {
    return OpenStream(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// What a name in an open directory stands for now, opened through that directory: whatever
// has come in place of the directory listed there since, no other name is looked up on the way,
// and a symbolic link is not followed.
DirectoryHandle OpenBelow(DIR* parent, const std::string& name, std::uint64_t, bool& swapped) {
    const int fd =
        openat(dirfd(parent), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
        struct stat status {};
        swapped = fstatat(dirfd(parent), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISLNK(status.st_mode);
    }
    return OpenStream(fd);
}

std::optional<Identity> IdentityOf(DIR* directory) {
    struct stat status {};
    if (fstat(dirfd(directory), &status) != 0)
        return std::nullopt;
    return Identity{static_cast<std::uint64_t>(status.st_dev), status.st_ino};
}

std::optional<Identity> IdentityNamed(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return Identity{static_cast<std::uint64_t>(status.st_dev), status.st_ino};
}

// From the first entry on; false when the directory cannot be read.
bool ReadEntries(DIR* stream, Window& window) {
    rewinddir(stream);
    errno = 0;
    for (dirent* entry = readdir(stream); entry != nullptr; errno = 0, entry = readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with('.'))
            continue;
        // Every entry is met at every reading: only one that may be kept is looked at further.
        const bool bitmapName = IsBitmapName(name);
        if ((!bitmapName && entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) ||
            !window.Wants(name))
            continue;
        bool isDirectory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            // A file system that does not say: the entry itself, not what a link leads to.
            struct stat status {};
            isDirectory =
                fstatat(dirfd(stream), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(status.st_mode);
        }
        if (isDirectory || bitmapName)
            window.Keep({std::string(name), isDirectory});
    }
    return errno == 0;
}

#endif

} // namespace

std::string FoundIn::Path() const {
    std::vector<const FoundIn*> steps;
    for (const FoundIn* at = this; at != nullptr; at = at->above_.get())
        steps.push_back(at);
    std::size_t length = 0;
    for (const FoundIn* step : steps)
        length += step->name_.size() + 1;
    std::string path;
    path.reserve(length);
    path = steps.back()->name_;
    for (auto step = steps.rbegin() + 1; step != steps.rend(); ++step)
        Append(path, (*step)->name_);
    return path;
}

bool FoundIn::StillNamed() const {
    const std::optional<Identity> named = IdentityNamed(Path());
#if !defined(_WIN32)
    // A name longer than the system takes leads nowhere, now or when the file is opened by it:
    // the batch then says why itself.
    if (!named && errno == ENAMETOOLONG)
        return true;
#endif
    return named == identity_;
}

namespace {

// Directories held open at once. The batch keeps the rest of the process's descriptors for the
// files under way; one further above is let go of and opened again by its name when the walk
// comes back to it, which is then checked to be the directory read.
constexpr std::size_t MostHeldOpen = 4;

} // namespace

// A directory being walked: held open while the walk is below it (or opened again and checked
// when the walk comes back to it), so that each subdirectory is opened through it and not by a
// path that may lead elsewhere by then.
struct FileWalk::Directory {
    DirectoryHandle handle; // none while it is let go of
    Identity identity;
    std::shared_ptr<const FoundIn> foundIn; // for the files found in it
    Entries entries;                        // the ones read last
    std::size_t next = 0;
    bool more = false; // names left after the ones read, for another reading
};

FileWalk::FileWalk(std::vector<std::string> arguments, bool recursive, std::string excluded,
                   std::function<bool()> stop, std::size_t namesAtOnce)
    : arguments_(std::move(arguments)), recursive_(recursive), excluded_(std::move(excluded)),
      stop_(std::move(stop)), namesAtOnce_(namesAtOnce) {}

FileWalk::~FileWalk() = default;

bool FileWalk::Enter(const std::string& name, std::uint64_t fileNumber) {
    auto directory = std::make_unique<Directory>();
    bool swapped = false;
    directory->handle = open_.empty()
                            ? OpenNamed(name)
                            : OpenBelow(open_.back()->handle.get(), name, fileNumber, swapped);
    if (!directory->handle)
        // A directory that became a link since its parent was listed is passed over, as a link
        // found in the listing is.
        return swapped;
    const std::optional<Identity> identity = IdentityOf(directory->handle.get());
    if (!identity)
        return false;
    if (!excluded_.empty() && identity == IdentityNamed(excluded_))
        return true;
#if !defined(_WIN32)
    // A directory mounted again below itself would be walked round and round, each file found
    // many times over: it is passed over, as a link to a directory is. Windows makes such a way
    // round only through a reparse point, which is not followed; and Wine numbers the roots of
    // several file systems alike.
    for (const std::unique_ptr<Directory>& above : open_)
        if (above->identity == *identity)
            return true;
#endif
    directory->identity = *identity;
    directory->foundIn =
        std::make_shared<FoundIn>(open_.empty() ? nullptr : open_.back()->foundIn, name, *identity);
    if (!ReadOn(*directory))
        return false;
    open_.push_back(std::move(directory));
    LetGoOfTheOutermost();
    return true;
}

bool FileWalk::ReadOn(Directory& directory) const {
    // The last name read is the first a new reading passes over: kept until the entries are.
    std::string after;
    if (!directory.entries.empty())
        after = std::move(directory.entries.back().name);
#if defined(_WIN32)
    if (!after.empty()) {
        DirectoryHandle again = OpenAgain(directory.handle.get());
        if (!again)
            return false;
        directory.handle = std::move(again);
    }
#endif
    Window window(directory.entries, after, namesAtOnce_);
    if (!ReadEntries(directory.handle.get(), window))
        return false;
    directory.more = window.Close();
    directory.next = 0;
    return true;
}

void FileWalk::LetGoOfTheOutermost() {
    std::size_t held = 0;
    for (auto at = open_.rbegin(); at != open_.rend(); ++at)
        if ((*at)->handle && ++held > MostHeldOpen)
            (*at)->handle.reset();
}

bool FileWalk::HoldInnermost() {
    Directory& directory = *open_.back();
    if (directory.handle)
        return true;
    DirectoryHandle again = OpenNamed(directory.foundIn->Path());
    if (!again || IdentityOf(again.get()) != directory.identity)
        return false;
    directory.handle = std::move(again);
    LetGoOfTheOutermost();
    return true;
}

std::optional<FoundFile> FileWalk::Next() {
    for (;;) {
        // A tree of directories without a picture may take long to read, with nothing handed
        // out meanwhile for the batch to stop between.
        if (stop_ && stop_())
            return std::nullopt;
        if (open_.empty()) {
            if (nextArgument_ == arguments_.size())
                return std::nullopt;
            std::string argument = arguments_[nextArgument_++];
            // A directory given by name is walked even when the name is a link to it.
            if (!recursive_ || argument == "-" || !IsDirectory(argument))
                return FoundFile{std::move(argument), {}, {}};
#if defined(_WIN32)
            std::replace(argument.begin(), argument.end(), '/', Separator);
            argument = AsTheSystemReadsIt(argument);
#endif
            if (!Enter(argument))
                return FoundFile{argument, "Cannot open directory " + argument + ".", {}};
            continue;
        }
        Directory& directory = *open_.back();
        const auto cannotGoOn = [&] {
            const std::string path = directory.foundIn->Path();
            open_.pop_back();
            return FoundFile{path, "Cannot open directory " + path + ".", {}};
        };
        if (directory.next == directory.entries.size()) {
            if (!directory.more) {
                open_.pop_back();
                continue;
            }
            // Its name leads elsewhere now, or it can no longer be read: what is left of it is
            // not walked.
            if (!HoldInnermost() || !ReadOn(directory))
                return cannotGoOn();
            continue;
        }
        const Entry& entry = directory.entries[directory.next++];
        if (!entry.isDirectory)
            return FoundFile{Join(directory.foundIn->Path(), entry.name), {}, directory.foundIn};
        // Its name leads elsewhere now: what is left of it is not walked.
        if (!HoldInnermost())
            return cannotGoOn();
        if (!Enter(entry.name, entry.fileNumber)) {
            std::string path = Join(directory.foundIn->Path(), entry.name);
            return FoundFile{path, "Cannot open directory " + path + ".", {}};
        }
    }
}

} // namespace kestrane::cli
