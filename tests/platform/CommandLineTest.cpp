#include "platform/CommandLine.h"

#include "platform/WideText.h"

#include <gtest/gtest.h>

namespace kestrane::platform {
namespace {

TEST(CommandLineWords, AreTheRuntimesWordsWithAFoldersQuotedLastBackslashKept) {
    const struct {
        std::u16string_view line;
        std::vector<std::u16string> words;
    } cases[] = {
        {uR"(k.exe)", {}},
        {u"k.exe  a\t b ", {u"a", u"b"}},
        // The program's name keeps its backslashes, quoted or not.
        {uR"("C:\Program Files\k.exe" a)", {u"a"}},
        {uR"(C:\k\\"x y"\k.exe a)", {u"a"}},
        {uR"(k.exe C:\art\\logo.bmp)", {uR"(C:\art\\logo.bmp)"}},
        {uR"(k.exe "C:\My Pictures\logo.bmp" two)", {uR"(C:\My Pictures\logo.bmp)", u"two"}},
        {uR"(k.exe a"b c"d)", {u"ab cd"}},
        {uR"(k.exe "" x)", {u"", u"x"}},
        {uR"(k.exe "open part)", {u"open part"}},
        // Before a quotation mark each two backslashes stand for one; an odd one left over makes
        // the mark stand for itself, and a doubled mark inside a quoted part does too.
        {uR"(k.exe a\\\\"b c")", {uR"(a\\b c)"}},
        {uR"(k.exe a\\\"b)", {uR"(a\"b)"}},
        {uR"(k.exe "a""b" c)", {uR"(a"b)", u"c"}},
        {uR"(k.exe a""b)", {u"ab"}},
        // A folder quoted as the console completes it, the last word or not.
        {uR"(k.exe "C:\My Pictures\")", {uR"(C:\My Pictures\)"}},
        {uR"(k.exe -r "C:\My Pictures\" --dir out)",
         {u"-r", uR"(C:\My Pictures\)", u"--dir", u"out"}},
        {u"k.exe \"C:\\a\\\"\tb", {uR"(C:\a\)", u"b"}},
        {uR"(k.exe "C:\")", {uR"(C:\)"}},
        {uR"(k.exe --dir="C:\out\" a.bmp)", {uR"(--dir=C:\out\)", u"a.bmp"}},
        {uR"(k.exe C:\a\" b)", {uR"(C:\a\)", u"b"}},
        {uR"(k.exe "C:\a\\\")", {uR"(C:\a\\)"}},
        // The same folder as the usual rules write it.
        {uR"(k.exe "C:\My Pictures\\" b)", {uR"(C:\My Pictures\)", u"b"}},
        // Where the word goes on after the mark it stands for itself, as usual.
        {uR"(k.exe "C:\a\"b c")", {uR"(C:\a"b c)"}},
        {u"k.exe \u16b1\u16a2\u16be.bmp \U0001F600", {u"\u16b1\u16a2\u16be.bmp", u"\U0001F600"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CommandLineWords(c.line), c.words) << NarrowText(c.line);
}

} // namespace
} // namespace kestrane::platform
