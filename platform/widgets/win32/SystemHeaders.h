#pragma once

// Inside the Win32 back end and its tests only: the system's headers, in the one order they
// build in (windows.h before the rest), which a sorting of includes would otherwise upset.

// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <oleacc.h>
#include <shellapi.h>
#include <shlobj.h>
#include <windowsx.h>
#include <winnetwk.h>
// clang-format on
