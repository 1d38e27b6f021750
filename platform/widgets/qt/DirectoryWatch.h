#pragma once

#include "platform/browse/DirectoryChanges.h"

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

namespace kestrane::platform {

// Tells, through the event loop, when the names in one directory change (see
// browse::DirectoryChanges): once a burst of changes settles, and a few times a second at most
// while it goes on.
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
    // Declared first, so that the notifier goes before the descriptor it listens on.
    browse::DirectoryChanges changes_;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer settle_; // runs from the first change of a burst to the reading
};

} // namespace kestrane::platform
