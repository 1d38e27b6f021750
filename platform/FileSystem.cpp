/*
 * Carries out the file operations of a save as thin wrappers over POSIX calls, with a few parts at
 * the end that serve Windows too. Most FileSystem methods work on a descriptor or on a name within
 * an open directory, return the system's own result and leave the reason in errno. What a build or
 * system lacks fails through Unsupported with an error that SystemCannot recognises, so a caller
 * can tell "not possible here" from a real failure and take another way. Can tells beforehand what
 * the build offers. Descriptor owns one open descriptor and closes it through the FileSystem it
 * came from.
 */
#include "platform/FileSystem.h"

#include "platform/RetryOnInterrupt.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

// The calls that only Linux makes: unnamed files, naming a descriptor through /proc, copies inside
// the kernel and change notes. Elsewhere, or when KESTRANE_PORTABLE_POSIX asks for it so that a
// Linux build can test that way, a save takes a named temporary file and copies through the
// program.
#if defined(__linux__) && !defined(KESTRANE_PORTABLE_POSIX)
#define KESTRANE_LINUX_CALLS 1
#include "platform/SharedWatches.h"
#else
// Set to 0 rather than left undefined, since Can compares the value in ordinary code as well.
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

// Tells an operation that the system or file system does not offer from one that went wrong. A
// caller falls back on true and reports on false: a hard link refused with EPERM leads to a move
// instead, while EEXIST, EACCES or ENOSPC are not in the list and stay failures.
bool SystemCannot(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS ||
           error == EXDEV || error == EINVAL;
}

// The POSIX back end; the Win32 one is in FileSystemWin32.cpp.
#if !defined(_WIN32)

namespace {

// Shared by the three status calls, so that they fill the same fields. The mode keeps its file
// type bits, which IsRegular and IsDirectory test. The times keep their nanoseconds; only the
// names of those members differ on Apple systems.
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

// ENOTSUP is among the errors SystemCannot accepts, so a stub ending here sends its caller to the
// fallback. The -1 also serves the methods that return a byte count.
[[maybe_unused]] int Unsupported() {
    errno = ENOTSUP;
    return -1;
}

} // namespace

// The first three answers follow the build, not the running kernel or the file system at hand, so
// a call announced here can still fail and its error has to be looked at.
Capabilities FileSystem::Can() const {
    Capabilities can;
    can.unnamedFiles = KESTRANE_LINUX_CALLS != 0;
    can.nameExchange = KESTRANE_LINUX_CALLS != 0;
    can.kernelCopy = KESTRANE_LINUX_CALLS != 0;
    can.hardLinks = true;
    // Extended attributes and access lists are read differently on each of the other systems,
    // and not at all here.
#if defined(__linux__)
    can.extendedAttributes = true;
#endif
    return can;
}

int FileSystem::ResolvePath(const std::string& path, std::string& resolved) {
    // Given a null buffer, realpath allocates one of the right length; the pointer frees it even
    // if the assignment below throws. The path has to exist, or the call fails and resolved stays
    // as it was.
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
    // O_CLOEXEC is added to whatever the caller asks, so that a program started meanwhile does not
    // inherit the file and keep it open. The mode counts only when the call creates the file.
    return openat(directory, name.c_str(), flags | O_CLOEXEC, mode);
}

int FileSystem::CreateUnnamed(int directory, mode_t mode) {
#if KESTRANE_LINUX_CALLS && defined(O_TMPFILE)
    // O_EXCL is left out on purpose here: with O_TMPFILE it would forbid giving the file a name
    // later, which is what Link does.
    const int fd = openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    // A kernel older than unnamed files takes the flag for O_DIRECTORY alone.
    if (fd < 0 && errno == EISDIR)
        errno = EOPNOTSUPP;
    return fd;
#else
    (void)directory, (void)mode;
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

// Describes a symbolic link itself, not its target, so a link is neither regular nor a directory
// here. StatusOfPath follows links instead.
int FileSystem::StatusAt(int directory, const std::string& name, FileStatus& status) {
    struct stat from {};
    if (fstatat(directory, name.c_str(), &from, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    status = FromStat(from);
    return 0;
}

int FileSystem::StatusOfPath(const std::string& path, FileStatus& status) {
    struct stat from {};
    if (stat(path.c_str(), &from) != 0)
        return -1;
    status = FromStat(from);
    return 0;
}

int FileSystem::MayWrite(int directory, const std::string& name) {
    // AT_EACCESS asks for the effective user, the one an actual open would be judged by; plain
    // access checks use the real user.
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
    // With offsets passed by pointer the kernel moves these locals and leaves both descriptors'
    // own positions alone. It may copy fewer bytes than asked, and returns 0 at the end of the
    // source, so a caller has to go on from the count returned.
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
    // Sets blocks aside without changing the size the file reports, so a reserved stretch past the
    // end does not show up as zeros if it is never written.
    return fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, size);
#else
    (void)fd, (void)offset, (void)size;
    return Unsupported();
#endif
}

// The mapping is shared, so what is written to it reaches the file. The descriptor must be open
// for reading and writing, the offset a multiple of the page size and the size above zero.
// MAP_FAILED is not a null pointer, hence the translation for callers that test for null. Unmap
// releases it.
void* FileSystem::MapForWriting(int fd, std::int64_t offset, std::size_t size) {
    void* bytes = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    return bytes == MAP_FAILED ? nullptr : bytes;
}

bool FileSystem::InMemory(int fd) {
#if defined(__linux__)
    struct statfs system {};
    return fstatfs(fd, &system) == 0 && system.f_type == TMPFS_MAGIC;
#else
    (void)fd;
    return false;
#endif
}

// Leaves a second process holding the file open, so that the caller's own close is not the last
// one. The helper is a grandchild that waits on a pipe; the caller gets the writing end, and
// closing that ends the helper and with it the helper's hold on the file.
int FileSystem::HandToCloser(int fd) {
#if KESTRANE_LINUX_CALLS
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        // A copy of a process that may have other threads: only calls that take no lock from
        // here on. The grandchild is nobody's to wait for once its parent is gone.
        if (fork() != 0)
            _exit(0);
        // The two descriptors to keep split the rest into three ranges. With fd 7 and gate[0] 9,
        // it closes 0 to 6, then 8, then 10 upwards. The helper's copy of gate[1] goes with them;
        // if it stayed open, the read below would never see the end of the pipe.
        const unsigned low = static_cast<unsigned>(std::min(fd, gate[0]));
        const unsigned high = static_cast<unsigned>(std::max(fd, gate[0]));
        // Nothing else held open: not the caller's output, which a reader waits on to its end.
        if (low > 0)
            close_range(0, low - 1, 0);
        if (high > low + 1)
            close_range(low + 1, high - 1, 0);
        close_range(high + 1, ~0U, 0);
        char byte;
        // Blocks until the last writing end is closed, when read returns 0. An interrupted read is
        // repeated, as leaving early would let go of the file too soon.
        while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(gate[0]);
    if (child < 0) {
        close(gate[1]);
        return -1;
    }
    int status = 0;
    // Collects the first child, which exits as soon as it has forked, so the wait is short and no
    // zombie remains.
    RetryOnInterrupt([&] { return waitpid(child, &status, 0); });
    return gate[1];
#else
    (void)fd;
    return Unsupported();
#endif
}

std::int64_t FileSystem::FreeRoom(int fd) {
#if defined(__linux__)
    struct statfs system {};
    if (fstatfs(fd, &system) != 0)
        return -1;
    // Counts the blocks open to ordinary users, without those reserved for root: 1000 blocks of
    // 4096 bytes give 4096000. Both factors are widened first so that the product is taken in 64
    // bits.
    return static_cast<std::int64_t>(system.f_bavail) * static_cast<std::int64_t>(system.f_bsize);
#else
    (void)fd;
    return Unsupported();
#endif
}

bool FileSystem::KeepsMissingNames(int fd) {
#if defined(__linux__)
    struct statfs system {};
    return fstatfs(fd, &system) == 0 &&
           (system.f_type == EXT4_SUPER_MAGIC || system.f_type == XFS_SUPER_MAGIC ||
            system.f_type == BTRFS_SUPER_MAGIC);
#else
    (void)fd;
    return false;
#endif
}

int FileSystem::Unmap(void* bytes, std::size_t size) {
    return munmap(bytes, size);
}

int FileSystem::StartWriteBack(int fd, std::int64_t offset, std::int64_t size) {
#if KESTRANE_LINUX_CALLS
    // Only starts the writing and does not wait for it, nor does it cover the file's metadata, so
    // Flush is still needed before the data counts as stored. As it merely gets a head start, the
    // other builds report success and do nothing.
    return sync_file_range(fd, offset, size, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd, (void)offset, (void)size;
    return 0;
#endif
}

int FileSystem::Flush(int fd) {
    return fsync(fd);
}

int FileSystem::Lock(int fd, bool wait) {
    // flock ties the lock to the open file, not to the process: copies of the descriptor, such as
    // the one held by HandToCloser's helper, keep it until the last is closed. Without wait, a
    // lock held elsewhere fails at once with EWOULDBLOCK.
    return RetryOnInterrupt([&] { return flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)); });
}

int FileSystem::ShareLock(int fd) {
    return RetryOnInterrupt([&] { return flock(fd, LOCK_SH | LOCK_NB); });
}

int FileSystem::FlushFileSystem(int fd) {
#if KESTRANE_LINUX_CALLS
    return syncfs(fd);
#else
    (void)fd;
    return Unsupported();
#endif
}

int FileSystem::ChangeOwner(int fd, uid_t owner, gid_t group) {
    // Belongs before ChangeMode when both are set, since a change of owner can clear the
    // set-user-ID and set-group-ID bits.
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
        // The first call only measures. The list can grow before the second, which then fails with
        // ERANGE and sends the loop round to measure again. No attributes gives 0 and an empty
        // list.
        const ssize_t size = flistxattr(fd, nullptr, 0);
        if (size <= 0)
            return static_cast<int>(size);
        std::string list(static_cast<std::size_t>(size), '\0');
        const ssize_t got = flistxattr(fd, list.data(), list.size());
        if (got < 0 && errno == ERANGE) // grew in between
            continue;
        if (got < 0)
            return -1;
        // The names come back to back, each ended by a zero byte. For "user.a" and "user.b", 14
        // bytes in all, the first ends at 6, the second runs from 7 to 13, and the loop stops at
        // 14. The bound is what was got, as the list may have shrunk since it was measured.
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            const std::size_t end = list.find('\0', at);
            names.push_back(list.substr(at, end - at));
            at = end + 1;
        }
        return 0;
    }
#else
    (void)fd;
    return Unsupported();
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
        // The value may have become shorter between the two calls; this cuts off the unused tail.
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
    // Remembered for the whole process, so the refused call is not repeated for each file. Relaxed
    // order is enough: a thread that misses the change only tries once more and is refused itself.
    if (!refused.load(std::memory_order_relaxed)) {
        if (linkat(fd, "", directory, name.c_str(), AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT)
            return -1;
        refused.store(true, std::memory_order_relaxed);
    }
    // The name in /proc is a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the file behind
    // it and not the /proc entry.
    return linkat(AT_FDCWD, DescriptorPath(fd).c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW);
#else
    (void)fd, (void)directory, (void)name;
    return Unsupported();
#endif
}

int FileSystem::LinkAt(int directory, const std::string& from, const std::string& to) {
    // Fails with EEXIST where the new name is taken, never replacing it; Replacement::TakeNewName
    // relies on that to leave a file made meanwhile alone.
    return linkat(directory, from.c_str(), directory, to.c_str(), 0);
}

int FileSystem::Rename(int directory, const std::string& from, const std::string& to) {
    return renameat(directory, from.c_str(), directory, to.c_str());
}

int FileSystem::RenameNoReplace(int directory, const std::string& from, const std::string& to) {
#if KESTRANE_LINUX_CALLS && defined(RENAME_NOREPLACE)
    return renameat2(directory, from.c_str(), directory, to.c_str(), RENAME_NOREPLACE);
#else
    (void)directory, (void)from, (void)to;
    return Unsupported();
#endif
}

int FileSystem::Replace(int directory, const std::string& from, const std::string& to) {
    (void)directory, (void)from, (void)to;
    return Unsupported();
}

int FileSystem::MayReplace(int directory, const std::string& name) {
    (void)directory, (void)name;
    // An open file does not keep another from being renamed over it on POSIX systems, so there is
    // nothing to ask.
    return 0;
}

int FileSystem::SetWindowsAttributes(int directory, const std::string& name,
                                     std::uint32_t attributes) {
    (void)directory, (void)name, (void)attributes;
    return Unsupported();
}

int FileSystem::Exchange(int directory, const std::string& from, const std::string& to) {
#if KESTRANE_LINUX_CALLS && defined(RENAME_EXCHANGE)
    // Both names must exist. They swap in one step, so neither is missing at any moment.
    return renameat2(directory, from.c_str(), directory, to.c_str(), RENAME_EXCHANGE);
#else
    (void)directory, (void)from, (void)to;
    return Unsupported();
#endif
}

int FileSystem::Remove(int directory, const std::string& name) {
    return unlinkat(directory, name.c_str(), 0);
}

int FileSystem::Holders(int, const std::string&, std::vector<std::string>& programs) {
    programs.clear();
    return Unsupported();
}

int FileSystem::RemoveEmptyDirectory(int directory, const std::string& name) {
    return unlinkat(directory, name.c_str(), AT_REMOVEDIR);
}

int FileSystem::ListDirectory(int directory, std::vector<std::string>& names) {
    names.clear();
    // A descriptor of its own: reading a directory moves its position.
    const int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    DIR* listing = fdopendir(fd);
    // On success the listing owns the descriptor and closedir closes it; on failure it is still
    // ours to close, with errno kept across the close.
    if (listing == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared first and read before closedir can change it. After an error, names holds the
    // entries read so far.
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
    // Two digits a byte, high half first, in the order the bytes lie in memory. A FAT serial of
    // 0x1234ABCD on a little-endian machine therefore reads "cdab3412".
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

int FileSystem::WatchForChanges(int fd) {
#if KESTRANE_LINUX_CALLS
    return AddSharedWatch(DescriptorPath(fd));
#else
    (void)fd;
    return Unsupported();
#endif
}

int FileSystem::ChangesNoted(int watch) {
#if KESTRANE_LINUX_CALLS
    return SharedWatchNoted(watch);
#else
    pollfd waiting{watch, POLLIN, 0};
    // A timeout of zero makes this a glance, not a wait: 1 when something can be read, 0 when
    // nothing can.
    const int ready = RetryOnInterrupt([&] { return poll(&waiting, 1, 0); });
    if (ready < 0)
        return -1;
    return ready > 0 ? 1 : 0;
#endif
}

int FileSystem::Close(int fd) {
#if KESTRANE_LINUX_CALLS
    // Goes before the close, since a closed number can be handed out again at once and might by
    // then belong to another thread's file.
    RemoveSharedWatch(fd);
#endif
    return close(fd);
}

#endif // !defined(_WIN32)

FileTime FileSystem::Now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Rounds down, not toward zero, so the nanoseconds are never negative even before 1970: -1.5
    // seconds becomes -2 seconds and 500000000 nanoseconds.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    return {seconds.count(), std::chrono::nanoseconds(since - seconds).count()};
}

FileSystem& SystemFileSystem() {
    // Made on first use, which the language keeps to one thread, and shared by all callers after
    // that.
    static FileSystem system;
    return system;
}

// The source is left with -1, so just one of the two closes the descriptor.
Descriptor::Descriptor(Descriptor&& other) noexcept
    : system_(other.system_), fd_(std::exchange(other.fd_, -1)) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    // Without this test, assigning a descriptor to itself would close it and leave it empty. What
    // was held before is closed first, and the result of that close is dropped.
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
    // The number is forgotten before the call, even if closing fails, so a second Close returns 0
    // and cannot hit a file that has since been given the same number. A caller that must know
    // whether the close succeeded has to take the result here.
    return system_->Close(std::exchange(fd_, -1));
}

} // namespace kestrane::platform
