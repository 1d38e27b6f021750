// What Windows reads from the built executables themselves: the version block, the manifest and
// the icon, each looked up as Explorer and the loader look them up.

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>
#include <windows.h>

namespace kestrane {
namespace {

// Every executable the build gives resources to.
const char* const Programs[] = {
    KESTRANE_OPTIMIZE_TOOL,
#if defined(KESTRANE_WINDOW_PROGRAM)
    KESTRANE_WINDOW_PROGRAM,
#endif
};

// The path is made absolute because LoadLibraryExW would look for a relative one along its own
// search order, and wide because every call here that takes it is a W function.
std::wstring Absolute(const char* program) {
    return std::filesystem::absolute(program).wstring();
}

// The executable's resources without running it.
struct ResourceModule {
    // Mapped as data, the executable runs none of its code and has no imports resolved. A failed
    // load leaves `module` null, which the tests assert on before any lookup.
    explicit ResourceModule(const char* program)
        : module(LoadLibraryExW(Absolute(program).c_str(), nullptr,
                                LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
    ~ResourceModule() {
        if (module != nullptr)
            FreeLibrary(module);
    }
    // A copy would hold the same handle, and both destructors would free it.
    ResourceModule(const ResourceModule&) = delete;
    ResourceModule& operator=(const ResourceModule&) = delete;
    HMODULE module;
};

TEST(WindowsResources, VersionIsTheProjectVersion) {
    unsigned major = 0, minor = 0, patch = 0;
    char dot = 0;
    // "1.4.2" gives 1, 4 and 2, with `dot` swallowing the separators.
    std::istringstream(KESTRANE_VERSION) >> major >> dot >> minor >> dot >> patch;
    for (const char* program : Programs) {
        const std::wstring path = Absolute(program);
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
        ASSERT_NE(size, 0u) << program;
        // The pointers that VerQueryValueW hands back below point into this block, so it has to
        // outlive them and must not be resized.
        std::vector<char> block(size);
        ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data())) << program;
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
        EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
        // Two 16-bit parts share each word: 1.4.2 is 0x00010004 here and 0x00020000 in the low
        // word, whose own lower half, the fourth part, must be zero.
        EXPECT_EQ(fixed->dwFileVersionMS, major << 16 | minor) << program;
        EXPECT_EQ(fixed->dwFileVersionLS, patch << 16) << program;
        EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS) << program;
        EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS) << program;
        // Widened character by character, which suits plain ASCII. sizeof counts the closing null,
        // hence the - 1: "1.4.2" has a size of 6 and gives five characters.
        const std::wstring version(KESTRANE_VERSION,
                                   KESTRANE_VERSION + sizeof KESTRANE_VERSION - 1);
        // Taken from the file on disk, so renaming an executable means changing its resource as
        // well.
        const std::wstring name = std::filesystem::path(program).filename().wstring();
        const struct {
            const wchar_t* key;
            std::wstring value;
        } strings[] = {
            {L"FileVersion", version},
            {L"ProductVersion", version},
            {L"ProductName", L"Kestrane"},
            {L"OriginalFilename", name},
        };
        for (const auto& [key, value] : strings) {
            wchar_t* text = nullptr;
            // The string table is named by language and code page in hex: 0409 is US English, 04B0
            // is 1200, Unicode. A block compiled under another pair is not found.
            const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
            ASSERT_TRUE(VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&text),
                                       &length))
                << program << " " << std::filesystem::path(key).string();
            EXPECT_EQ(std::wstring(text), value) << program;
        }
        wchar_t* description = nullptr;
        ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\FileDescription",
                                   reinterpret_cast<void**>(&description), &length));
        // Any wording passes, as long as there is some.
        EXPECT_GT(std::wstring(description).size(), 0u) << program;
    }
}

TEST(WindowsResources, ManifestAsksForModernControlsScalingAndLongPaths) {
    // Matched as literal text, so attribute order, spacing and quote style count. Starting at ">"
    // leaves the opening tag free to carry attributes such as a namespace.
    const char* const settings[] = {
        "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
        ">PerMonitorV2</dpiAwareness>",
        ">true/pm</dpiAware>",
        ">true</longPathAware>",
        "level=\"asInvoker\"",
    };
    for (const char* program : Programs) {
        const ResourceModule resources(program);
        ASSERT_NE(resources.module, nullptr) << program;
        // RT_MANIFEST, whose own macro is the narrow kind.
        HRSRC found = FindResourceW(resources.module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
        ASSERT_NE(found, nullptr) << program;
        const char* bytes =
            static_cast<const char*>(LockResource(LoadResource(resources.module, found)));
        // The resource has no closing null, so its length must come from SizeofResource. The bytes
        // belong to the mapped module and are not freed separately.
        const std::string manifest(bytes, SizeofResource(resources.module, found));
        for (const char* setting : settings)
            EXPECT_NE(manifest.find(setting), std::string::npos) << program << ": " << setting;
        // The program speaks UTF-16 to the system; the code page stays the user's.
        EXPECT_EQ(manifest.find("activeCodePage"), std::string::npos) << program;
    }
}

TEST(WindowsResources, IconLoadsAtEverySizeTheShellAsksFor) {
    for (const char* program : Programs) {
        const ResourceModule resources(program);
        ASSERT_NE(resources.module, nullptr) << program;
        for (const int size : {16, 24, 32, 48, 64, 256}) {
            // Without LR_SHARED the icon belongs to the caller, hence DestroyIcon below.
            HICON icon = static_cast<HICON>(
                LoadImageW(resources.module, L"MAINICON", IMAGE_ICON, size, size, 0));
            ASSERT_NE(icon, nullptr) << program << " at " << size;
            ICONINFO info{};
            ASSERT_TRUE(GetIconInfo(icon, &info));
            BITMAP colour{};
            // An icon with no colour bitmap has a null hbmColor, and fails here.
            ASSERT_NE(GetObjectW(info.hbmColor, sizeof colour, &colour), 0);
            EXPECT_EQ(colour.bmWidth, size) << program;
            EXPECT_EQ(colour.bmHeight, size) << program;
            // GetIconInfo makes new bitmaps for both fields, which DestroyIcon does not release.
            DeleteObject(info.hbmColor);
            DeleteObject(info.hbmMask);
            DestroyIcon(icon);
        }
    }
}

} // namespace
} // namespace kestrane
