// What a save keeps of a file besides its bytes, run as the real command: times and permission
// bits that cannot be given (by a member of the file's group who is not its owner) are said in
// one line after the save, which is complete and leaves nothing; file capabilities, which the
// kernel takes away on any write, are put back after an in-place write by a process that may set
// them.

#include "tests/support/BitmapBuilder.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace kestrane {
namespace {

using testing::BitmapBuilder;
using testing::Bytes;
using testing::ReadFileBytes;
using testing::TempDir;
namespace fs = std::filesystem;

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The command in `directory`, as the unprivileged user when asked, with `cache` as its cache.
ToolRun Tool(const fs::path& directory, const std::string& arguments, const fs::path& cache,
             bool unprivileged) {
    const fs::path out = cache / ".out", err = cache / ".err";
    const std::string user = unprivileged
                                 ? "setpriv --reuid=" + std::to_string(testing::UnprivilegedUid) +
                                       " --regid=" + std::to_string(testing::UnprivilegedGid) +
                                       " --clear-groups "
                                 : "";
    const std::string command = "cd '" + directory.string() + "' && XDG_CACHE_HOME='" +
                                cache.string() + "' " + user + KESTRANE_OPTIMIZE_TOOL " " +
                                arguments + " >'" + out.string() + "' 2>'" + err.string() + "'";
    const int status = std::system(command.c_str());
    ToolRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
    fs::remove(out);
    fs::remove(err);
    return run;
}

Bytes Picture() {
    return BitmapBuilder(24, 16)
        .Pixels([](std::int64_t x, std::int64_t row) {
            return static_cast<std::uint8_t>(250 - (x + row) % 4);
        })
        .Build();
}

std::vector<std::string> FilesUnder(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(directory))
        if (!entry.is_directory())
            names.push_back(fs::relative(entry.path(), directory).string());
    std::sort(names.begin(), names.end());
    return names;
}

// The picture belongs to another user and the unprivileged user's group, which may write it; the
// directory is one the unprivileged user may write (the copy goes beside the picture) or not
// (the copy goes to the cache). Only the owner may set a file's times.
TEST(SaveMetadata, TimesThatCannotBeKeptAreSaidAfterACompleteSave) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give files other owners and act as another user";
    constexpr uid_t Owner = 4242;
    const std::string notKept = "Cannot keep the times of shared.bmp: Operation not permitted.";
    for (const bool directoryWritable : {true, false})
        for (const bool json : {false, true}) {
            TempDir dir;
            chmod(dir.Path().c_str(), 0755);
            const fs::path work = dir.Path() / "work";
            const fs::path cache = dir.Path() / "cache";
            fs::create_directories(work);
            fs::create_directories(cache);
            chown(cache.c_str(), testing::UnprivilegedUid, testing::UnprivilegedGid);
            chmod(work.c_str(), directoryWritable ? 0777 : 0755);
            const std::string path = (work / "shared.bmp").string();
            const Bytes before = Picture();
            testing::WriteFileBytes(path, before);
            chown(path.c_str(), Owner, testing::UnprivilegedGid);
            chmod(path.c_str(), 0664);
            const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
            utimensat(AT_FDCWD, path.c_str(), old, 0);

            const ToolRun run =
                Tool(work, json ? "-p --json shared.bmp" : "-p shared.bmp", cache, true);
            const std::string what =
                std::string(directoryWritable ? "copy beside" : "copy in the cache") +
                (json ? ", --json" : "");
            if (json) {
                EXPECT_NE(run.out.find("\"not_kept\":\"" + notKept + "\""), std::string::npos)
                    << what << ": " << run.out;
                EXPECT_EQ(run.err, "") << what;
            } else {
                EXPECT_EQ(run.out, "shared.bmp: Optimaztion complete.\n") << what;
                EXPECT_EQ(run.err, "shared.bmp: " + notKept + "\n") << what;
            }
            EXPECT_EQ(run.status, 1) << what;
            const Bytes after = ReadFileBytes(path);
            EXPECT_TRUE(after != before && after.size() == before.size()) << what;
            struct stat status {};
            stat(path.c_str(), &status);
            EXPECT_EQ(status.st_uid, Owner) << what;
            EXPECT_NE(status.st_mtim.tv_sec, 1000000000) << what;
            EXPECT_EQ(FilesUnder(work), std::vector<std::string>{"shared.bmp"}) << what;
            EXPECT_EQ(FilesUnder(cache), std::vector<std::string>{}) << what;
        }
}

// The output exists and is another user's, which the unprivileged user's group may write: it is
// written in place, and cannot be given the input's permission bits.
TEST(SaveMetadata, PermissionBitsAnOutputCannotTakeAreSaidAfterACompleteSave) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give files other owners and act as another user";
    TempDir dir;
    chmod(dir.Path().c_str(), 0755);
    const fs::path work = dir.Path() / "work";
    const fs::path cache = dir.Path() / "cache";
    fs::create_directories(work);
    fs::create_directories(cache);
    chown(cache.c_str(), testing::UnprivilegedUid, testing::UnprivilegedGid);
    const Bytes picture = Picture();
    testing::WriteFileBytes((work / "in.bmp").string(), picture);
    chmod((work / "in.bmp").c_str(), 0644);
    const std::string output = (work / "shared.bmp").string();
    testing::WriteFileBytes(output, Bytes(10, 0));
    chown(output.c_str(), 4242, testing::UnprivilegedGid);
    chmod(output.c_str(), 0664);

    const ToolRun run = Tool(work, "-o shared.bmp in.bmp", cache, true);
    EXPECT_EQ(run.out, "in.bmp: Optimaztion complete.\n");
    EXPECT_EQ(run.err,
              "in.bmp: Cannot give the permission bits to shared.bmp: Operation not permitted.\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(ReadFileBytes((work / "in.bmp").string()), picture);
    const Bytes saved = ReadFileBytes(output);
    EXPECT_TRUE(saved.size() == picture.size() && saved != picture);
    struct stat status {};
    stat(output.c_str(), &status);
    EXPECT_EQ(status.st_mode & 07777, 0664u);
    EXPECT_EQ(FilesUnder(work), (std::vector<std::string>{"in.bmp", "shared.bmp"}));
    EXPECT_EQ(FilesUnder(cache), std::vector<std::string>{});
}

// A capability set of the smallest form (revision 2, effective): CAP_NET_RAW.
Bytes Capability() {
    Bytes value(20, 0);
    value[0] = 1;    // effective
    value[3] = 2;    // revision 2
    value[5] = 0x20; // permitted: bit 13
    return value;
}

Bytes CapabilityOf(const std::string& path) {
    Bytes value(64);
    const ssize_t got = getxattr(path.c_str(), "security.capability", value.data(), value.size());
    value.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return value;
}

// A second name makes the save write in place, which the kernel answers by taking the
// capabilities away; a save as root puts them back. One by a user who may not set them is as a
// write by any such user: the file loses them, and the save is complete all the same.
TEST(SaveMetadata, FileCapabilitiesArePutBackAfterAnInPlaceWriteWhenTheProcessMay) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to set file capabilities";
    for (const bool unprivileged : {false, true}) {
        TempDir dir;
        chmod(dir.Path().c_str(), 0755);
        const fs::path work = dir.Path() / "work";
        const fs::path cache = dir.Path() / "cache";
        fs::create_directories(work);
        fs::create_directories(cache);
        // The cache of the user who saves.
        if (unprivileged)
            chown(cache.c_str(), testing::UnprivilegedUid, testing::UnprivilegedGid);
        chmod(work.c_str(), 0777);
        const std::string path = (work / "tool.bmp").string();
        const Bytes before = Picture();
        testing::WriteFileBytes(path, before);
        link(path.c_str(), (work / "second.bmp").c_str());
        if (unprivileged)
            chown(path.c_str(), testing::UnprivilegedUid, testing::UnprivilegedGid);
        const Bytes capability = Capability();
        if (setxattr(path.c_str(), "security.capability", capability.data(), capability.size(),
                     0) != 0)
            GTEST_SKIP() << "this file system keeps no file capabilities";

        const ToolRun run = Tool(work, "tool.bmp", cache, unprivileged);
        const std::string what = unprivileged ? "as another user" : "as root";
        EXPECT_EQ(run.out, "tool.bmp: Optimaztion complete.\n") << what << ": " << run.err;
        EXPECT_EQ(run.status, 0) << what;
        EXPECT_NE(ReadFileBytes(path), before) << what;
        EXPECT_EQ(CapabilityOf(path), unprivileged ? Bytes{} : capability) << what;
        EXPECT_EQ(FilesUnder(work), (std::vector<std::string>{"second.bmp", "tool.bmp"})) << what;
    }
}

} // namespace
} // namespace kestrane
