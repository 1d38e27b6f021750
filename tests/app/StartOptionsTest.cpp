#include "app/StartOptions.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace kestrane::app {
namespace {

TEST(StartOptions, HelpAndVersionCountBeforeADoubleDashAndTheRestAreNames) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> answerBegins; // none: the window opens
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {{}, std::nullopt, {}},
        {{"art/logo.bmp"}, std::nullopt, {"art/logo.bmp"}},
        {{"--version"}, "kestrane " KESTRANE_VERSION "\n", {}},
        {{"logo.bmp", "--help"}, "Usage: kestrane ", {}},
        {{"--", "--help"}, std::nullopt, {"--help"}},
        {{"a.bmp", "--", "--", "b.bmp"}, std::nullopt, {"a.bmp", "--", "b.bmp"}},
        {{"-help"}, std::nullopt, {"-help"}},
    };
    for (const Case& test : cases) {
        const std::optional<std::string> answer = InformationAnswer(test.arguments);
        ASSERT_EQ(answer.has_value(), test.answerBegins.has_value());
        if (answer) {
            EXPECT_TRUE(answer->starts_with(*test.answerBegins)) << *answer;
            EXPECT_TRUE(answer->ends_with("\n"));
        } else {
            EXPECT_EQ(PathArguments(test.arguments), test.paths);
        }
    }
}

TEST(StartOptions, OfSeveralFilesAndFoldersTheFirstIsOpenedAndTheRestAreSaidToBeLeft) {
    struct Case {
        std::vector<std::string> paths;
        std::optional<std::string> warning;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{"a.bmp"}, std::nullopt},
        {{"a.bmp", "b.bmp"}, "kestrane: only the first of 2 files and folders is opened\n"},
        {{"a.bmp", "art", "c.bmp"}, "kestrane: only the first of 3 files and folders is opened\n"},
    };
    for (const Case& test : cases)
        EXPECT_EQ(LeftPathsWarning(test.paths), test.warning) << test.paths.size();
}

} // namespace
} // namespace kestrane::app
