/*
 * Builds the drive list on Windows from the drive letters. For each root the system is asked for
 * the kind of drive, which decides whether its name comes from the network connection, from the
 * volume label or from nowhere. A name that cannot be read stays empty and the drive is listed all
 * the same.
 */
#include "platform/WideText.h"
#include "platform/browse/Drives.h"

#include <algorithm>
#include <cwctype>
#include <windows.h>
#include <winnetwk.h>

namespace kestrane::platform::browse {

namespace {

std::string Narrow(const wchar_t* wide) {
    const std::wstring_view text = wide;
    return NarrowText(
        std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

TDriveType TypeOf(UINT kind) {
    switch (kind) {
    case DRIVE_REMOVABLE:
        return TDriveType::dtRemovable;
    case DRIVE_REMOTE:
        return TDriveType::dtNetwork;
    case DRIVE_CDROM:
        return TDriveType::dtCDROM;
    case DRIVE_RAMDISK:
        return TDriveType::dtRAMDisk;
    default:
        return TDriveType::dtHardDisk;
    }
}

} // namespace

std::vector<TDrive> ReadDrives() {
    // A drive with no disc in it answers with an error, not with a box asking for one.
    const UINT errorMode = SetErrorMode(SEM_FAILCRITICALERRORS);
    std::vector<TDrive> drives;
    // The first call gives the size with the closing NUL, the second the length without it: for
    // "C:\" and "D:\" 9, then 8.
    const DWORD length = GetLogicalDriveStringsW(0, nullptr);
    std::wstring roots(length + 1, L'\0');
    roots.resize(GetLogicalDriveStringsW(length, roots.data()));
    // The roots stand one after another, each ended by a NUL. The string's own terminator after
    // the last one reads as an empty root and ends the loop.
    for (const wchar_t* root = roots.c_str(); *root != L'\0'; root += wcslen(root) + 1) {
        const UINT kind = GetDriveTypeW(root);
        if (kind == DRIVE_NO_ROOT_DIR || kind == DRIVE_UNKNOWN)
            continue;
        TDrive drive{Narrow(root), {}, TypeOf(kind), Narrow(root)};
        // WNetGetConnectionW takes "Z:" without the backslash that the root has.
        const wchar_t letter[3] = {root[0], L':', L'\0'};
        const bool floppy = kind == DRIVE_REMOVABLE &&
                            (std::towupper(root[0]) == L'A' || std::towupper(root[0]) == L'B');
        if (kind == DRIVE_REMOTE) {
            wchar_t remote[MAX_PATH] = {};
            DWORD size = MAX_PATH;
            if (WNetGetConnectionW(letter, remote, &size) == NO_ERROR)
                drive.name = Narrow(remote);
        } else if (!floppy) {
            // Not asked of a floppy drive, which would spin up the disk at every start.
            wchar_t label[MAX_PATH + 1] = {};
            if (GetVolumeInformationW(root, label, MAX_PATH + 1, nullptr, nullptr, nullptr, nullptr,
                                      0))
                drive.name = Narrow(label);
        }
        drives.push_back(std::move(drive));
    }
    // The error mode belongs to the whole process, so the caller's is put back.
    SetErrorMode(errorMode);
    return drives;
}

} // namespace kestrane::platform::browse
