#include "cli/FileWalk.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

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

std::string Join(const std::string& directory, const std::string& name) {
    return directory.ends_with('/') ? directory + name : directory + "/" + name;
}

bool IsDirectory(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

// A directory's entries, read and sorted when the walk enters it.
struct FileWalk::Directory {
    std::string path;
    std::vector<std::pair<std::string, bool>> entries; // name, and whether it is a directory
    std::size_t next = 0;
};

FileWalk::FileWalk(std::vector<std::string> arguments, bool recursive, std::string excluded)
    : arguments_(std::move(arguments)), recursive_(recursive), excluded_(std::move(excluded)) {}

FileWalk::~FileWalk() = default;

bool FileWalk::Enter(const std::string& path) {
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
