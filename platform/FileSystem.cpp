#include "platform/FileSystem.h"

#include "platform/ByteStore.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// The calls that only Linux makes: unnamed files, naming a descriptor through /proc, copies inside
// the kernel and change notes. Elsewhere, or when KESTRANE_PORTABLE_POSIX asks for it so that a
// Linux build can test that way, a save takes a named temporary file and copies through the
// program.
#if defined(__linux__) && !defined(KESTRANE_PORTABLE_POSIX)
#define KESTRANE_LINUX_CALLS 1
#include <sys/inotify.h>
#else
#define KESTRANE_LINUX_CALLS 0
#endif
#if defined(__linux__)
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif
#include <dirent.h>
#endif

namespace kestrane::platform {

bool FileStatus::IsRegular() const {
    return S_ISREG(mode);
}

bool FileStatus::IsDirectory() const {
    return S_ISDIR(mode);
}

namespace {

template <typename Call> auto RetryOnInterrupt(Call call) {
    for (;;) {
        const auto result = call();
        if (result < 0 && errno == EINTR)
            continue;
        return result;
    }
}

} // namespace

// The POSIX back end; the Win32 one is in FileSystemWin32.cpp.
#if !defined(_WIN32)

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
#if defined(__APPLE__)
    status.accessed = {from.st_atimespec.tv_sec, from.st_atimespec.tv_nsec};
    status.modified = {from.st_mtimespec.tv_sec, from.st_mtimespec.tv_nsec};
    status.changed = {from.st_ctimespec.tv_sec, from.st_ctimespec.tv_nsec};
#else
    status.accessed = {from.st_atim.tv_sec, from.st_atim.tv_nsec};
    status.modified = {from.st_mtim.tv_sec, from.st_mtim.tv_nsec};
    status.changed = {from.st_ctim.tv_sec, from.st_ctim.tv_nsec};
#endif
    return status;
}

#if KESTRANE_LINUX_CALLS
// The name under which the system reaches an open descriptor's file.
std::string DescriptorPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}
#endif

[[maybe_unused]] int Unsupported() {
    errno = ENOTSUP;
    return -1;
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
#if KESTRANE_LINUX_CALLS && defined(O_TMPFILE)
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
#if KESTRANE_LINUX_CALLS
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

int FileSystem::Reserve(int fd, std::int64_t offset, std::int64_t size) {
#if defined(__linux__)
    return fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, size);
#else
    (void)fd, (void)offset, (void)size;
    return Unsupported();
#endif
}

int FileSystem::StartWriteBack(int fd, std::int64_t offset, std::int64_t size) {
#if KESTRANE_LINUX_CALLS
    return sync_file_range(fd, offset, size, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd, (void)offset, (void)size;
    return 0;
#endif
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
    // Extended attributes and access lists are read differently on each of the other systems,
    // and not at all here: saying there are none would let a save by rename drop them, so the
    // save is told it cannot know, and writes in place, which keeps them.
    (void)fd;
    errno = ENOSYS;
    return -1;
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
#if KESTRANE_LINUX_CALLS && defined(AT_EMPTY_PATH)
    // Linking a descriptor itself takes a privilege that most users lack, and is refused as if
    // there were no such file; its name in /proc takes none, but costs a lookup through /proc.
    static std::atomic<bool> refused{false};
    if (!refused.load(std::memory_order_relaxed)) {
        if (linkat(fd, "", directory, name.c_str(), AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT)
            return -1;
        refused.store(true, std::memory_order_relaxed);
    }
    return linkat(AT_FDCWD, DescriptorPath(fd).c_str(), directory, name.c_str(),
                  AT_SYMLINK_FOLLOW);
#else
    (void)fd, (void)directory, (void)name;
    return Unsupported();
#endif
}

int FileSystem::LinkAt(int directory, const std::string& from, const std::string& to) {
    return linkat(directory, from.c_str(), directory, to.c_str(), 0);
}

int FileSystem::Rename(int directory, const std::string& from, const std::string& to) {
    return renameat(directory, from.c_str(), directory, to.c_str());
}

int FileSystem::Exchange(int directory, const std::string& from, const std::string& to) {
#if KESTRANE_LINUX_CALLS && defined(RENAME_EXCHANGE)
    return renameat2(directory, from.c_str(), directory, to.c_str(), RENAME_EXCHANGE);
#else
    (void)directory, (void)from, (void)to;
    return Unsupported();
#endif
}

int FileSystem::Remove(int directory, const std::string& name) {
    return unlinkat(directory, name.c_str(), 0);
}

int FileSystem::RemoveDirectory(int directory, const std::string& name) {
    return unlinkat(directory, name.c_str(), AT_REMOVEDIR);
}

int FileSystem::ListDirectory(int directory, std::vector<std::string>& names) {
    names.clear();
    // A descriptor of its own: reading a directory moves its position.
    const int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    errno = 0;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    const int error = errno;
    closedir(listing);
    errno = error;
    return error == 0 ? 0 : -1;
}

int FileSystem::VolumeIdentity(int fd, std::string& identity) {
    identity.clear();
#if defined(__linux__)
    // The file system's UUID, where the kernel knows it (Linux 6.5 and later).
    struct {
        std::uint8_t length;
        std::uint8_t uuid[16];
    } uuid{sizeof uuid.uuid, {}};
    constexpr unsigned long GetUuid = _IOR(0x15, 0, decltype(uuid));
    std::uint32_t serial = 0;
    const std::uint8_t* bytes = nullptr;
    std::size_t length = 0;
    if (ioctl(fd, GetUuid, &uuid) == 0 && uuid.length <= sizeof uuid.uuid) {
        bytes = uuid.uuid;
        length = uuid.length;
    } else if (ioctl(fd, FAT_IOCTL_GET_VOLUME_ID, &serial) == 0) {
        bytes = reinterpret_cast<const std::uint8_t*>(&serial);
        length = sizeof serial;
    }
    // All zeros is a file system that was never given one.
    if (bytes == nullptr ||
        std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0; })) {
        errno = ENOTSUP;
        return -1;
    }
    static constexpr char Digits[] = "0123456789abcdef";
    for (std::size_t at = 0; at < length; ++at) {
        identity += Digits[bytes[at] >> 4];
        identity += Digits[bytes[at] & 15];
    }
    return 0;
#else
    (void)fd;
    return Unsupported();
#endif
}

#if KESTRANE_LINUX_CALLS
namespace {

// One inotify instance serves every watch of the process: closing an instance makes the system
// wait for its readers to finish (a few milliseconds), which a batch would otherwise pay for each
// file. A watch is a duplicate of the instance's descriptor, so that it is closed like any other,
// and what the instance reports is sorted to the watches by the file it names.
class SharedWatches {
public:
    int Add(int fd) {
        const std::lock_guard lock(mutex_);
        if (instance_ < 0) {
            instance_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (instance_ < 0)
                return -1;
        }
        // Whatever is reported before now belongs to the watches there were before.
        Drain();
        const int file = inotify_add_watch(instance_, DescriptorPath(fd).c_str(),
                                           IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF);
        if (file < 0)
            return -1;
        const int handle = fcntl(instance_, F_DUPFD_CLOEXEC, 0);
        if (handle < 0) {
            const int error = errno;
            Forget(file);
            errno = error;
            return -1;
        }
        watches_.push_back({handle, file, false});
        return handle;
    }

    // -1 with EBADF when `handle` is not a watch.
    int Noted(int handle) {
        const std::lock_guard lock(mutex_);
        Watch* watch = Find(handle);
        if (watch == nullptr) {
            errno = EBADF;
            return -1;
        }
        if (!Drain())
            return -1;
        return Find(handle)->changed ? 1 : 0;
    }

    // Ends the watch `handle`, if it is one, before its descriptor is closed.
    void Remove(int handle) {
        const std::lock_guard lock(mutex_);
        const auto found = std::find_if(watches_.begin(), watches_.end(),
                                        [&](const Watch& w) { return w.handle == handle; });
        if (found == watches_.end())
            return;
        const int file = found->file;
        watches_.erase(found);
        Forget(file);
    }

private:
    struct Watch {
        int handle; // the descriptor handed out
        int file;   // the instance's watch of the file; two watches of one file share it
        bool changed;
    };

    Watch* Find(int handle) {
        for (Watch& watch : watches_)
            if (watch.handle == handle)
                return &watch;
        return nullptr;
    }

    // Stops watching the file once no watch names it any more.
    void Forget(int file) {
        if (std::none_of(watches_.begin(), watches_.end(),
                         [&](const Watch& w) { return w.file == file; }))
            inotify_rm_watch(instance_, file);
    }

    // Reads what the instance has reported and marks the watches it concerns. A lost report
    // (the queue overflowed) marks every watch.
    bool Drain() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = read(instance_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return errno == EAGAIN;
            if (got == 0)
                return true;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                for (Watch& watch : watches_)
                    if (watch.file == event->wd || (event->mask & IN_Q_OVERFLOW) != 0)
                        watch.changed = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    std::mutex mutex_;
    int instance_ = -1;
    std::vector<Watch> watches_;
};

SharedWatches& Watches() {
    static SharedWatches watches;
    return watches;
}

} // namespace
#endif

int FileSystem::WatchForChanges(int fd) {
#if KESTRANE_LINUX_CALLS
    return Watches().Add(fd);
#else
    (void)fd;
    return Unsupported();
#endif
}

int FileSystem::ChangesNoted(int watch) {
#if KESTRANE_LINUX_CALLS
    return Watches().Noted(watch);
#else
    pollfd waiting{watch, POLLIN, 0};
    const int ready = RetryOnInterrupt([&] { return poll(&waiting, 1, 0); });
    if (ready < 0)
        return -1;
    return ready > 0 ? 1 : 0;
#endif
}

int FileSystem::Close(int fd) {
#if KESTRANE_LINUX_CALLS
    Watches().Remove(fd);
#endif
    return close(fd);
}

#endif // !defined(_WIN32)

FileTime FileSystem::Now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    return {seconds.count(), std::chrono::nanoseconds(since - seconds).count()};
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
    const PageBuffer buffer = AllocatePageBuffer(Piece);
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

bool SameContent(FileSystem& system, int one, int other, std::int64_t size) {
    constexpr std::size_t Piece = std::size_t{1} << 20;
    const PageBuffer mine = AllocatePageBuffer(Piece);
    const PageBuffer theirs = AllocatePageBuffer(Piece);
    for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(Piece)) {
        const auto length = static_cast<std::size_t>(
            std::min<std::int64_t>(size - at, static_cast<std::int64_t>(Piece)));
        if (ReadFully(system, other, {theirs.get(), length}, at) != static_cast<ssize_t>(length) ||
            ReadFully(system, one, {mine.get(), length}, at) != static_cast<ssize_t>(length) ||
            std::memcmp(mine.get(), theirs.get(), length) != 0)
            return false;
    }
    return true;
}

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
