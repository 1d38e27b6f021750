#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

#if defined(_WIN32)
// The Win32 back end takes the same open flags, the ones Windows' C library lacks given values
// of its own; owners and groups, which Windows does not have in this form, are plain numbers.
#include <fcntl.h>
#define O_NOFOLLOW 0x100000
#define O_DIRECTORY 0x200000
#define O_NONBLOCK 0
#define O_NOCTTY 0
#define O_CLOEXEC 0
#define AT_FDCWD (-100)
using uid_t = std::uint32_t;
using gid_t = std::uint32_t;
#endif

namespace kestrane::platform {

struct FileTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

// What the system says of a file, in the terms the file layer works with.
// Which file a file or directory is: the device or volume, and the file's number there.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;

    bool operator==(const FileIdentity&) const = default;
};

struct FileStatus {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::uint32_t mode = 0; // type and permission bits
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint64_t links = 0;
    std::uint32_t windowsAttributes = 0; // hidden, system, archive and the like; 0 elsewhere
    FileTime accessed;
    FileTime modified;
    FileTime changed;

    bool IsRegular() const;
    bool IsDirectory() const;
    bool SameFile(const FileStatus& other) const {
        return device == other.device && inode == other.inode;
    }
};

// What this system can do at all, whatever the file system. A file system may still refuse one
// of these for a file or a directory; SystemCannot tells such a refusal from a failure.
struct Capabilities {
    bool unnamedFiles = false;       // CreateUnnamed, and Link of the file it makes
    bool nameExchange = false;       // Exchange
    bool kernelCopy = false;         // CopyRange
    bool hardLinks = false;          // Link, LinkAt
    bool extendedAttributes = false; // ListAttributes, GetAttribute, SetAttribute, RemoveAttribute
    bool replaceFile = false;        // Replace
};

// Whether a call's errno says only that the system or the file system cannot do this, here or
// for this process, so that the caller may do it another way: EPERM (a file system without hard
// links, or a filter of system calls), EOPNOTSUPP and ENOTSUP, ENOSYS, EXDEV, EINVAL.
bool SystemCannot(int error);

// Every system call that loading and saving a file makes goes through this one interface, so
// that a test can make any of them fail, or act as another program would at any point between
// them. Each returns what the system call returns (-1 with errno set on failure); names are
// always relative to a directory that is held open. The interface makes calls and nothing else:
// what to do when one fails, or when the system has no such call (Can), is decided above it.
// On Windows the same calls are made of Win32 ones: a descriptor is a number that stands for a
// handle (and the path it was opened by, since Windows opens nothing relative to a handle),
// names are UTF-8 here and UTF-16 to the system, and a file opened for reading is shared for
// reading only, so that nobody writes, renames or removes it while it is held.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    virtual Capabilities Can() const;

    // The path with every symbolic link and "." or ".." resolved.
    virtual int ResolvePath(const std::string& path, std::string& resolved);
    virtual int OpenDirectory(const std::string& path);
    // openat(2) with O_CLOEXEC added.
    virtual int OpenAt(int directory, const std::string& name, int flags, mode_t mode);
    // A file in `directory` that has no name yet: it vanishes if the program ends first. `mode`
    // as for OpenAt with O_CREAT: the creation mask applies.
    virtual int CreateUnnamed(int directory, mode_t mode);
    virtual int MakeDirectory(int directory, const std::string& name, mode_t mode);
    virtual int Status(int fd, FileStatus& status);
    // Of the entry itself: a symbolic link is not followed.
    virtual int StatusAt(int directory, const std::string& name, FileStatus& status);
    // Of what the path leads to, every symbolic link followed.
    virtual int StatusOfPath(const std::string& path, FileStatus& status);
    // Whether the calling user may write the entry, by every rule the system applies.
    virtual int MayWrite(int directory, const std::string& name);
    virtual ssize_t ReadAt(int fd, void* data, std::size_t size, std::int64_t offset);
    virtual ssize_t WriteAt(int fd, const void* data, std::size_t size, std::int64_t offset);
    // Copies inside the system, without passing the bytes through the program.
    virtual ssize_t CopyRange(int from, std::int64_t fromOffset, int to, std::int64_t toOffset,
                              std::size_t size);
    virtual int Truncate(int fd, std::int64_t size);
    // Gives the range disk space of its own where it has none (a hole), so that writing there
    // later cannot run out of room; the file's bytes and length stay as they are.
    virtual int Reserve(int fd, std::int64_t offset, std::int64_t size);
    // Asks the system to begin writing the range's bytes to the disk, without waiting for them,
    // so that a later Flush has less left to wait for. Only a hint: where the system takes none,
    // it does nothing.
    virtual int StartWriteBack(int fd, std::int64_t offset, std::int64_t size);
    // `size` bytes of the open file `fd` from `offset` (a multiple of the page size), mapped into
    // memory to be written where they lie, or null with errno set. A page of the mapping that the
    // file cannot be given (a full disk) raises SIGBUS when it is written (see FileWindow).
    virtual void* MapForWriting(int fd, std::int64_t offset, std::size_t size);
    // Whether the open file lies on a file system kept in memory (tmpfs), whose pages cost next
    // to nothing to map, where a disk's file system keeps a record of each page written.
    virtual bool InMemory(int fd);
    // Starts a process of its own that holds the open file `fd` until the descriptor returned is
    // closed, and then lets go of it: closed after this process's own descriptor, the last close
    // of the file is that process's, and so is the freeing of its pages. -1 where it cannot.
    virtual int HandToCloser(int fd);
    // The bytes the file system of the open file `fd` has free for the calling user, or -1.
    virtual std::int64_t FreeRoom(int fd);
    // Whether the directory `fd` lies on a local file system whose cache of names keeps a name
    // that a look did not find, until anyone makes it (ext2 to ext4, XFS, Btrfs): a look made
    // later is then answered from the cache, and exactly. Not tmpfs, which keeps no such names,
    // nor network or FUSE file systems, where another machine may make the name unseen.
    virtual bool KeepsMissingNames(int fd);
    virtual int Unmap(void* bytes, std::size_t size);
    virtual int Flush(int fd);
    // Flushes everything of the file system that `fd` lies on, directories among it.
    virtual int FlushFileSystem(int fd);
    // Takes the lock of the open file, which only one open file at a time may have, until its last
    // descriptor is closed or its process ends; `wait` false: fails at once with EWOULDBLOCK
    // where another has it.
    virtual int Lock(int fd, bool wait);
    // Takes a share of that lock, which any number of open files may have at once but none while
    // one has the lock itself; fails at once with EWOULDBLOCK then.
    virtual int ShareLock(int fd);
    virtual int ChangeOwner(int fd, uid_t owner, gid_t group);
    virtual int ChangeMode(int fd, mode_t mode);
    virtual int SetTimes(int fd, const FileTime& accessed, const FileTime& modified);
    virtual int ListAttributes(int fd, std::vector<std::string>& names);
    virtual int GetAttribute(int fd, const std::string& name, std::vector<std::uint8_t>& value);
    virtual int SetAttribute(int fd, const std::string& name,
                             const std::vector<std::uint8_t>& value);
    virtual int RemoveAttribute(int fd, const std::string& name);
    // Gives the open file `fd` the name `name` in `directory`; fails when the name is taken.
    virtual int Link(int fd, int directory, const std::string& name);
    // Gives the file that `from` names in `directory` the name `to` there as well; fails when
    // `to` is taken.
    virtual int LinkAt(int directory, const std::string& from, const std::string& to);
    // Within one directory, replacing whatever `to` names.
    virtual int Rename(int directory, const std::string& from, const std::string& to);
    // The same, but failing with EEXIST when `to` is taken.
    virtual int RenameNoReplace(int directory, const std::string& from, const std::string& to);
    // Within one directory, `from` takes the place of the file `to`, keeping that file's
    // attributes, access list and alternate streams (Windows' ReplaceFileW).
    virtual int Replace(int directory, const std::string& from, const std::string& to);
    // 0 when no other program holds the entry in a way that keeps it from being removed or
    // replaced now; only Windows has such holds.
    virtual int MayReplace(int directory, const std::string& name);
    // Sets the entry's Windows attributes (FileStatus::windowsAttributes).
    virtual int SetWindowsAttributes(int directory, const std::string& name,
                                     std::uint32_t attributes);
    // Within one directory, `from` and `to` trade places in one step; both must exist.
    virtual int Exchange(int directory, const std::string& from, const std::string& to);
    virtual int Remove(int directory, const std::string& name);
    // An empty directory's name; fails when it holds anything.
    virtual int RemoveEmptyDirectory(int directory, const std::string& name);
    // The programs that have the file `name` in `directory` open, by the names the system knows
    // them by; fails where the system cannot tell.
    virtual int Holders(int directory, const std::string& name, std::vector<std::string>& programs);
    // The names in a directory held open, without "." and "..".
    virtual int ListDirectory(int directory, std::vector<std::string>& names);
    // What names the file system that the open file `fd` lies on as the file system keeps it from
    // one mount to the next (its UUID or volume serial number), as hexadecimal digits; fails where
    // it keeps none.
    virtual int VolumeIdentity(int fd, std::string& identity);
    // A descriptor that notes every change made to the open file `fd` from now on: to its bytes,
    // its attributes, or its last name going. Moving it to another name is not noted, as a
    // save does that itself.
    virtual int WatchForChanges(int fd);
    // 1 when the watch has noted a change, 0 when not.
    virtual int ChangesNoted(int watch);
    virtual int Close(int fd);
    // The time of day by the clock the system stamps changes to files with.
    virtual FileTime Now();
};

// The system's own.
FileSystem& SystemFileSystem();

// An open descriptor, closed through its file system when it goes.
class Descriptor {
public:
    Descriptor() = default;
    Descriptor(FileSystem& system, int fd) : system_(&system), fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept;
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { Close(); }

    int Get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // What closing said; the descriptor is let go of either way.
    int Close();

private:
    FileSystem* system_ = nullptr;
    int fd_ = -1;
};

} // namespace kestrane::platform
