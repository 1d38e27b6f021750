#pragma once

// The system's file system with a hand on every call: each call is written down by name, and
// before it runs a test may make it fail with an errno value, or act as another program would at
// that moment. Write-like calls can also be told how many bytes the disk takes.

#include "platform/FileSystem.h"

#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrane::testing {

class ScriptedFileSystem : public platform::FileSystem {
public:
    using FileSystem = platform::FileSystem;

    // Called before each call with its name and how many calls came before it; an errno value
    // makes the call fail with it, without the system seeing it.
    std::function<std::optional<int>(const std::string& call, std::size_t index)> before;
    // Called for each WriteAt and CopyRange in place of the system's, with the call's name and the
    // number of bytes asked for: how many of them the disk takes (-1 with errno set for none), or
    // nothing to pass the call on.
    std::function<std::optional<ssize_t>(const std::string& call, std::size_t size)> take;
    std::vector<std::string> calls;
    // What the system can do, when a test wants less than the system's own.
    std::optional<platform::Capabilities> can;

    platform::Capabilities Can() const override { return can ? *can : FileSystem::Can(); }

    int ResolvePath(const std::string& path, std::string& resolved) override {
        return Step("ResolvePath", [&] { return FileSystem::ResolvePath(path, resolved); });
    }
    int OpenDirectory(const std::string& path) override {
        return Step("OpenDirectory", [&] { return FileSystem::OpenDirectory(path); });
    }
    int OpenAt(int directory, const std::string& name, int flags, mode_t mode) override {
        return Step("OpenAt", [&] { return FileSystem::OpenAt(directory, name, flags, mode); });
    }
    int CreateUnnamed(int directory, mode_t mode) override {
        return Step("CreateUnnamed", [&] { return FileSystem::CreateUnnamed(directory, mode); });
    }
    int MakeDirectory(int directory, const std::string& name, mode_t mode) override {
        return Step("MakeDirectory",
                    [&] { return FileSystem::MakeDirectory(directory, name, mode); });
    }
    int Status(int fd, platform::FileStatus& status) override {
        return Step("Status", [&] { return FileSystem::Status(fd, status); });
    }
    int StatusAt(int directory, const std::string& name, platform::FileStatus& status) override {
        return Step("StatusAt", [&] { return FileSystem::StatusAt(directory, name, status); });
    }
    int StatusOfPath(const std::string& path, platform::FileStatus& status) override {
        return Step("StatusOfPath", [&] { return FileSystem::StatusOfPath(path, status); });
    }
    int MayWrite(int directory, const std::string& name) override {
        return Step("MayWrite", [&] { return FileSystem::MayWrite(directory, name); });
    }
    ssize_t ReadAt(int fd, void* data, std::size_t size, std::int64_t offset) override {
        return Step("ReadAt", [&] { return FileSystem::ReadAt(fd, data, size, offset); });
    }
    ssize_t WriteAt(int fd, const void* data, std::size_t size, std::int64_t offset) override {
        return Step("WriteAt", [&]() -> ssize_t {
            return Taken("WriteAt", size,
                         [&](std::size_t n) { return FileSystem::WriteAt(fd, data, n, offset); });
        });
    }
    ssize_t CopyRange(int from, std::int64_t fromOffset, int to, std::int64_t toOffset,
                      std::size_t size) override {
        return Step("CopyRange", [&]() -> ssize_t {
            return Taken("CopyRange", size, [&](std::size_t n) {
                return FileSystem::CopyRange(from, fromOffset, to, toOffset, n);
            });
        });
    }
    int Truncate(int fd, std::int64_t size) override {
        return Step("Truncate", [&] { return FileSystem::Truncate(fd, size); });
    }
    int Reserve(int fd, std::int64_t offset, std::int64_t size) override {
        return Step("Reserve", [&] { return FileSystem::Reserve(fd, offset, size); });
    }
    int StartWriteBack(int fd, std::int64_t offset, std::int64_t size) override {
        return Step("StartWriteBack", [&] { return FileSystem::StartWriteBack(fd, offset, size); });
    }
    int Flush(int fd) override {
        return Step("Flush", [&] { return FileSystem::Flush(fd); });
    }
    int FlushFileSystem(int fd) override {
        return Step("FlushFileSystem", [&] { return FileSystem::FlushFileSystem(fd); });
    }
    int ChangeOwner(int fd, uid_t owner, gid_t group) override {
        return Step("ChangeOwner", [&] { return FileSystem::ChangeOwner(fd, owner, group); });
    }
    int ChangeMode(int fd, mode_t mode) override {
        return Step("ChangeMode", [&] { return FileSystem::ChangeMode(fd, mode); });
    }
    int SetTimes(int fd, const platform::FileTime& accessed,
                 const platform::FileTime& modified) override {
        return Step("SetTimes", [&] { return FileSystem::SetTimes(fd, accessed, modified); });
    }
    int ListAttributes(int fd, std::vector<std::string>& names) override {
        return Step("ListAttributes", [&] { return FileSystem::ListAttributes(fd, names); });
    }
    int GetAttribute(int fd, const std::string& name, std::vector<std::uint8_t>& value) override {
        return Step("GetAttribute", [&] { return FileSystem::GetAttribute(fd, name, value); });
    }
    int SetAttribute(int fd, const std::string& name,
                     const std::vector<std::uint8_t>& value) override {
        return Step("SetAttribute", [&] { return FileSystem::SetAttribute(fd, name, value); });
    }
    int RemoveAttribute(int fd, const std::string& name) override {
        return Step("RemoveAttribute", [&] { return FileSystem::RemoveAttribute(fd, name); });
    }
    int Link(int fd, int directory, const std::string& name) override {
        return Step("Link", [&] { return FileSystem::Link(fd, directory, name); });
    }
    // Recorded as a Link: both give a file a further name.
    int LinkAt(int directory, const std::string& from, const std::string& to) override {
        return Step("Link", [&] { return FileSystem::LinkAt(directory, from, to); });
    }
    int Rename(int directory, const std::string& from, const std::string& to) override {
        return Step("Rename", [&] { return FileSystem::Rename(directory, from, to); });
    }
    int RenameNoReplace(int directory, const std::string& from, const std::string& to) override {
        return Step("RenameNoReplace",
                    [&] { return FileSystem::RenameNoReplace(directory, from, to); });
    }
    int Replace(int directory, const std::string& from, const std::string& to) override {
        return Step("Replace", [&] { return FileSystem::Replace(directory, from, to); });
    }
    int MayReplace(int directory, const std::string& name) override {
        return Step("MayReplace", [&] { return FileSystem::MayReplace(directory, name); });
    }
    int SetWindowsAttributes(int directory, const std::string& name,
                             std::uint32_t attributes) override {
        return Step("SetWindowsAttributes",
                    [&] { return FileSystem::SetWindowsAttributes(directory, name, attributes); });
    }
    int Exchange(int directory, const std::string& from, const std::string& to) override {
        return Step("Exchange", [&] { return FileSystem::Exchange(directory, from, to); });
    }
    int Remove(int directory, const std::string& name) override {
        return Step("Remove", [&] { return FileSystem::Remove(directory, name); });
    }
    int RemoveEmptyDirectory(int directory, const std::string& name) override {
        return Step("RemoveEmptyDirectory",
                    [&] { return FileSystem::RemoveEmptyDirectory(directory, name); });
    }
    int Holders(int directory, const std::string& name,
                std::vector<std::string>& programs) override {
        return Step("Holders", [&] { return FileSystem::Holders(directory, name, programs); });
    }
    int ListDirectory(int directory, std::vector<std::string>& names) override {
        return Step("ListDirectory", [&] { return FileSystem::ListDirectory(directory, names); });
    }
    int VolumeIdentity(int fd, std::string& identity) override {
        return Step("VolumeIdentity", [&] { return FileSystem::VolumeIdentity(fd, identity); });
    }
    int WatchForChanges(int fd) override {
        return Step("WatchForChanges", [&] { return FileSystem::WatchForChanges(fd); });
    }
    int ChangesNoted(int watch) override {
        return Step("ChangesNoted", [&] { return FileSystem::ChangesNoted(watch); });
    }
    // Stopped at 1970 unless asked for the system's own: every file then looks just changed and
    // is watched, so that which calls a run makes does not depend on how fast it goes.
    bool realClock = false;
    platform::FileTime Now() override {
        return realClock ? FileSystem::Now() : platform::FileTime{};
    }
    int Close(int fd) override {
        // A close that fails has still let go of the descriptor, as the system's does.
        if (const std::optional<int> error = Before("Close")) {
            FileSystem::Close(fd);
            errno = *error;
            return -1;
        }
        return FileSystem::Close(fd);
    }

private:
    // A stream writes its blocks from a thread of its own, so calls may come from two threads.
    std::optional<int> Before(const std::string& name) {
        const std::lock_guard lock(mutex_);
        const std::size_t index = calls.size();
        calls.push_back(name);
        return before ? before(name, index) : std::nullopt;
    }

    template <typename Call> auto Step(const std::string& name, Call call) -> decltype(call()) {
        if (const std::optional<int> error = Before(name)) {
            errno = *error;
            return -1;
        }
        return call();
    }

    template <typename Call> ssize_t Taken(const std::string& name, std::size_t size, Call call) {
        if (take)
            if (const std::optional<ssize_t> taken = take(name, size)) {
                if (*taken <= 0)
                    return *taken;
                return call(static_cast<std::size_t>(*taken));
            }
        return call(size);
    }

    std::mutex mutex_;
};

} // namespace kestrane::testing
