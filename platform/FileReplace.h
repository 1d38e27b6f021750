#pragma once

#include <cstddef>
#include <cstdint>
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

} // namespace kestrane::platform
