#pragma once

#include "platform/FileSystem.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrane::cli {

using DirectoryIdentity = platform::FileIdentity;

// The directory the walk found a file in, as it read it.
class FoundIn {
public:
    // The directory `name` in `above`, or, with none above, the one named on the command line.
    FoundIn(std::shared_ptr<const FoundIn> above, std::string name, DirectoryIdentity identity)
        : above_(std::move(above)), name_(std::move(name)), identity_(identity) {}

    // Made when asked: each directory keeps its own name only, so that a deep tree's walk holds
    // no more than the names, and not every path from the top down to each of them.
    std::string Path() const;
    // Whether the directory's name still leads to the directory read: a link may have been put
    // in its place, or in the place of one above it, since. The batch opens a file by its name,
    // so it asks just before.
    bool StillNamed() const;
    const DirectoryIdentity& WhichDirectory() const { return identity_; }

private:
    std::shared_ptr<const FoundIn> above_;
    std::string name_;
    DirectoryIdentity identity_;
};

// One file for the batch, or a directory that could not be read.
struct FoundFile {
    std::string name;
    std::string failure;                    // the message, for a directory that could not be read
    std::shared_ptr<const FoundIn> foundIn; // for a file the walk found in a directory
};

// Hands out the files of the command line in order. With `recursive`, a directory stands for
// every *.bmp file under it (the case of the extension ignored), each directory's entries in
// byte order of their names, a subdirectory's files where its name sorts; hidden entries are
// skipped, and a symbolic link to a directory is not followed, not even one put in a directory's
// place after its parent was read, nor a directory mounted again below itself: each directory is
// opened through the one it was listed in, and each file it finds says which directory that was.
// Directories are read only as the batch gets to them, so a large tree is being worked on from the
// first file found; the innermost few stay open while the walk is below them. A directory's names
// are taken `namesAtOnce` at a time, the smallest after the last one handed on, so that the walk
// holds as many names whatever a directory holds, and reads a directory of n names
// ceil(n / namesAtOnce) times. The directory `excluded`, where the results go, is not walked into,
// even once it is made during the walk.
class FileWalk {
public:
    // Names kept of one directory at a time: about 2 MiB of names as long as a tiny picture's.
    // A reading costs about half a microsecond a name here (tmpfs and ext4), and the batch waits
    // for it: a directory of 200,000 tiny pictures is read 7 times, which makes its batch about a
    // tenth slower. Fewer names at once would cost more readings; more would let a directory of
    // 200,000 take more memory than one of 50,000.
    static constexpr std::size_t NamesAtOnce = 32768;

    // Once `stop` says so, no more is read and nothing more handed out.
    FileWalk(std::vector<std::string> arguments, bool recursive, std::string excluded = {},
             std::function<bool()> stop = {}, std::size_t namesAtOnce = NamesAtOnce);
    ~FileWalk();
    FileWalk(const FileWalk&) = delete;
    FileWalk& operator=(const FileWalk&) = delete;

    // Nothing once every file has been handed out.
    std::optional<FoundFile> Next();

private:
    struct Directory;
    // Opens the directory `name` of the innermost one (or the path `name` when none is open),
    // reads its first entries and makes it the innermost; false when it cannot be read.
    // `fileNumber` is the entry's number on its volume when listed, where known.
    bool Enter(const std::string& name, std::uint64_t fileNumber = 0);
    // Reads the next entries of an open directory, after the last ones read.
    bool ReadOn(Directory& directory) const;
    // Lets go of all but the innermost few directories, which it opens again as it comes back.
    void LetGoOfTheOutermost();
    // Opens the innermost directory again if it was let go of: false when its name no longer
    // leads to the directory read.
    bool HoldInnermost();

    std::vector<std::string> arguments_;
    std::size_t nextArgument_ = 0;
    bool recursive_;
    std::string excluded_;
    std::function<bool()> stop_;
    std::size_t namesAtOnce_;
    std::vector<std::unique_ptr<Directory>> open_; // the directories being walked, innermost last
};

} // namespace kestrane::cli
