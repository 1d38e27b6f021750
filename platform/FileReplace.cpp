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

// The new file until it has taken the old one's place: on any way out before that it is closed
// and removed, so that a failed save leaves nothing behind.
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

} // namespace

void ReplaceFileContents(const std::string& fileName, const std::uint8_t* data, std::size_t size) {
    FileReplaceSteps steps;
    ReplaceFileContents(fileName, data, size, steps);
}

void ReplaceFileContents(const std::string& fileName, const std::uint8_t* data, std::size_t size,
                         FileReplaceSteps& steps) {
    const Target target = Locate(fileName);
    if (target.existing) {
        // Replacing by rename needs only the directory's permission; the file's own must hold too,
        // or a save would get round a write protection that truncating in place would respect.
        const std::string path = target.directory + "/" + target.name;
        if (!S_ISREG(target.existing->st_mode) ||
            faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
            throw EFCreateError(fileName);
    }

    DirectoryHandle directory(steps, steps.OpenDirectory(target.directory.c_str()));
    if (directory.Get() < 0)
        throw EFCreateError(fileName);

    std::optional<TemporaryFile> temporary;
    for (int attempt = 0; attempt < 100 && !temporary; ++attempt) {
        std::string name = TemporaryName(target.name);
        const int fd = steps.CreateTemporary(directory.Get(), name.c_str());
        if (fd >= 0)
            temporary.emplace(steps, directory.Get(), std::move(name), fd);
        else if (errno != EEXIST)
            break;
    }
    if (!temporary)
        throw EFCreateError(fileName);

    if (!WriteAll(steps, temporary->Fd(), data, size))
        throw EWriteError();
    if (target.existing) {
        // Not every user may hand a file to another owner or group; the bits matter more, and
        // come after, since a change of owner can clear the set-id bits.
        if (steps.ChangeOwner(temporary->Fd(), target.existing->st_uid, target.existing->st_gid) !=
            0)
            steps.ChangeOwner(temporary->Fd(), static_cast<uid_t>(-1), target.existing->st_gid);
    }
    const mode_t mode = target.existing ? (target.existing->st_mode & 07777) : DefaultMode();
    if (steps.ChangeMode(temporary->Fd(), mode) != 0)
        throw EWriteError();
    if (steps.Flush(temporary->Fd()) != 0)
        throw EWriteError();
    if (!temporary->Close())
        throw EWriteError();
    if (steps.Rename(directory.Get(), temporary->Name().c_str(), target.name.c_str()) != 0)
        throw EWriteError();
    temporary->Placed();
    // The new file is complete and in place; a directory that cannot be flushed only leaves the
    // rename less certain to survive a power cut, so that is not reported as a failed save.
    steps.FlushDirectory(directory.Get());
}

} // namespace kestrane::platform
