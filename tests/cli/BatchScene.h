#pragma once

// A directory of pictures for whole runs of the command: each picture's old bytes and the new
// bytes a run that nothing disturbs gives it, and what a disturbed run left.

#include "tests/support/BitmapBuilder.h"
#include "tests/support/TempDir.h"
#include "tests/support/TracedRun.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace kestrane::testing {

// Few colours at the top of the table, so that the table and every row change.
inline Bytes FewColours(std::int32_t width, std::int32_t height, int seed) {
    return BitmapBuilder(width, height)
        .Pixels([=](std::int64_t x, std::int64_t row) {
            return static_cast<std::uint8_t>(250 - (x * 3 + row + seed) % (2 + seed % 5));
        })
        .Build();
}

class BatchScene {
public:
    void Add(const std::string& name, Bytes bytes) {
        names_.push_back(name);
        before_[name] = std::move(bytes);
    }

    const std::vector<std::string>& Names() const { return names_; }
    const Bytes& Before(const std::string& name) const { return before_.at(name); }
    const Bytes& After(const std::string& name) const { return after_.at(name); }
    std::string Path(const std::string& name) const { return dir_.File(name); }
    const TempDir& Directory() const { return dir_; }

    // Writes every picture afresh, and finds the new bytes by a run that nothing disturbs.
    void Make() {
        const TempDir reference;
        for (const std::string& name : names_)
            reference.Write(name, before_.at(name));
        std::string command = "cd '" + reference.Path().string() + "' && " KESTRANE_OPTIMIZE_TOOL;
        for (const std::string& name : names_)
            command += " '" + name + "'";
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("the undisturbed run failed");
        for (const std::string& name : names_)
            after_[name] = ReadFileBytes(reference.File(name));
        Reset();
    }

    // Writes every picture afresh, and removes whatever else a run left.
    void Reset() const {
        std::filesystem::remove_all(cache_.Path() / "kestrane");
        for (const std::string& name : DirectoryNames(dir_.Path()))
            std::filesystem::remove(dir_.File(name));
        for (const std::string& name : names_) {
            std::filesystem::remove(dir_.File(name));
            dir_.Write(name, before_.at(name));
            if (owner_ != 0)
                (void)!chown(dir_.File(name).c_str(), owner_, owner_);
        }
    }

    // From now on the pictures, their directory and the cache belong to `owner`, with a group of
    // the same number.
    void GiveTo(uid_t owner) {
        owner_ = owner;
        for (const TempDir* directory : {&dir_, &cache_})
            (void)!chown(directory->Path().c_str(), owner, owner);
        Reset();
    }

    // The command with `options` on every picture, run in their directory.
    TraceOptions Run(const std::vector<std::string>& options) const {
        TraceOptions run;
        run.arguments = {KESTRANE_OPTIMIZE_TOOL};
        run.arguments.insert(run.arguments.end(), options.begin(), options.end());
        run.arguments.insert(run.arguments.end(), names_.begin(), names_.end());
        run.directory = dir_.Path().string();
        run.outFile = output_.File("out");
        run.errFile = output_.File("err");
        run.environment = {"XDG_CACHE_HOME=" + cache_.Path().string()};
        return run;
    }

    // The pictures that hold their new bytes, in order; a picture that holds neither its old nor
    // its new bytes is named in `problems`.
    std::vector<std::string> Rewritten(std::ostream& problems) const {
        std::vector<std::string> rewritten;
        for (const std::string& name : names_) {
            const Bytes now = ReadFileBytes(dir_.File(name));
            if (now == after_.at(name))
                rewritten.push_back(name);
            else if (now != before_.at(name))
                problems << name << " holds neither its old nor its new bytes\n";
        }
        return rewritten;
    }

    // Every name beside the pictures and in the user's cache.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> left;
        for (const std::string& name : DirectoryNames(dir_.Path()))
            if (std::find(names_.begin(), names_.end(), name) == names_.end())
                left.push_back(name);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(cache_.Path()))
            if (!entry.is_directory())
                left.push_back(entry.path().string());
        return left;
    }

private:
    TempDir dir_;
    TempDir cache_;
    TempDir output_;
    std::vector<std::string> names_;
    std::map<std::string, Bytes> before_;
    std::map<std::string, Bytes> after_;
    uid_t owner_ = 0;
};

// The names of the lines "NAME: Optimaztion complete." in `out`, in order; any other line is
// named in `problems`.
inline std::vector<std::string> Completed(const std::string& out, std::ostream& problems) {
    std::vector<std::string> names;
    std::istringstream lines(out);
    const std::string ending = ": Optimaztion complete.";
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > ending.size() && line.ends_with(ending))
            names.push_back(line.substr(0, line.size() - ending.size()));
        else
            problems << "unexpected output line: " << line << '\n';
    }
    return names;
}

} // namespace kestrane::testing
