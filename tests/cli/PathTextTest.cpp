#include "cli/PathText.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace kestrane::cli {
namespace {

bool IsDirectory(const std::string& path) {
#if defined(_WIN32)
    const DWORD attributes = GetFileAttributesW(testing::PathOf("\\\\?\\" + path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
#else
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
#endif
}

TEST(PathText, MakesEveryMissingDirectoryAtAnyDepth) {
    testing::TempDir dir;
    // Eight folders of 40 characters: deeper than the old limit of paths on Windows.
    std::string deep;
    for (char letter = 'a'; letter < 'i'; ++letter)
        deep += "/" + std::string(40, letter);
    const std::string base = testing::TextOf(dir.Path());
    for (const std::string& name : {base + "/short/one", base + "/short/one/", base + deep}) {
        MakeDirectories(name);
#if defined(_WIN32)
        std::string native = name;
        for (char& c : native)
            if (c == '/')
                c = '\\';
        EXPECT_TRUE(IsDirectory(native)) << name;
#else
        EXPECT_TRUE(IsDirectory(name)) << name;
#endif
    }
    // One more level, made on its own; a second time it is there already.
    const std::string deeper = base + deep + "/" + std::string(40, 'i');
    EXPECT_TRUE(MakeDirectory(deeper));
    EXPECT_FALSE(MakeDirectory(deeper));
    deep += "/" + std::string(40, 'i');
#if defined(_WIN32)
    // Out of reach of the temporary directory's own removal.
    std::string path = base + deep;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    while (path.size() > base.size()) {
        RemoveDirectoryW(testing::PathOf("\\\\?\\" + path).c_str());
        path.resize(path.rfind('\\'));
    }
#endif
}

} // namespace
} // namespace kestrane::cli
