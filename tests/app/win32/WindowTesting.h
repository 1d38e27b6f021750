#pragma once

// Helpers for driving real Win32 windows in tests: the message boxes the program opens, read and
// closed from within their own modal loops, and the loop run until something has happened.

#include "platform/widgets/win32/SystemHeaders.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace kestrane::testing {

// One message box as the user saw it.
struct BoxSeen {
    std::wstring caption;
    std::wstring text;
    std::wstring icon;        // "stop", "information" or "other"
    std::wstring buttons;     // their texts, separated by "|"
    bool ownerEnabled = true; // the window that owns it still took input
    bool arrowCursor = true;  // the normal cursor while it was open
    bool topmost = false;     // above every other window of the system

    bool operator==(const BoxSeen& other) const {
        return caption == other.caption && text == other.text && icon == other.icon &&
               buttons == other.buttons;
    }
};
std::ostream& operator<<(std::ostream& out, const BoxSeen& box);

// Runs `act`; every message box that opens meanwhile is read and closed with its first button.
std::vector<BoxSeen> WatchBoxes(const std::function<void()>& act);

// Handles the messages and changes of the application until `done` holds; false when it does
// not within a while.
bool RunUntil(const std::function<bool()>& done);

// Text between UTF-8 and the system's UTF-16.
std::wstring WideOf(const std::string& utf8);
std::string Utf8Of(const std::wstring& wide);

// A point in a window's client area as the mouse messages carry it.
LPARAM At(int x, int y);
// The middle of a list entry.
LPARAM EntryPoint(HWND list, int index);
void Click(HWND window, LPARAM at);
void DoubleClick(HWND window, LPARAM at);
void Key(HWND window, WPARAM key);

// A drop of files on a window, as the shell sends it.
void DropFiles(HWND window, const std::vector<std::wstring>& paths);

} // namespace kestrane::testing
