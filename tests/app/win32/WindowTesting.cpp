/*
 * Reads and closes message boxes while they block their caller, and feeds windows made-up input.
 * WatchBoxes starts a timer and runs the action; a box's own modal loop dispatches that timer,
 * LookForBoxes goes through the thread's windows, and ReadBox records the box and presses its
 * first button, so the action can go on. The records travel through the shared pointer `watched`,
 * which is set only during a watch. The mouse, key and drop helpers send rather than post, so the
 * window has handled the input when they return.
 */
#include "tests/app/win32/WindowTesting.h"

#include "platform/widgets/win32/Application.h"
#include "platform/widgets/win32/SystemHeaders.h"

#include <chrono>
#include <thread>

namespace kestrane::testing {

namespace {

// A timer callback is handed no data of its caller's, so it finds the running watch's list here;
// null means no watch.
std::vector<BoxSeen>* watched = nullptr;

std::wstring TextOfWindow(HWND window) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    // The buffer had room for the terminating null; cutting it to the count copied drops that
    // again.
    text.resize(static_cast<std::size_t>(
        GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

BOOL CALLBACK ReadBox(HWND window, LPARAM) {
    wchar_t kind[16] = {};
    GetClassNameW(window, kind, 16);
    // This is the system's class for dialogs in general, so a visible dialog that is no message
    // box is read and answered too.
    if (std::wstring(kind) != L"#32770" || !IsWindowVisible(window))
        return TRUE;
    BoxSeen box;
    box.caption = TextOfWindow(window);
    box.text = TextOfWindow(GetDlgItem(window, 0xFFFF));
    // The icon's control has one number on Windows and another on Wine.
    auto icon = reinterpret_cast<HICON>(SendDlgItemMessageW(window, 0x14, STM_GETICON, 0, 0));
    if (icon == nullptr)
        icon = reinterpret_cast<HICON>(SendDlgItemMessageW(window, 0x440, STM_GETICON, 0, 0));
    // The system's icons are shared, so loading one again gives the same handle and comparing
    // handles is enough.
    box.icon = icon == nullptr                               ? L"none"
               : icon == LoadIconW(nullptr, IDI_HAND)        ? L"stop"
               : icon == LoadIconW(nullptr, IDI_INFORMATION) ? L"information"
                                                             : L"other";
    HWND button = nullptr;
    HWND first = nullptr;
    while ((button = FindWindowExW(window, button, L"Button", nullptr)) != nullptr) {
        if (first == nullptr)
            first = button;
        box.buttons += (box.buttons.empty() ? L"" : L"|") + TextOfWindow(button);
    }
    HWND owner = GetWindow(window, GW_OWNER);
    box.ownerEnabled = owner == nullptr || IsWindowEnabled(owner);
    box.arrowCursor = GetCursor() != LoadCursorW(nullptr, IDC_WAIT);
    box.topmost = (GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
    watched->push_back(box);
    // Posted, so that the box's own loop handles the click after this callback has returned.
    PostMessageW(window, WM_COMMAND,
                 MAKEWPARAM(first != nullptr ? GetDlgCtrlID(first) : IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(first));
    return TRUE;
}

void CALLBACK LookForBoxes(HWND, UINT, UINT_PTR, DWORD) {
    if (watched != nullptr)
        EnumThreadWindows(GetCurrentThreadId(), ReadBox, 0);
}

} // namespace

std::ostream& operator<<(std::ostream& out, const BoxSeen& box) {
    return out << "{" << Utf8Of(box.caption) << ", " << Utf8Of(box.text) << ", " << Utf8Of(box.icon)
               << ", " << Utf8Of(box.buttons) << "}";
}

std::vector<BoxSeen> WatchBoxes(const std::function<void()>& act) {
    std::vector<BoxSeen> seen;
    watched = &seen;
    // Without a window the system picks the timer's number, which KillTimer needs. The ticks reach
    // only this thread, so `act` must open its boxes here.
    const UINT_PTR timer = SetTimer(nullptr, 0, 20, LookForBoxes);
    act();
    KillTimer(nullptr, timer);
    watched = nullptr;
    return seen;
}

bool RunUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        if (platform::Application != nullptr)
            platform::Application->ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::wstring WideOf(const std::string& utf8) {
    // The first call only measures. Passing the size keeps a terminator out of the count: the two
    // bytes of "é" give a length of 1.
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                        length);
    return wide;
}

std::string Utf8Of(const std::wstring& wide) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length,
                        nullptr, nullptr);
    return utf8;
}

LPARAM At(int x, int y) {
    // x fills the low 16 bits and y the high ones: (3, 5) becomes 0x00050003.
    return MAKELPARAM(x, y);
}

LPARAM EntryPoint(HWND list, int index) {
    RECT entry{};
    SendMessageW(list, LB_GETITEMRECT, static_cast<WPARAM>(index),
                 reinterpret_cast<LPARAM>(&entry));
    return At((entry.left + entry.right) / 2, (entry.top + entry.bottom) / 2);
}

void Click(HWND window, LPARAM at) {
    SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, at);
    SendMessageW(window, WM_LBUTTONUP, 0, at);
}

void DoubleClick(HWND window, LPARAM at) {
    Click(window, at);
    SendMessageW(window, WM_LBUTTONDBLCLK, MK_LBUTTON, at);
    SendMessageW(window, WM_LBUTTONUP, 0, at);
}

void Key(HWND window, WPARAM key) {
    SendMessageW(window, WM_KEYDOWN, key, 1);
    // Repeat count 1, with the two top bits marking a key that was down and is now released.
    SendMessageW(window, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001u));
}

void DropFiles(HWND window, const std::vector<std::wstring>& paths) {
    // Each path needs its own null and the list one more: lengths 4 and 5 make 1 + 5 + 6 = 12.
    // GHND zeroes the memory, so the nulls are already there.
    std::size_t characters = 1;
    for (const std::wstring& path : paths)
        characters += path.size() + 1;
    HGLOBAL memory = GlobalAlloc(GHND, sizeof(DROPFILES) + characters * sizeof(wchar_t));
    auto* drop = static_cast<DROPFILES*>(GlobalLock(memory));
    drop->pFiles = sizeof(DROPFILES);
    drop->fWide = TRUE;
    auto* names = reinterpret_cast<wchar_t*>(reinterpret_cast<char*>(drop) + sizeof(DROPFILES));
    for (const std::wstring& path : paths) {
        std::copy(path.begin(), path.end(), names);
        names += path.size() + 1;
    }
    GlobalUnlock(memory);
    // The window that takes the drop frees it, as the shell expects.
    SendMessageW(window, WM_DROPFILES, reinterpret_cast<WPARAM>(memory), 0);
}

} // namespace kestrane::testing
