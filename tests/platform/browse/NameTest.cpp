// How names are shown and sorted.

#include "platform/browse/CaseFolding.h"
#include "platform/browse/DisplayName.h"
#include "platform/browse/NameOrder.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kestrane::platform::browse {
namespace {

TEST(DisplayName, ShowsUtf8AsItStandsAndStrayBytesControlAndDirectionCharactersAsHex) {
    struct Case {
        std::string bytes;
        std::string shown;
    };
    const Case cases[] = {
        {"sunset.bmp", "sunset.bmp"},
        {"caf\xC3\xA9.bmp", "caf\xC3\xA9.bmp"}, // é in UTF-8
        {"caf\xE9.bmp", "caf\\xE9.bmp"},        // é in Latin-1
        {"\x80logo.bmp", "\\x80logo.bmp"},      // a stray continuation byte
        {"line\nbreak", "line\\x0Abreak"},      // a control character keeps it on one line
        {"tab\there", "tab\\x09here"},
        {"del\x7F", "del\\x7F"},
        {"next\xC2\x85line", "next\\xC2\\x85line"},            // NEL, a control character in UTF-8
        {"para\xE2\x80\xA9graph", "para\\xE2\\x80\\xA9graph"}, // a paragraph separator
        {"a\xE2\x80\xAEpmb.txt", "a\\xE2\\x80\\xAEpmb.txt"},   // right-to-left override
        {"iso\xE2\x81\xA6late", "iso\\xE2\\x81\\xA6late"},     // left-to-right isolate
        {"\xE2\x80\x94"
         "dash",
         "\xE2\x80\x94"
         "dash"},                                     // an em dash is text
        {"\xC0\xAF", "\\xC0\\xAF"},                   // an overlong "/"
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},          // a surrogate
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"}, // beyond U+10FFFF
        {"\xE2\x82", "\\xE2\\x82"},                   // cut short
        {"\xF0\x9F\x8E\xA8 art", "\xF0\x9F\x8E\xA8 art"},
        // Characters that turn the text around or break its line make one name look like
        // another: "rtl-\u202Egnp.bmp" would read as "rtl-pmb.png".
        {"rtl-\xE2\x80\xAEgnp.bmp", "rtl-\\xE2\\x80\\xAEgnp.bmp"},      // U+202E
        {"\xE2\x80\xAA\xE2\x80\xAB", "\\xE2\\x80\\xAA\\xE2\\x80\\xAB"}, // U+202A, U+202B
        {"\xE2\x80\xAC\xE2\x80\xAD", "\\xE2\\x80\\xAC\\xE2\\x80\\xAD"}, // U+202C, U+202D
        {"\xE2\x81\xA6"
         "a\xE2\x81\xA9",
         "\\xE2\\x81\\xA6a\\xE2\\x81\\xA9"},                            // U+2066, U+2069
        {"\xE2\x81\xA7\xE2\x81\xA8", "\\xE2\\x81\\xA7\\xE2\\x81\\xA8"}, // U+2067, U+2068
        {"\xE2\x80\x8E\xE2\x80\x8F", "\\xE2\\x80\\x8E\\xE2\\x80\\x8F"}, // U+200E, U+200F
        {"\xD8\x9C", "\\xD8\\x9C"},                                     // U+061C
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9",
         "a\\xE2\\x80\\xA8b\\xE2\\x80\\xA9"},                     // U+2028, U+2029
        {"\xE2\x80\x8D\xE2\x80\xB0", "\xE2\x80\x8D\xE2\x80\xB0"}, // beside them: U+200D, U+2030
        {"\xD7\x90\xD7\x91.bmp", "\xD7\x90\xD7\x91.bmp"},         // Hebrew letters stay
        {"back\\slash", "back\\slash"},
        {"", ""},
    };
    for (const Case& test : cases)
        EXPECT_EQ(DisplayName(test.bytes), test.shown) << test.bytes;
}

TEST(FoldCase, GivesTheSmallLetterOfTheCommonScriptsAndLeavesTheRest) {
    struct Case {
        char32_t capital;
        char32_t small;
    };
    const Case cases[] = {
        {U'A', U'a'},     {U'Z', U'z'},     {U'a', U'a'},     {U'[', U'['},     {U'@', U'@'},
        {0xC9, 0xE9},     {0xD7, 0xD7},     {0xDF, 0xDF},     {0x0178, 0x00FF}, {0x0100, 0x0101},
        {0x0101, 0x0101}, {0x0141, 0x0142}, {0x017D, 0x017E}, {0x0391, 0x03B1}, {0x03A3, 0x03C3},
        {0x03C2, 0x03C2}, {0x0386, 0x03AC}, {0x038F, 0x03CE}, {0x0401, 0x0451}, {0x0416, 0x0436},
        {0x0462, 0x0463}, {0x0531, 0x0561}, {0xFF21, 0xFF41}, {0x4E00, 0x4E00},
    };
    for (const Case& test : cases)
        EXPECT_EQ(static_cast<std::uint32_t>(FoldCase(test.capital)),
                  static_cast<std::uint32_t>(test.small))
            << std::hex << static_cast<std::uint32_t>(test.capital);
}

TEST(FoldedName, KeepsAByteThatIsNotUtf8ApartFromEveryCharacter) {
    EXPECT_EQ(FoldedName("AbC"), U"abc");
    EXPECT_EQ(FoldedName("\xC3\x89"), std::u32string(1, 0xE9));
    EXPECT_NE(FoldedName("\xE9"), FoldedName("\xC3\xA9"));
    EXPECT_NE(FoldedName("\xE9"), std::u32string(1, 0xE9));
}

TEST(SortNames, SortsByTheShownNameIgnoringCaseAndThenByBytes) {
    std::vector<std::string> names = {"sunset.bmp",   "LOGO.BMP",        "link.bmp",
                                      "b.Bmp",        "caf\xC3\xA9.bmp", "caf\xE9.bmp",
                                      "\x80logo.bmp", "B.bmp",           "\xC3\x89t\xC3\xA9.bmp",
                                      "zebra.bmp"};
    SortNames(names);
    const std::vector<std::string> sorted = {
        "\x80logo.bmp", // shown as \x80..., and the backslash comes before the letters
        "B.bmp",        // the same as b.Bmp but for case: by bytes, capitals first
        "b.Bmp",
        "caf\xE9.bmp", // caf\xE9: the backslash again
        "caf\xC3\xA9.bmp",
        "link.bmp",
        "LOGO.BMP",
        "sunset.bmp",
        "zebra.bmp",
        "\xC3\x89t\xC3\xA9.bmp", // É after the Latin letters of ASCII
    };
    EXPECT_EQ(names, sorted);
}

} // namespace
} // namespace kestrane::platform::browse
