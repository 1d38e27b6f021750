#include "DirectoryWatch.h"

#include "Application.h"

#include <QSocketNotifier>
#include <algorithm>
#include <array>
#include <sys/inotify.h>
#include <unistd.h>

namespace kestrane::platform {

namespace {

// What changes the names in a directory. A file's contents do not.
constexpr std::uint32_t NameChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

} // namespace

TDirectoryWatch::TDirectoryWatch() {
    descriptor_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Without the kernel's help (no inotify, or the user's share of watches used up) the lists
    // still show what F5 reads.
    if (descriptor_ < 0)
        return;
    notifier_ = std::make_unique<QSocketNotifier>(descriptor_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { ReadEvents(); });
}

TDirectoryWatch::~TDirectoryWatch() {
    // The notifier goes before the descriptor it listens on.
    notifier_.reset();
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

void TDirectoryWatch::Watch(const std::string& directory) {
    if (descriptor_ < 0)
        return;
    for (const int watch : watches_)
        ::inotify_rm_watch(descriptor_, watch);
    watches_.clear();
    const auto add = [&](const std::string& path, std::uint32_t changes) {
        const int watch = ::inotify_add_watch(descriptor_, path.c_str(), changes);
        if (watch >= 0)
            watches_.push_back(watch);
    };
    add(directory, NameChanges);
    // A folder above it renamed or removed takes the directory away from its path too, which the
    // directory's own watch does not tell.
    for (std::string above = directory; above.size() > 1;) {
        above.erase(std::max<std::size_t>(above.find_last_of('/'), 1));
        add(above, IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    }
    // What is still queued was about the directory before; the caller reads this one afresh.
    Drain();
}

bool TDirectoryWatch::Drain() {
    // Which names changed does not matter: the whole directory is read again. The descriptor does
    // not block, so the loop ends once the queue is empty.
    alignas(inotify_event) std::array<char, 4096> events{};
    bool any = false;
    while (::read(descriptor_, events.data(), events.size()) > 0)
        any = true;
    return any;
}

void TDirectoryWatch::ReadEvents() {
    if (Drain() && OnChange)
        Dispatch(OnChange);
}

} // namespace kestrane::platform
