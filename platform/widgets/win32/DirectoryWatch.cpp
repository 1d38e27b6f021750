#include "platform/widgets/win32/DirectoryWatch.h"

#include "platform/WideText.h"
#include "platform/widgets/win32/Application.h"
#include "platform/widgets/win32/SystemHeaders.h"

#include <algorithm>

namespace kestrane::platform {

namespace {

// The watches with a notification open; the message loop waits for them. Only the thread of the
// windows uses them.
std::vector<TDirectoryWatch*>& Watches() {
    static std::vector<TDirectoryWatch*> watches;
    return watches;
}

} // namespace

TDirectoryWatch::~TDirectoryWatch() {
    Close();
}

void TDirectoryWatch::Close() {
    if (handle_ == nullptr)
        return;
    FindCloseChangeNotification(handle_);
    handle_ = nullptr;
    std::erase(Watches(), this);
}

void TDirectoryWatch::Watch(const std::wstring& directory) {
    Close();
    // What changes the names in a directory. A file's contents do not.
    const std::u16string path = LongPath(
        std::u16string_view(reinterpret_cast<const char16_t*>(directory.data()), directory.size()));
    HANDLE handle =
        FindFirstChangeNotificationW(reinterpret_cast<const wchar_t*>(path.c_str()), FALSE,
                                     FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME);
    // Without the system's help (a share that tells nothing, for instance) the lists still show
    // what F5 reads.
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr)
        return;
    handle_ = handle;
    Watches().push_back(this);
}

std::vector<void*> TDirectoryWatch::Handles() {
    std::vector<void*> handles;
    for (const TDirectoryWatch* watch : Watches())
        handles.push_back(watch->handle_);
    // What one wait can take.
    if (handles.size() > MAXIMUM_WAIT_OBJECTS - 1)
        handles.resize(MAXIMUM_WAIT_OBJECTS - 1);
    return handles;
}

void TDirectoryWatch::Signalled(void* handle) {
    const auto found =
        std::find_if(Watches().begin(), Watches().end(),
                     [&](const TDirectoryWatch* watch) { return watch->handle_ == handle; });
    if (found == Watches().end())
        return;
    TDirectoryWatch* watch = *found;
    // Armed again before the directory is read, so that no change falls between the two. A
    // directory that went away tells nothing more.
    if (!FindNextChangeNotification(handle))
        watch->Close();
    if (watch->OnChange)
        Dispatch(watch->OnChange);
}

} // namespace kestrane::platform
