/*
 * Shows a message in the system's modal box and hands out the one dialog object, made at the first
 * call on the shared screen object.
 */
#include "platform/widgets/win32/MessageDialog.h"

#include "platform/widgets/win32/Forms.h"
#include "platform/widgets/win32/ScreenCursor.h"
#include "platform/widgets/win32/SystemHeaders.h"
#include "platform/widgets/win32/Win32Text.h"

namespace kestrane::platform {

void TWin32MessageDialog::ShowModal(const std::string& text, TMsgDlgType type) {
    const bool error = type == TMsgDlgType::mtError;
    // Stays null while there is no visible main window; the box then opens without an owner.
    HWND owner = nullptr;
    if (Application != nullptr && Application->MainForm() != nullptr &&
        Application->MainForm()->Visible())
        owner = Application->MainForm()->Handle();
    MessageBoxW(owner, Wide(text).c_str(), error ? L"Error" : L"Information",
                MB_OK | MB_APPLMODAL | (error ? MB_ICONSTOP : MB_ICONINFORMATION));
}

TWin32MessageDialog& MessageDialog() {
    static TWin32MessageDialog dialog(Screen());
    return dialog;
}

} // namespace kestrane::platform
