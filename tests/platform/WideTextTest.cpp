#include "platform/WideText.h"

#include <gtest/gtest.h>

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
    for (const std::u16string& name : names)
        EXPECT_EQ(WidenText(NarrowText(name)), name);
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
    for (const auto& c : cases)
        EXPECT_EQ(WidenText(c.bytes), c.wide) << c.what;
}

} // namespace
} // namespace kestrane::platform
