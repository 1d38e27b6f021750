/*
 * Checks which file names a mask of semicolon-separated patterns accepts. Each case builds one
 * FileMask from its text and tries it on names that must match and names that must not.
 */
#include "platform/browse/FileMask.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kestrane::platform::browse {
namespace {

TEST(FileMask, MatchesStarsAndQuestionMarksInEachPatternIgnoringCase) {
    struct Case {
        const char* mask;
        std::vector<std::string> matching;
        std::vector<std::string> others;
    };
    // "?" takes one whole character, be it a four-byte UTF-8 sequence or a stray byte. "*.*"
    // accepts even "noext", which has no dot. For "a*b*c", the name "acbc" matches with the first
    // star taking "c" and the second nothing. An empty mask refuses even the empty name, which "*"
    // accepts.
    const Case cases[] = {
        {"*.bmp",
         {"a.bmp", "LOGO.BMP", "b.Bmp", ".bmp", "x.y.bmp"},
         {"a.bmp.txt", "abmp", "a.dib"}},
        {"*.bmp;*.DIB", {"a.bmp", "icon.dib"}, {"notes.txt"}},
        {" *.dib ; *.txt ", {"icon.dib", "notes.txt"}, {"a.bmp"}},
        {"s*", {"sunset.bmp", "s"}, {"asunset"}},
        {"?.bmp",
         {"b.bmp", "\xC3\xA9.bmp", "\xF0\x9F\x8E\xA8.bmp", "\xE9.bmp"},
         {"ab.bmp", ".bmp"}},
        {"*.*", {"noext", "a.b", "."}, {}},
        {"*", {"anything", ""}, {}},
        {"a*b*c", {"abc", "aXbYc", "abbbc", "acbc"}, {"acb", "ab"}},
        {"caf\xC3\x89.*", {"caf\xC3\xA9.bmp"}, {"caf\xE9.bmp", "cafe.bmp"}},
        {"caf\xE9.bmp", {"caf\xE9.bmp", "CAF\xE9.BMP"}, {"caf\xC3\xA9.bmp"}},
        {"[ab].bmp", {"[ab].bmp"}, {"a.bmp"}},
        {"", {}, {"a.bmp", ""}},
        {";;", {}, {"a.bmp"}},
    };
    for (const Case& test : cases) {
        const FileMask mask(test.mask);
        for (const std::string& name : test.matching)
            EXPECT_TRUE(mask.Matches(name)) << test.mask << " " << name;
        for (const std::string& name : test.others)
            EXPECT_FALSE(mask.Matches(name)) << test.mask << " " << name;
    }
}

} // namespace
} // namespace kestrane::platform::browse
