#pragma once

// Inside the Win32 back end only: text between the program's UTF-8 and the system's UTF-16.

#include "platform/WideText.h"

#include <string>
#include <string_view>

namespace kestrane::platform {

inline std::wstring Wide(std::string_view narrow) {
    const std::u16string wide = WidenText(narrow);
    return {wide.begin(), wide.end()};
}

inline std::string Narrow(std::wstring_view wide) {
    return NarrowText(
        std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

} // namespace kestrane::platform
