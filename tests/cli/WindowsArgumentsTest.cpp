#include "cli/WindowsArguments.h"

#include "platform/WideText.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <windows.h>

namespace kestrane::cli {
namespace {

TEST(WindowsArguments, MatchesWildcardsIgnoringCase) {
    const struct {
        const wchar_t* name;
        const wchar_t* pattern;
        bool matches;
    } cases[] = {
        {L"a.bmp", L"*.bmp", true},
        {L"A.BMP", L"*.bmp", true},
        {L"a.bmpx", L"*.bmp", false},
        {L".bmp", L"*.bmp", true},
        {L"a.bmp", L"?.bmp", true},
        {L"ab.bmp", L"?.bmp", false},
        {L"a.b.bmp", L"*.*", true},
        {L"abc", L"a*b*c*", true},
        {L"aXbYc", L"a*b?c", true},
        {L"abcbd", L"a*bd", true},
        {L"abcbe", L"a*bd", false},
        {L"\u00c4rger.bmp", L"\u00e4*", true},
        {L"\u0416.bmp", L"\u0436.BMP", true},
        {L"", L"*", true},
        {L"", L"?", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchesWildcard(c.name, c.pattern), c.matches)
            << testing::TextOf(c.name) << " against " << testing::TextOf(c.pattern);
}

TEST(WindowsArguments, ExpandsTheLastPartOfAPathToTheFilesItMatches) {
    testing::TempDir dir;
    for (const char* name : {"b.bmp", "A.BMP", "c.bmpx", "\u0436.bmp"})
        dir.Write(name, {1});
    std::filesystem::create_directory(dir.Path() / "d.bmp");
    const std::string base = dir.File("");
    const std::wstring pattern = (dir.Path() / L"*.bmp").wstring();
    EXPECT_EQ(ExpandWildcards(pattern),
              (std::vector<std::string>{base + "A.BMP", base + "b.bmp", base + "\u0436.bmp"}));
    const std::wstring nothing = (dir.Path() / L"*.gif").wstring();
    EXPECT_EQ(ExpandWildcards(nothing), std::vector<std::string>{testing::TextOf(nothing)});

    EXPECT_EQ(WindowsArguments(L"kestrane-optimize --jobs 2 -*.bmp -- \"" + pattern + L"\""),
              (std::vector<std::string>{"--jobs", "2", "-*.bmp", "--", base + "A.BMP",
                                        base + "b.bmp", base + "\u0436.bmp"}));
}

// With -r a directory stands for the pictures under it, so a pattern takes in the directories it
// matches, as a shell's would; "." and ".." are no names a pattern stands for.
TEST(WindowsArguments, WithRecursionAPatternTakesInTheDirectoriesItMatches) {
    testing::TempDir dir;
    dir.Write("b.bmp", {1});
    std::filesystem::create_directory(dir.Path() / "art");
    std::filesystem::create_directory(dir.Path() / "d.bmp");
    const std::string base = dir.File("");
    const std::vector<std::string> files{base + "b.bmp"};
    const std::vector<std::string> all{base + "art", base + "b.bmp", base + "d.bmp"};
    const struct {
        std::vector<std::wstring> options;
        const wchar_t* pattern;
        std::vector<std::string> expanded;
    } cases[] = {
        {{}, L"*", files},
        {{L"-r"}, L"*", all},
        {{L"--recursive"}, L"*", all},
        {{L"-vr"}, L"*", all},
        {{L"-rj2"}, L"*", all},
        {{L"-j", L"2", L"-r"}, L"*", all},
        {{L"-r"}, L"*.bmp", {base + "b.bmp", base + "d.bmp"}},
        {{L"-r"}, L".*", {testing::TextOf(dir.Path() / L".*")}},
        // A value, not flags; and past "--" every argument is a name.
        {{L"-jr"}, L"*", files},
        {{L"--dir", L"out"}, L"*", files},
        {{L"--", L"-r"}, L"*", files},
    };
    for (const auto& c : cases) {
        std::wstring line = L"kestrane-optimize";
        std::vector<std::string> expected;
        for (const std::wstring& option : c.options) {
            line += L" " + option;
            expected.push_back(testing::TextOf(option));
        }
        line += L" \"" + (dir.Path() / c.pattern).wstring() + L"\"";
        expected.insert(expected.end(), c.expanded.begin(), c.expanded.end());
        EXPECT_EQ(WindowsArguments(line), expected) << testing::TextOf(line);
    }
}

// A name that ends in a dot or a space is one the system reads without them, so another file's:
// it is handed on in the form that the system takes as it stands.
TEST(WindowsArguments, ANameThatEndsInADotOrASpaceIsHandedOnAsItStands) {
    testing::TempDir dir;
    dir.Write("a.bmp", {1});
    const std::u16string folder = platform::LongPath(platform::WidenText(dir.File("")));
    const std::wstring base(folder.begin(), folder.end());
    for (const wchar_t* name : {L"a.bmp ", L"a.bmp."}) {
        const HANDLE made = CreateFileW((base + name).c_str(), GENERIC_WRITE, 0, nullptr,
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(made, INVALID_HANDLE_VALUE) << testing::TextOf(name);
        CloseHandle(made);
    }
    EXPECT_EQ(ExpandWildcards((dir.Path() / L"a*").wstring()),
              (std::vector<std::string>{dir.File("a.bmp"), testing::TextOf(base + L"a.bmp "),
                                        testing::TextOf(base + L"a.bmp.")}));
    // The runtime's own removal of the directory would not get past them.
    for (const wchar_t* name : {L"a.bmp ", L"a.bmp."})
        EXPECT_TRUE(DeleteFileW((base + name).c_str())) << testing::TextOf(name);
}

} // namespace
} // namespace kestrane::cli
