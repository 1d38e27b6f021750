/*
 * Runs lists of file addresses, as a drag and drop delivers them, through PathsFromUriList and
 * compares the resulting local paths. One table covers decoding, line ends and filtering with
 * "studio" as this machine's name; a separate test repeats the filtering with no name known.
 */
#include "platform/browse/DroppedPaths.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kestrane::platform::browse {
namespace {

TEST(PathsFromUriList, TakesTheLocalFilesInTheirOrderAsBytes) {
    struct Case {
        const char* what;
        std::string uris;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"a file", "file:///home/ann/logo.bmp\r\n", {"/home/ann/logo.bmp"}},
        {"no line end", "file:///tmp", {"/tmp"}},
        {"percent-encoded bytes, not UTF-8 among them",
         "file:///art/caf%E9%20new.bmp\r\nfile:///art/caf%C3%A9.bmp\r\n",
         {"/art/caf\xE9 new.bmp", "/art/caf\xC3\xA9.bmp"}},
        {"a % that encodes nothing stays", "file:///a%zz%4", {"/a%zz%4"}},
        {"comments and blank lines",
         "# from a file manager\r\n\r\nfile:///a.bmp\nfile:///b.bmp\n",
         {"/a.bmp", "/b.bmp"}},
        {"this machine by name or as localhost",
         "file://localhost/a.bmp\r\nfile://studio/b.bmp\r\n",
         {"/a.bmp", "/b.bmp"}},
        {"other machines and other kinds of address are left out",
         "file://elsewhere/a.bmp\r\nhttps://example.org/b.bmp\r\nfile:/c.bmp\r\nfile://studio\r\n",
         {}},
        {"a path with a NUL byte names no file and is left out",
         "file:///tmp/a%00/../../etc/b.bmp\r\nfile:///c.bmp\r\n",
         {"/c.bmp"}},
        {"nothing", "", {}},
    };
    for (const Case& test : cases)
        EXPECT_EQ(PathsFromUriList(test.uris, "studio"), test.paths) << test.what;
}

TEST(PathsFromUriList, WithoutAHostNameTakesOnlyAddressesThatNameNoMachine) {
    // An empty host name must not match "studio", so only the address with nothing between its
    // second and third slash survives.
    EXPECT_EQ(PathsFromUriList("file:///a.bmp\nfile://studio/b.bmp\n", ""),
              std::vector<std::string>{"/a.bmp"});
}

} // namespace
} // namespace kestrane::platform::browse
