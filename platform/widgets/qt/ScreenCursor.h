#pragma once

#include "platform/Screen.h"

#include <functional>

namespace kestrane::platform {

// The screen cursor on the toolkit: the hourglass overrides the cursor of every window of the
// program until the default gives each its own back.
class TWidgetScreen final : public TScreen {
public:
    // Told of every change that reaches the windows.
    std::function<void(TCursor)> OnChange;

protected:
    void ShowCursor(TCursor cursor) override;

private:
    bool overriding_ = false;
};

TWidgetScreen& Screen();

} // namespace kestrane::platform
