#include "platform/widgets/win32/ScreenCursor.h"

#include "platform/widgets/win32/SystemHeaders.h"

namespace kestrane::platform {

void TWin32Screen::ShowCursor(TCursor cursor) {
    hourGlass_ = cursor == TCursor::crHourGlass;
    ::SetCursor(LoadCursorW(nullptr, hourGlass_ ? IDC_WAIT : IDC_ARROW));
    // The window under the pointer is asked for its own cursor again at once, not at the next
    // move of the mouse.
    POINT pointer{};
    if (!hourGlass_ && GetCursorPos(&pointer))
        SetCursorPos(pointer.x, pointer.y);
    if (OnChange)
        OnChange(cursor);
}

TWin32Screen& Screen() {
    static TWin32Screen screen;
    return screen;
}

} // namespace kestrane::platform
