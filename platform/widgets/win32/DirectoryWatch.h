#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kestrane::platform {

// Tells when the names in one directory change: an entry made, deleted or renamed there by any
// program. The system's change notification is waited for by the application's message loop,
// which runs OnChange from there.
class TDirectoryWatch {
public:
    TDirectoryWatch() = default;
    TDirectoryWatch(const TDirectoryWatch&) = delete;
    TDirectoryWatch& operator=(const TDirectoryWatch&) = delete;
    ~TDirectoryWatch();

    // Watches this directory instead of the one before; a directory that cannot be watched is
    // not, and nothing is reported for it.
    void Watch(const std::wstring& directory);

    std::function<void()> OnChange;

    // For the message loop: the handles to wait for, and what to do once one is signalled.
    static std::vector<void*> Handles();
    static void Signalled(void* handle);

private:
    void Close();

    void* handle_ = nullptr;
};

} // namespace kestrane::platform
