/*
 * Checks text conversions and path forms on tables of cases. Names go from UTF-16 to UTF-8 and
 * back, malformed bytes are widened to replacement characters, and absolute paths are given the
 * `\\?\` prefix by working on the text alone. On Windows a further test resolves paths against the
 * process's current directory, building some of its expected results with the function checked
 * before it.
 */
#include "platform/WideText.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace kestrane::platform {
namespace {

TEST(WideText, NamesComeBackAsTheyWere) {
    const std::u16string names[] = {
        u"",
        u"picture.bmp",
        u"\u00fcn\u00ef\u20ac.bmp",   // two-byte and three-byte forms
        u"\U0001F600-\U0010FFFF.bmp", // a surrogate pair, and the last character
        std::u16string(1, u'\xD800') + u"lone high",
        u"lone low " + std::u16string(1, u'\xDFFF'),
        std::u16string{u'\xDC00', u'\xD800'}, // a pair in the wrong order is two lone ones
    };
    // Windows names are sequences of 16-bit units and may hold lone surrogates, so these too must
    // survive the trip, or a file could no longer be found by its name.
    for (const std::u16string& name : names)
        EXPECT_EQ(WidenText(NarrowText(name)), name);
    // The round trip would pass with any reversible encoding; this pins the bytes to UTF-8.
    // U+00FC, binary 00011 111100, becomes C3 BC.
    EXPECT_EQ(NarrowText(u"\u00fc\U0001F600"), "\xC3\xBC\xF0\x9F\x98\x80");
}

TEST(WideText, BytesThatAreNoCharacterBecomeTheReplacementCharacter) {
    const struct {
        const char* what;
        std::string bytes;
        std::u16string wide;
    } cases[] = {
        {"a continuation byte alone", "a\x80z", u"a\uFFFDz"},
        {"a sequence cut short", "a\xE2\x82", u"a\uFFFD\uFFFD"},
        {"an overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"an overlong three-byte form", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"past the last character", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    // Each byte of a rejected sequence gives its own U+FFFD: E2 82 yields two, F4 90 80 80 four.
    for (const auto& c : cases)
        EXPECT_EQ(WidenText(c.bytes), c.wide) << c.what;
}

TEST(WideText, AbsolutePathsTakeTheFormWithoutALengthLimit) {
    const struct {
        const char* what;
        std::u16string path;
        std::u16string form;
    } cases[] = {
        {"a drive", u"C:\\art\\a.bmp", u"\\\\?\\C:\\art\\a.bmp"},
        {"slashes", u"c:/art/deep/a.bmp", u"\\\\?\\c:\\art\\deep\\a.bmp"},
        {"doubled separators", u"C:\\\\art//\\a.bmp", u"\\\\?\\C:\\art\\a.bmp"},
        {"dot steps", u"C:\\art\\.\\old\\..\\a.bmp", u"\\\\?\\C:\\art\\a.bmp"},
        {"no higher than the drive", u"C:\\..\\..\\a.bmp", u"\\\\?\\C:\\a.bmp"},
        {"a drive's root", u"D:\\", u"\\\\?\\D:\\"},
        {"a directory", u"C:\\art\\", u"\\\\?\\C:\\art\\"},
        {"a share", u"\\\\server\\share\\a.bmp", u"\\\\?\\UNC\\server\\share\\a.bmp"},
        {"a share with slashes", u"//server/share/x/../a.bmp", u"\\\\?\\UNC\\server\\share\\a.bmp"},
        {"no higher than the share", u"\\\\server\\share\\..\\a.bmp",
         u"\\\\?\\UNC\\server\\share\\a.bmp"},
        {"already long", u"\\\\?\\C:\\art\\..\\a.bmp", u"\\\\?\\C:\\art\\..\\a.bmp"},
        {"a device", u"\\\\.\\CONIN$", u"\\\\.\\CONIN$"},
        {"relative", u"art\\a.bmp", u"art\\a.bmp"},
        {"relative to a drive's own directory", u"C:a.bmp", u"C:a.bmp"},
        {"from the current drive's root", u"\\art\\a.bmp", u"\\art\\a.bmp"},
        {"empty", u"", u""},
        {"names outside every code page", u"C:\\\u00e4/\U0001F600.bmp",
         u"\\\\?\\C:\\\u00e4\\\U0001F600.bmp"},
    };
    // After the prefix Windows takes a path literally, so slashes, doubled separators and dot
    // steps are resolved before it is added. A path that already has it keeps its `..`, and one
    // that depends on a current drive or directory comes back unchanged.
    for (const auto& c : cases)
        EXPECT_EQ(LongPathForm(c.path), c.form) << c.what;
}

#if defined(_WIN32)
TEST(WideText, AnyPathTakesTheFormFromTheCurrentDirectory) {
    std::wstring current(32768, L'\0');
    // On success the call returns the length without the terminator, which cuts the buffer to the
    // path itself.
    current.resize(GetCurrentDirectoryW(static_cast<DWORD>(current.size()), current.data()));
    const std::u16string here(current.begin(), current.end());
    // Longer than the 260 units of MAX_PATH. Nothing is opened, so the name need not exist.
    const std::u16string deep = std::u16string(300, u'd') + u"/a.bmp";
    const struct {
        const char* what;
        std::u16string path;
        std::u16string form;
    } cases[] = {
        {"relative", u"art/a.bmp", LongPathForm(here + u"\\art\\a.bmp")},
        {"relative and long", deep, LongPathForm(here + u"\\" + deep)},
        {"up", u"..\\a.bmp", LongPathForm(here + u"\\..\\a.bmp")},
        {"a name's trailing dot and space", u"C:\\art\\a.bmp. ", u"\\\\?\\C:\\art\\a.bmp"},
        {"absolute", u"C:/art/a.bmp", u"\\\\?\\C:\\art\\a.bmp"},
        {"already long", u"\\\\?\\C:\\a.bmp", u"\\\\?\\C:\\a.bmp"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LongPath(c.path), c.form) << c.what;
}
#endif

} // namespace
} // namespace kestrane::platform
