#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace kestrane::platform {

// The file-system calls that replacing a file makes, one per step, so that a test can make any
// one of them fail. Each returns what the system call of the same name returns and leaves its
// reason in errno.
class FileReplaceSteps {
public:
    virtual ~FileReplaceSteps() = default;
    virtual int OpenDirectory(const char* path);
    virtual int CreateTemporary(int directory, const char* name);
    virtual ssize_t Write(int fd, const void* data, std::size_t size);
    virtual int ChangeOwner(int fd, uid_t owner, gid_t group);
    virtual int ChangeMode(int fd, mode_t mode);
    virtual int Flush(int fd);
    virtual int Close(int fd);
    virtual int Rename(int directory, const char* from, const char* to);
    virtual int FlushDirectory(int directory);
    virtual int Remove(int directory, const char* name);
    // For a file that is written before it has a name (UnnamedFile).
    virtual int CreateUnnamed(const char* directory);
    virtual ssize_t WriteAt(int fd, const void* data, std::size_t size, off_t at);
    virtual int Link(int fd, int directory, const char* name);
};

// The steps as the system takes them.
FileReplaceSteps& SystemSteps();

// A file with no name yet, made in the directory where it is to replace a file: it vanishes if
// the program ends first, and giving it its name later costs nothing however big it is. Not every
// file system can make one.
class UnnamedFile {
public:
    // Null when no such file can be made in `directory`.
    static std::shared_ptr<UnnamedFile> Create(const std::string& directory,
                                               FileReplaceSteps& steps = SystemSteps());
    UnnamedFile(FileReplaceSteps& steps, int fd) : steps_(steps), fd_(fd) {}
    UnnamedFile(const UnnamedFile&) = delete;
    UnnamedFile& operator=(const UnnamedFile&) = delete;
    ~UnnamedFile();

    int Fd() const { return fd_; }
    FileReplaceSteps& Steps() const { return steps_; }
    // Once it has a name it is an ordinary file, which another save must not take again.
    bool Placed() const { return placed_; }
    void MarkPlaced() { placed_ = true; }

private:
    FileReplaceSteps& steps_;
    int fd_;
    bool placed_ = false;
};

// Replaces the file `fileName` with `size` bytes, so that a failure at any point leaves the old
// file as it was: the bytes go to a new file beside it, reach the disk, take the old file's
// permission bits (and owner, where the system allows) and only then take its place. A symbolic
// link is followed: the link stays and its target is replaced.
//
// Throws EFCreateError when the file may not be written or no new file can be made beside it,
// and EWriteError when any later step fails; the new file is removed again then.
void ReplaceFileContents(const std::string& fileName, const std::uint8_t* data, std::size_t size);
void ReplaceFileContents(const std::string& fileName, const std::uint8_t* data, std::size_t size,
                         FileReplaceSteps& steps);

// Replaces the file `fileName` with the whole content of `file`, as ReplaceFileContents does but
// by naming the file instead of writing its bytes again. Returns false, having changed nothing,
// when that cannot be done here: the file is on another file system, has been placed already, or
// the system will not link it; the caller then writes the bytes. Throws as ReplaceFileContents.
bool PlaceUnnamedFile(const std::string& fileName, UnnamedFile& file);

// The directory in which a replacement of `fileName` is made, its links followed; empty when
// there is none to be found.
std::string ReplacementDirectory(const std::string& fileName);

} // namespace kestrane::platform
