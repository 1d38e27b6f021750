#include "cli/WindowsArguments.h"

#include "tests/support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>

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

    const std::wstring wide = pattern;
    wchar_t program[] = L"kestrane-optimize";
    wchar_t option[] = L"--jobs";
    wchar_t jobs[] = L"2";
    wchar_t star[] = L"-*.bmp";
    wchar_t end[] = L"--";
    std::wstring patternCopy = wide;
    wchar_t* argv[] = {program, option, jobs, star, end, patternCopy.data()};
    EXPECT_EQ(WindowsArguments(6, argv),
              (std::vector<std::string>{"--jobs", "2", "-*.bmp", "--", base + "A.BMP",
                                        base + "b.bmp", base + "\u0436.bmp"}));
}

} // namespace
} // namespace kestrane::cli
