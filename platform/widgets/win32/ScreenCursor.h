#pragma once

#include "platform/Screen.h"

#include <functional>

namespace kestrane::platform {

// The screen cursor on Win32: while the hourglass is set every window of the program answers
// WM_SETCURSOR with the wait cursor, until the default gives each its own back.
class TWin32Screen final : public TScreen {
public:
    // Told of every change that reaches the windows.
    std::function<void(TCursor)> OnChange;

    bool HourGlass() const { return hourGlass_; }

protected:
    void ShowCursor(TCursor cursor) override;

private:
    bool hourGlass_ = false;
};

TWin32Screen& Screen();

} // namespace kestrane::platform
