#pragma once

// The values of the controls' properties that app/ sets: the same for every widget back end.

#include <string>

namespace kestrane::platform {

// A font by its face, its height and its weight. The height is the character height in pixels,
// written negative as the window's description has it (-11: 11 pixels, 8 points at 96 pixels per
// inch). A face that is not installed is stood in for by a similar one.
struct TFont {
    std::string Name;
    int Height;
    bool Bold;
};

// Where a window goes when it is first shown: where its bounds put it, or the screen's centre.
enum class TPosition { poDesigned, poScreenCenter };

enum class TCheckBoxState { cbUnchecked, cbChecked, cbGrayed };

} // namespace kestrane::platform
