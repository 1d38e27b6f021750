// The FileName rule and the parts of a path, on both systems' forms of a path.

#include "platform/browse/FileName.h"

#include "platform/browse/GivenPath.h"
#include "platform/browse/PathComparison.h"
#include "platform/browse/PathLevels.h"

#include <gtest/gtest.h>
#include <vector>

namespace kestrane::platform::browse {
namespace {

TEST(FileName, IsTheDirectoryOneSeparatorAndTheName) {
    struct Case {
        const char* directory;
        const char* name;
        char separator;
        const char* fileName;
    };
    // A separator is added only when the directory does not already end in one: "A:\" and
    // "LOGO.BMP" join with a single backslash, and "/" does not become "//".
    const Case cases[] = {
        {"C:\\IMAGES", "SUNSET.BMP", '\\', "C:\\IMAGES\\SUNSET.BMP"},
        {"A:\\", "LOGO.BMP", '\\', "A:\\LOGO.BMP"},
        {"/home/ann/art", "sunset.bmp", '/', "/home/ann/art/sunset.bmp"},
        {"/", "logo.bmp", '/', "/logo.bmp"},
        {"/tmp", "caf\xE9.bmp", '/', "/tmp/caf\xE9.bmp"},
    };
    for (const Case& test : cases)
        EXPECT_EQ(FileName(test.directory, test.name, test.separator), test.fileName);
    // Without a third argument the system's own separator is used.
    EXPECT_EQ(FileName("dir", "name"), std::string("dir") + NativeSeparator + "name");
}

TEST(LevelIndent, StepsApartUntilThePathIsDeepThenTheLevelsAboveComeCloser) {
    struct Case {
        int level, current;
        int indent;
    };
    // With these values a path counts as shallow up to level 3, where the indent is 30; level 4
    // would need 40 and exceeds 36.
    constexpr int Step = 10;
    constexpr int Most = 36;
    // In a deep path the levels above share the room as level * 36 / current, rounded down: level
    // 8 of 17 gets 288 / 17 = 16. Subdirectories stand one full step further, 36 + 10 = 46. At 40
    // levels, 36 is too little for one pixel each, so the current level moves out to 40.
    const Case cases[] = {
        {0, 0, 0},    {1, 0, 10},               // at the root, its subdirectories one step in
        {0, 2, 0},    {2, 2, 20},   {3, 2, 30}, // shallow: a step a level
        {3, 3, 30},   {4, 3, 40},   {4, 4, 36}, // from here on the levels above share the room
        {5, 4, 46},   {0, 17, 0},   {8, 17, 16},  {17, 17, 36},
        {18, 17, 46}, {40, 40, 40}, {41, 40, 50}, // deeper than pixels: still one apart
    };
    for (const Case& test : cases)
        EXPECT_EQ(LevelIndent(test.level, test.current, Step, Most), test.indent)
            << test.level << " of " << test.current;
    // The loop runs to current + 1 so that the step from the directory to its subdirectories is
    // checked as well. 60 levels are more than Most, the case where plain rounding would put two
    // levels on the same indent.
    for (int current : {3, 8, 17, 60})
        for (int level = 1; level <= current + 1; ++level)
            EXPECT_GT(LevelIndent(level, current, Step, Most),
                      LevelIndent(level - 1, current, Step, Most))
                << level << " of " << current;
}

TEST(PathLevels, GoFromTheRootDownToTheDirectory) {
    struct Case {
        const char* directory;
        char separator;
        std::vector<PathLevel> levels;
    };
    // Each level pairs the text to show with the full path that leads there. A network share's
    // server and share name form one root level, since neither can be entered as a directory above
    // the other. A colon is an ordinary character where "/" separates.
    const Case cases[] = {
        {"/", '/', {{"/", "/"}}},
        {"/home/ann", '/', {{"/", "/"}, {"home", "/home"}, {"ann", "/home/ann"}}},
        {"/a:b/c", '/', {{"/", "/"}, {"a:b", "/a:b"}, {"c", "/a:b/c"}}},
        {"C:\\", '\\', {{"C:\\", "C:\\"}}},
        {"\\\\studio\\art", '\\', {{"\\\\studio\\art\\", "\\\\studio\\art\\"}}},
        {"\\\\studio\\art\\old",
         '\\',
         {{"\\\\studio\\art\\", "\\\\studio\\art\\"}, {"old", "\\\\studio\\art\\old"}}},
        {"C:\\IMAGES\\OLD",
         '\\',
         {{"C:\\", "C:\\"}, {"IMAGES", "C:\\IMAGES"}, {"OLD", "C:\\IMAGES\\OLD"}}},
    };
    for (const Case& test : cases)
        EXPECT_EQ(PathLevels(test.directory, test.separator), test.levels) << test.directory;
}

TEST(SamePath, IgnoresLetterCaseOnWindowsOnly) {
    const bool windows = NativeSeparator == '\\';
    EXPECT_TRUE(SamePath("C:\\Art", "C:\\Art"));
    EXPECT_EQ(SamePath("c:\\art", "C:\\ART"), windows);
    EXPECT_EQ(SamePath("/home/ann/Art", "/home/ann/art"), windows);
    // One path being the beginning of the other is not enough.
    EXPECT_FALSE(SamePath("/home/ann/art", "/home/ann/artwork"));
    EXPECT_FALSE(SamePath("caf\xE9", "caf\xC3\xA9")) << "bytes that are not UTF-8 stay apart";
}

TEST(SplitFilePath, GivesTheFolderThatHoldsAFileAndItsName) {
    struct Case {
        const char* path;
        char separator;
        TGivenPlace place;
    };
    // "C:LOGO.BMP" keeps "C:" without a backslash, because adding one would turn the drive's
    // current directory into its root. A bare name gets "." as its folder. With "\" as separator a
    // "/" also splits, but with "/" a backslash belongs to the name.
    const Case cases[] = {
        {"sub/deep.bmp", '/', {"sub", "deep.bmp"}},
        {"LOGO.BMP", '/', {".", "LOGO.BMP"}},
        {"/logo.bmp", '/', {"/", "logo.bmp"}},
        {"/home/ann/a\\b.bmp", '/', {"/home/ann", "a\\b.bmp"}},
        {"C:\\IMAGES\\SUNSET.BMP", '\\', {"C:\\IMAGES", "SUNSET.BMP"}},
        {"A:\\LOGO.BMP", '\\', {"A:\\", "LOGO.BMP"}},
        {"C:LOGO.BMP", '\\', {"C:", "LOGO.BMP"}},
        {"art/LOGO.BMP", '\\', {"art", "LOGO.BMP"}},
        {"LOGO.BMP", '\\', {".", "LOGO.BMP"}},
    };
    for (const Case& test : cases)
        EXPECT_EQ(SplitFilePath(test.path, test.separator), test.place) << test.path;
}

} // namespace
} // namespace kestrane::platform::browse
