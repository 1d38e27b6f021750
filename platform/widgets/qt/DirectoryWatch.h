#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;

namespace kestrane::platform {

// Tells when the names in one directory change: an entry made, deleted or renamed there by any
// program, or the directory itself or a folder above it removed or renamed. It takes the directory
// as the file system's bytes, which need not be UTF-8, and is told by the kernel (inotify) through
// the event loop.
class TDirectoryWatch : public QObject {
public:
    TDirectoryWatch();
    TDirectoryWatch(const TDirectoryWatch&) = delete;
    TDirectoryWatch& operator=(const TDirectoryWatch&) = delete;
    ~TDirectoryWatch() override;

    // Watches this directory instead of the one before; a directory that cannot be watched is
    // not, and nothing is reported for it.
    void Watch(const std::string& directory);

    std::function<void()> OnChange;

private:
    bool Drain();
    void ReadEvents();

    int descriptor_ = -1;
    std::vector<int> watches_; // the directory's, then those of the folders above it
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace kestrane::platform
