#include "cli/FileWalk.h"

#include <algorithm>
#include <cerrno>

#if defined(_WIN32)
#include "cli/PathText.h"
#include "platform/WideText.h"

#include <filesystem>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace kestrane::cli {

namespace {

bool IsBitmapName(const std::string& name) {
    if (name.size() < 4)
        return false;
    std::string extension = name.substr(name.size() - 4);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c | 0x20); });
    return extension == ".bmp";
}

bool EndsWithSeparator(const std::string& path) {
#if defined(_WIN32)
    return path.ends_with('/') || path.ends_with('\\') || (path.size() == 2 && path[1] == ':');
#else
    return path.ends_with('/');
#endif
}

std::string Join(const std::string& directory, const std::string& name) {
    return EndsWithSeparator(directory) ? directory + name : directory + "/" + name;
}

// A directory's entries worth walking: name, and whether it is a directory.
using Entries = std::vector<std::pair<std::string, bool>>;

#if defined(_WIN32)

std::wstring Wide(const std::string& text) {
    const std::u16string wide = platform::WidenText(text);
    return {wide.begin(), wide.end()};
}

bool IsDirectory(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_directory(PathOf(path), error);
}

// Whether two names are the same directory: the same volume and the same file on it.
bool SameDirectory(const std::string& one, const std::string& other) {
    const auto identity = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& information) {
        HANDLE handle = CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            return false;
        const bool known = GetFileInformationByHandle(handle, &information) != 0;
        CloseHandle(handle);
        return known;
    };
    BY_HANDLE_FILE_INFORMATION first{}, second{};
    return identity(one, first) && identity(other, second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

// False when the directory cannot be read.
bool ReadEntries(const std::string& path, Entries& entries) {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileExW(Wide(Join(path, "*")).c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        // An empty drive root has not even "." to find.
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        const std::wstring wide = found.cFileName;
        std::string name = platform::NarrowText(std::u16string(wide.begin(), wide.end()));
        if (name.starts_with('.') || (found.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0)
            continue;
        // A link or a junction to a directory is the entry itself, not what it leads to.
        const bool isDirectory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                                 (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !isDirectory)
            continue;
        if (isDirectory || IsBitmapName(name))
            entries.emplace_back(std::move(name), isDirectory);
    } while (FindNextFileW(search, &found));
    const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(search);
    return complete;
}

#else

bool IsDirectory(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

#endif

} // namespace

// A directory's entries, read and sorted when the walk enters it.
struct FileWalk::Directory {
    std::string path;
    Entries entries;
    std::size_t next = 0;
};

FileWalk::FileWalk(std::vector<std::string> arguments, bool recursive, std::string excluded)
    : arguments_(std::move(arguments)), recursive_(recursive), excluded_(std::move(excluded)) {}

FileWalk::~FileWalk() = default;

bool FileWalk::Enter(const std::string& path) {
#if defined(_WIN32)
    if (!excluded_.empty() && SameDirectory(path, excluded_))
        return true;
    auto directory = std::make_unique<Directory>();
    directory->path = path;
    if (!ReadEntries(path, directory->entries))
        return false;
#else
    DIR* stream = opendir(path.c_str());
    if (stream == nullptr)
        return false;
    struct stat entered {
    }, excluded{};
    if (!excluded_.empty() && fstat(dirfd(stream), &entered) == 0 &&
        stat(excluded_.c_str(), &excluded) == 0 && entered.st_dev == excluded.st_dev &&
        entered.st_ino == excluded.st_ino) {
        closedir(stream);
        return true;
    }
    auto directory = std::make_unique<Directory>();
    directory->path = path;
    for (dirent* entry = readdir(stream); entry != nullptr; entry = readdir(stream)) {
        std::string name = entry->d_name;
        if (name.starts_with('.'))
            continue;
        bool isDirectory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            // A file system that does not say: the entry itself, not what a link leads to.
            struct stat status {};
            isDirectory =
                fstatat(dirfd(stream), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(status.st_mode);
        }
        if (isDirectory || IsBitmapName(name))
            directory->entries.emplace_back(std::move(name), isDirectory);
    }
    closedir(stream);
#endif
    std::sort(directory->entries.begin(), directory->entries.end());
    open_.push_back(std::move(directory));
    return true;
}

std::optional<FoundFile> FileWalk::Next() {
    for (;;) {
        if (open_.empty()) {
            if (nextArgument_ == arguments_.size())
                return std::nullopt;
            std::string argument = arguments_[nextArgument_++];
            // A directory given by name is walked even when the name is a link to it.
            if (!recursive_ || argument == "-" || !IsDirectory(argument))
                return FoundFile{std::move(argument), {}};
            if (!Enter(argument))
                return FoundFile{argument, "Cannot open directory " + argument + "."};
            continue;
        }
        Directory& directory = *open_.back();
        if (directory.next == directory.entries.size()) {
            open_.pop_back();
            continue;
        }
        const auto [name, isDirectory] = directory.entries[directory.next++];
        std::string path = Join(directory.path, name);
        if (!isDirectory)
            return FoundFile{std::move(path), {}};
        if (!Enter(path))
            return FoundFile{path, "Cannot open directory " + path + "."};
    }
}

} // namespace kestrane::cli
