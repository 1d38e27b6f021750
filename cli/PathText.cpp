#include "cli/PathText.h"

#if defined(_WIN32)
#include "platform/WideText.h"
#endif

namespace kestrane::cli {

std::filesystem::path PathOf(const std::string& name) {
#if defined(_WIN32)
    const std::u16string wide = platform::WidenText(name);
    return std::wstring(wide.begin(), wide.end());
#else
    return name;
#endif
}

std::string TextOf(const std::filesystem::path& path) {
#if defined(_WIN32)
    const std::wstring& wide = path.native();
    return platform::NarrowText(std::u16string(wide.begin(), wide.end()));
#else
    return path.native();
#endif
}

} // namespace kestrane::cli
