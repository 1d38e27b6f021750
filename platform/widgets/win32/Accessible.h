#pragma once

// Inside the Win32 back end only: what a screen reader is told of a control.

#include "platform/widgets/win32/SystemHeaders.h"

#include <string>

namespace kestrane::platform {

// IID_IAccessible.
extern const IID AccessibleInterface;

// The answer to WM_GETOBJECT for a control's client: the system's own accessible object of the
// control, with the given name and description in place of those it would make up from the
// controls around it. 0 when the system has none to give.
LRESULT NamedAccessible(HWND control, WPARAM flags, const std::wstring& name,
                        const std::wstring& description);

} // namespace kestrane::platform
