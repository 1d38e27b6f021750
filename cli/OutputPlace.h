#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrane::cli {

// Where --dir puts the result for `file`. A file under the current directory keeps its path
// from there; any other keeps its path without what leads outside: the root of an absolute path,
// the leading ".." of a relative one (as tar names the members of an archive), so that nothing
// lands outside the directory. The path is taken as written, "." and "x/.." folded away, links
// not followed. Empty when nothing is left to name the result by ("/", "..").
std::string MirroredPath(const std::string& directory, const std::string& file);

// Why the files of the command line cannot all go under `directory`: one that leaves nothing to
// name its result by, or two different ones whose results would meet in one place (with
// `recursive`, also a file found under a directory given). Nothing when they can.
std::optional<std::string> OutputConflict(const std::string& directory,
                                          const std::vector<std::string>& files, bool recursive);

// Whether a walk may find two files whose results meet: one of the directories walked holds the
// current directory without being under it ("-r .."), so that the files found under the current
// directory keep their path from here and the others theirs without what leads outside.
bool WalkMayMeetItself(const std::vector<std::string>& files, bool recursive);

// The places that a batch's results took under --dir, and the inputs they came from, so that a
// result never takes the place of another's. Used under the batch's lock.
class ResultPlaces {
public:
    // Nothing when `place` is free or already `file`'s; otherwise the name of the input whose
    // result it holds.
    std::optional<std::string> Take(const std::string& place, const std::string& file);

private:
    struct Input {
        std::string name;
        std::string folded;
    };
    std::map<std::string, Input> taken_;
};

// The directories a batch made for its results, so that those left empty (every file meant for
// them refused or failed) can be taken away again at its end. Safe from any thread.
class MadeDirectories {
public:
    MadeDirectories() = default;
    MadeDirectories(const MadeDirectories&) = delete;
    MadeDirectories& operator=(const MadeDirectories&) = delete;
    // Removes those of them that are empty, the deepest first.
    ~MadeDirectories();

    // Makes the directory and any missing above it; a directory that cannot be made shows as the
    // file that cannot be created in it, and this says why (empty when it could).
    std::string Make(const std::string& directory);

private:
    std::mutex lock_;
    std::vector<std::string> made_;
};

} // namespace kestrane::cli
