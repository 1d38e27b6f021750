#include "platform/FileReplace.h"

#include "platform/Exceptions.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kestrane::platform {

int FileReplaceSteps::OpenDirectory(const char* path) {
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}
int FileReplaceSteps::CreateTemporary(int directory, const char* name) {
    return openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}
ssize_t FileReplaceSteps::Write(int fd, const void* data, std::size_t size) {
    return write(fd, data, size);
}
int FileReplaceSteps::ChangeOwner(int fd, uid_t owner, gid_t group) {
    return fchown(fd, owner, group);
}
int FileReplaceSteps::ChangeMode(int fd, mode_t mode) {
    return fchmod(fd, mode);
}
int FileReplaceSteps::Flush(int fd) {
    return fsync(fd);
}
int FileReplaceSteps::Close(int fd) {
    return close(fd);
}
int FileReplaceSteps::Rename(int directory, const char* from, const char* to) {
    return renameat(directory, from, directory, to);
}
int FileReplaceSteps::FlushDirectory(int directory) {
    return fsync(directory);
}
int FileReplaceSteps::Remove(int directory, const char* name) {
    return unlinkat(directory, name, 0);
}
int FileReplaceSteps::CreateUnnamed(const char* directory) {
    return open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}
ssize_t FileReplaceSteps::WriteAt(int fd, const void* data, std::size_t size, off_t at) {
    return pwrite(fd, data, size, at);
}
int FileReplaceSteps::Link(int fd, int directory, const char* name) {
    // Linking a descriptor itself takes a privilege that users lack; its entry in /proc does not.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, path.c_str(), directory, name, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno != ENOENT)
        return -1;
    return linkat(fd, "", directory, name, AT_EMPTY_PATH);
}

FileReplaceSteps& SystemSteps() {
    static FileReplaceSteps steps;
    return steps;
}

std::shared_ptr<UnnamedFile> UnnamedFile::Create(const std::string& directory,
                                                 FileReplaceSteps& steps) {
    const int fd = steps.CreateUnnamed(directory.c_str());
    if (fd < 0)
        return nullptr;
    try {
        return std::make_shared<UnnamedFile>(steps, fd);
    } catch (...) {
        close(fd);
        throw;
    }
}

UnnamedFile::~UnnamedFile() {
    close(fd_);
}

namespace {

struct Target {
    std::string directory;
    std::string name;
    std::optional<struct stat> existing;
};

// The file that a save really replaces: the final target of a symbolic link, split into the
// directory that will hold the new file and the name it will take there.
Target Locate(const std::string& fileName) {
    std::string path = fileName;
    struct stat linkStatus {};
    const bool found = lstat(fileName.c_str(), &linkStatus) == 0;
    const bool link = found && S_ISLNK(linkStatus.st_mode);
    if (link) {
        char resolved[PATH_MAX];
        if (realpath(fileName.c_str(), resolved) == nullptr)
            throw EFCreateError(fileName);
        path = resolved;
    }
    Target target;
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        target.directory = std::string(1, '.');
        target.name = path;
    } else {
        target.directory = slash == 0 ? std::string(1, '/') : path.substr(0, slash);
        target.name = path.substr(slash + 1);
    }
    if (target.name.empty())
        throw EFCreateError(fileName);
    // What lstat found is the file itself unless it was a link; only a link needs a second look.
    struct stat status {};
    if (found && !link)
        target.existing = linkStatus;
    else if (stat(path.c_str(), &status) == 0)
        target.existing = status;
    else if (errno != ENOENT)
        throw EFCreateError(fileName);
    return target;
}

std::string TemporaryName(const std::string& name) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char Letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix(8, 'x');
    for (char& letter : suffix)
        letter = Letters[random() % (sizeof(Letters) - 1)];
    return "." + name + ".kestrane-" + suffix;
}

mode_t DefaultMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

class DirectoryHandle {
public:
    DirectoryHandle(FileReplaceSteps& steps, int fd) : steps_(steps), fd_(fd) {}
    DirectoryHandle(const DirectoryHandle&) = delete;
    DirectoryHandle& operator=(const DirectoryHandle&) = delete;
    ~DirectoryHandle() {
        if (fd_ >= 0)
            steps_.Close(fd_);
    }
    int Get() const { return fd_; }

private:
    FileReplaceSteps& steps_;
    int fd_;
};

// The new file under its temporary name until it has taken the old one's place: on any way out
// before that it is closed (when this holds it open) and removed, so that a failed save leaves
// nothing behind.
class TemporaryFile {
public:
    TemporaryFile(FileReplaceSteps& steps, int directory, std::string name, int fd)
        : steps_(steps), directory_(directory), name_(std::move(name)), fd_(fd) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0)
            steps_.Close(fd_);
        if (!placed_)
            steps_.Remove(directory_, name_.c_str());
    }
    int Fd() const { return fd_; }
    const std::string& Name() const { return name_; }
    bool Close() { return steps_.Close(std::exchange(fd_, -1)) == 0; }
    void Placed() { placed_ = true; }

private:
    FileReplaceSteps& steps_;
    int directory_;
    std::string name_;
    int fd_;
    bool placed_ = false;
};

bool WriteAll(FileReplaceSteps& steps, int fd, const std::uint8_t* data, std::size_t size) {
    // One call may take less than asked; a call that takes nothing means the disk is full.
    constexpr std::size_t MaxPiece = std::size_t{1} << 30;
    while (size > 0) {
        const ssize_t written = steps.Write(fd, data, std::min(size, MaxPiece));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// The file a save replaces, once it is known that the user may write it.
Target WritableTarget(const std::string& fileName) {
    Target target = Locate(fileName);
    if (target.existing) {
        // Replacing by rename needs only the directory's permission; the file's own must hold too,
        // or a save would get round a write protection that truncating in place would respect.
        const std::string path = target.directory + "/" + target.name;
        if (!S_ISREG(target.existing->st_mode) ||
            faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
            throw EFCreateError(fileName);
    }
    return target;
}

// Gives the new file a temporary name in the directory, by `make`, trying other names while the
// one tried is taken. `make` returns the descriptor the temporary file is to hold open (-1 for
// none), or nothing with errno set. Leaves `temporary` empty, with errno set, when no name could
// be had.
template <typename Make>
void NameTemporary(std::optional<TemporaryFile>& temporary, FileReplaceSteps& steps, int directory,
                   const std::string& name, Make make) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = TemporaryName(name);
        if (const std::optional<int> fd = make(candidate.c_str())) {
            temporary.emplace(steps, directory, std::move(candidate), *fd);
            return;
        }
        if (errno != EEXIST)
            return;
    }
    errno = EEXIST;
}

// Everything after the new file holds all its bytes: its owner and bits, the flush, the rename
// over the old file and the directory's flush.
void PutInPlace(FileReplaceSteps& steps, const Target& target, int directory, TemporaryFile& file,
                int fd) {
    if (target.existing) {
        // Not every user may hand a file to another owner or group; the bits matter more, and
        // come after, since a change of owner can clear the set-id bits.
        if (steps.ChangeOwner(fd, target.existing->st_uid, target.existing->st_gid) != 0)
            steps.ChangeOwner(fd, static_cast<uid_t>(-1), target.existing->st_gid);
    }
    const mode_t mode = target.existing ? (target.existing->st_mode & 07777) : DefaultMode();
    if (steps.ChangeMode(fd, mode) != 0)
        throw EWriteError();
    if (steps.Flush(fd) != 0)
        throw EWriteError();
    if (file.Fd() >= 0 && !file.Close())
        throw EWriteError();
    if (steps.Rename(directory, file.Name().c_str(), target.name.c_str()) != 0)
        throw EWriteError();
    file.Placed();
    // The new file is complete and in place; a directory that cannot be flushed only leaves the
    // rename less certain to survive a power cut, so that is not reported as a failed save.
    steps.FlushDirectory(directory);
}

} // namespace

void ReplaceFileContents(const std::string& fileName, const std::uint8_t* data, std::size_t size) {
    ReplaceFileContents(fileName, data, size, SystemSteps());
}

void ReplaceFileContents(const std::string& fileName, const std::uint8_t* data, std::size_t size,
                         FileReplaceSteps& steps) {
    const Target target = WritableTarget(fileName);
    DirectoryHandle directory(steps, steps.OpenDirectory(target.directory.c_str()));
    if (directory.Get() < 0)
        throw EFCreateError(fileName);
    std::optional<TemporaryFile> temporary;
    NameTemporary(temporary, steps, directory.Get(), target.name, [&](const char* name) {
        const int fd = steps.CreateTemporary(directory.Get(), name);
        return fd < 0 ? std::nullopt : std::optional<int>(fd);
    });
    if (!temporary)
        throw EFCreateError(fileName);
    const int fd = temporary->Fd();
    if (!WriteAll(steps, fd, data, size))
        throw EWriteError();
    PutInPlace(steps, target, directory.Get(), *temporary, fd);
}

bool PlaceUnnamedFile(const std::string& fileName, UnnamedFile& file) {
    if (file.Placed())
        return false;
    FileReplaceSteps& steps = file.Steps();
    const Target target = WritableTarget(fileName);
    DirectoryHandle directory(steps, steps.OpenDirectory(target.directory.c_str()));
    if (directory.Get() < 0)
        throw EFCreateError(fileName);
    // A name can only be given on the file system the file was made on.
    struct stat fileStatus {};
    struct stat directoryStatus {};
    if (fstat(file.Fd(), &fileStatus) != 0 || fstat(directory.Get(), &directoryStatus) != 0 ||
        fileStatus.st_dev != directoryStatus.st_dev)
        return false;
    std::optional<TemporaryFile> temporary;
    NameTemporary(temporary, steps, directory.Get(), target.name, [&](const char* name) {
        // The descriptor stays the unnamed file's own.
        return steps.Link(file.Fd(), directory.Get(), name) == 0 ? std::optional<int>(-1)
                                                                 : std::nullopt;
    });
    if (!temporary) {
        if (errno == EEXIST)
            throw EFCreateError(fileName);
        return false;
    }
    PutInPlace(steps, target, directory.Get(), *temporary, file.Fd());
    file.MarkPlaced();
    return true;
}

std::string ReplacementDirectory(const std::string& fileName) {
    try {
        return Locate(fileName).directory;
    } catch (const EFCreateError&) {
        return {};
    }
}

} // namespace kestrane::platform
