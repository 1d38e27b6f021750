#include "platform/FileSystem.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#if defined(__linux__)
#include <sys/inotify.h>
#include <sys/xattr.h>
#endif

namespace kestrane::platform {

bool FileStatus::IsRegular() const {
    return S_ISREG(mode);
}

bool FileStatus::IsDirectory() const {
    return S_ISDIR(mode);
}

namespace {

FileStatus FromStat(const struct stat& from) {
    FileStatus status;
    status.device = from.st_dev;
    status.inode = from.st_ino;
    status.size = from.st_size;
    status.mode = from.st_mode;
    status.owner = from.st_uid;
    status.group = from.st_gid;
    status.links = from.st_nlink;
    status.accessed = {from.st_atim.tv_sec, from.st_atim.tv_nsec};
    status.modified = {from.st_mtim.tv_sec, from.st_mtim.tv_nsec};
    status.changed = {from.st_ctim.tv_sec, from.st_ctim.tv_nsec};
    return status;
}

// The name under which the system reaches an open descriptor's file; empty where it has none.
std::string DescriptorPath(int fd) {
#if defined(__linux__)
    return "/proc/self/fd/" + std::to_string(fd);
#else
    (void)fd;
    return {};
#endif
}

[[maybe_unused]] int Unsupported() {
    errno = ENOTSUP;
    return -1;
}

template <typename Call> auto RetryOnInterrupt(Call call) {
    for (;;) {
        const auto result = call();
        if (result < 0 && errno == EINTR)
            continue;
        return result;
    }
}

} // namespace

int FileSystem::ResolvePath(const std::string& path, std::string& resolved) {
    const std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr),
                                                           &std::free);
    if (!real)
        return -1;
    resolved = real.get();
    return 0;
}

int FileSystem::OpenDirectory(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#if defined(O_PATH)
    // A directory the user may search but not list is still one to work in; it just cannot be
    // flushed then.
    if (fd < 0 && errno == EACCES)
        return open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
    return fd;
}

int FileSystem::OpenAt(int directory, const std::string& name, int flags, mode_t mode) {
    return openat(directory, name.c_str(), flags | O_CLOEXEC, mode);
}

int FileSystem::CreateUnnamed(int directory) {
#if defined(O_TMPFILE)
    return openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#else
    (void)directory;
    return Unsupported();
#endif
}

int FileSystem::MakeDirectory(int directory, const std::string& name, mode_t mode) {
    return mkdirat(directory, name.c_str(), mode);
}

int FileSystem::Status(int fd, FileStatus& status) {
    struct stat from {};
    if (fstat(fd, &from) != 0)
        return -1;
    status = FromStat(from);
    return 0;
}

int FileSystem::StatusAt(int directory, const std::string& name, FileStatus& status) {
    struct stat from {};
    if (fstatat(directory, name.c_str(), &from, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    status = FromStat(from);
    return 0;
}

int FileSystem::MayWrite(int directory, const std::string& name) {
    return faccessat(directory, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW);
}

ssize_t FileSystem::ReadAt(int fd, void* data, std::size_t size, std::int64_t offset) {
    return pread(fd, data, size, offset);
}

ssize_t FileSystem::WriteAt(int fd, const void* data, std::size_t size, std::int64_t offset) {
    return pwrite(fd, data, size, offset);
}

ssize_t FileSystem::CopyRange(int from, std::int64_t fromOffset, int to, std::int64_t toOffset,
                              std::size_t size) {
#if defined(__linux__)
    off64_t in = fromOffset;
    off64_t out = toOffset;
    return copy_file_range(from, &in, to, &out, size, 0);
#else
    (void)from, (void)fromOffset, (void)to, (void)toOffset, (void)size;
    return Unsupported();
#endif
}

int FileSystem::Truncate(int fd, std::int64_t size) {
    return ftruncate(fd, size);
}

int FileSystem::Flush(int fd) {
    return fsync(fd);
}

int FileSystem::ChangeOwner(int fd, uid_t owner, gid_t group) {
    return fchown(fd, owner, group);
}

int FileSystem::ChangeMode(int fd, mode_t mode) {
    return fchmod(fd, mode);
}

int FileSystem::SetTimes(int fd, const FileTime& accessed, const FileTime& modified) {
    const timespec times[2] = {
        {static_cast<time_t>(accessed.seconds), static_cast<long>(accessed.nanoseconds)},
        {static_cast<time_t>(modified.seconds), static_cast<long>(modified.nanoseconds)}};
    return futimens(fd, times);
}

int FileSystem::ListAttributes(int fd, std::vector<std::string>& names) {
    names.clear();
#if defined(__linux__)
    for (;;) {
        const ssize_t size = flistxattr(fd, nullptr, 0);
        if (size <= 0)
            return static_cast<int>(size);
        std::string list(static_cast<std::size_t>(size), '\0');
        const ssize_t got = flistxattr(fd, list.data(), list.size());
        if (got < 0 && errno == ERANGE) // grew in between
            continue;
        if (got < 0)
            return -1;
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            const std::size_t end = list.find('\0', at);
            names.push_back(list.substr(at, end - at));
            at = end + 1;
        }
        return 0;
    }
#else
    (void)fd;
    return 0;
#endif
}

int FileSystem::GetAttribute(int fd, const std::string& name, std::vector<std::uint8_t>& value) {
#if defined(__linux__)
    for (;;) {
        const ssize_t size = fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0)
            return -1;
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (got < 0 && errno == ERANGE)
            continue;
        if (got < 0)
            return -1;
        value.resize(static_cast<std::size_t>(got));
        return 0;
    }
#else
    (void)fd, (void)name, (void)value;
    return Unsupported();
#endif
}

int FileSystem::SetAttribute(int fd, const std::string& name,
                             const std::vector<std::uint8_t>& value) {
#if defined(__linux__)
    return fsetxattr(fd, name.c_str(), value.data(), value.size(), 0);
#else
    (void)fd, (void)name, (void)value;
    return Unsupported();
#endif
}

int FileSystem::RemoveAttribute(int fd, const std::string& name) {
#if defined(__linux__)
    return fremovexattr(fd, name.c_str());
#else
    (void)fd, (void)name;
    return Unsupported();
#endif
}

int FileSystem::Link(int fd, int directory, const std::string& name) {
    // Linking a descriptor itself takes a privilege that users lack; its name in /proc does not.
    const std::string path = DescriptorPath(fd);
    if (!path.empty() &&
        linkat(AT_FDCWD, path.c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (!path.empty() && errno != ENOENT)
        return -1;
#if defined(AT_EMPTY_PATH)
    return linkat(fd, "", directory, name.c_str(), AT_EMPTY_PATH);
#else
    return Unsupported();
#endif
}

int FileSystem::Rename(int directory, const std::string& from, const std::string& to) {
    return renameat(directory, from.c_str(), directory, to.c_str());
}

int FileSystem::Remove(int directory, const std::string& name) {
    return unlinkat(directory, name.c_str(), 0);
}

int FileSystem::WatchForChanges(int fd) {
#if defined(__linux__)
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0)
        return -1;
    if (inotify_add_watch(watch, DescriptorPath(fd).c_str(),
                          IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF) < 0) {
        const int error = errno;
        close(watch);
        errno = error;
        return -1;
    }
    return watch;
#else
    (void)fd;
    return Unsupported();
#endif
}

int FileSystem::ChangesNoted(int watch) {
    pollfd waiting{watch, POLLIN, 0};
    const int ready = RetryOnInterrupt([&] { return poll(&waiting, 1, 0); });
    if (ready < 0)
        return -1;
    return ready > 0 ? 1 : 0;
}

int FileSystem::Close(int fd) {
    return close(fd);
}

FileSystem& SystemFileSystem() {
    static FileSystem system;
    return system;
}

Descriptor::Descriptor(Descriptor&& other) noexcept
    : system_(other.system_), fd_(std::exchange(other.fd_, -1)) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        Close();
        system_ = other.system_;
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

int Descriptor::Close() {
    if (fd_ < 0)
        return 0;
    return system_->Close(std::exchange(fd_, -1));
}

ssize_t ReadFully(FileSystem& system, int fd, std::span<std::uint8_t> out, std::int64_t offset) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = RetryOnInterrupt([&] {
            return system.ReadAt(fd, out.data() + done, out.size() - done,
                                 offset + static_cast<std::int64_t>(done));
        });
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

bool WriteFully(FileSystem& system, int fd, std::span<const std::uint8_t> in, std::int64_t offset) {
    std::size_t done = 0;
    while (done < in.size()) {
        const ssize_t written = RetryOnInterrupt([&] {
            return system.WriteAt(fd, in.data() + done, in.size() - done,
                                  offset + static_cast<std::int64_t>(done));
        });
        if (written < 0)
            return false;
        if (written == 0) {
            errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

namespace {

// Through a buffer of the program's, for systems or file pairs that copy nothing themselves.
bool CopyThroughBuffer(FileSystem& system, int from, int to, std::int64_t offset,
                       std::int64_t size) {
    constexpr std::size_t Piece = std::size_t{1} << 20;
    const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[Piece]);
    while (size > 0) {
        const auto length = static_cast<std::size_t>(std::min<std::int64_t>(size, Piece));
        const ssize_t got = ReadFully(system, from, {buffer.get(), length}, offset);
        if (got < 0)
            return false;
        if (static_cast<std::size_t>(got) != length) {
            errno = ENODATA;
            return false;
        }
        if (!WriteFully(system, to, {buffer.get(), length}, offset))
            return false;
        offset += static_cast<std::int64_t>(length);
        size -= static_cast<std::int64_t>(length);
    }
    return true;
}

} // namespace

bool CopyFully(FileSystem& system, int from, int to, std::int64_t offset, std::int64_t size) {
    while (size > 0) {
        const ssize_t copied = RetryOnInterrupt([&] {
            return system.CopyRange(from, offset, to, offset, static_cast<std::size_t>(size));
        });
        if (copied < 0) {
            // Not between these two files, or not on this system: the program copies instead.
            if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == ENOTSUP ||
                errno == EOPNOTSUPP)
                return CopyThroughBuffer(system, from, to, offset, size);
            return false;
        }
        if (copied == 0) { // the source ends before the bytes asked for
            errno = ENODATA;
            return false;
        }
        offset += copied;
        size -= copied;
    }
    return true;
}

} // namespace kestrane::platform
