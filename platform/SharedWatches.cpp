/*
 * Keeps a process-wide table of file watches over a single inotify instance, which is made when
 * the first watch is added. Adding a watch hands out a duplicate descriptor that serves as its key
 * in the table. Nothing runs in the background: reports wait in the instance's queue until an add
 * or a query drains them and marks the watches concerned. One mutex covers the table and the
 * queue, so callers on several threads may share them.
 */
#include "platform/SharedWatches.h"

#include "platform/RetryOnInterrupt.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace kestrane::platform {

namespace {

class SharedWatches {
public:
    int Add(const std::string& path) {
        const std::lock_guard lock(mutex_);
        if (instance_ < 0) {
            instance_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (instance_ < 0)
                return -1;
        }
        // Whatever is reported before now belongs to the watches there were before.
        Drain();
        // For a file already watched, inotify returns the number it gave before, and the mask is
        // the same each time, so the earlier watch goes on unaltered.
        const int file =
            inotify_add_watch(instance_, path.c_str(), IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF);
        if (file < 0)
            return -1;
        const int handle = fcntl(instance_, F_DUPFD_CLOEXEC, 0);
        if (handle < 0) {
            // Forget may make a system call that overwrites errno, and the caller is to see why
            // the duplication failed.
            const int error = errno;
            Forget(file);
            errno = error;
            return -1;
        }
        watches_.push_back({handle, file, false});
        return handle;
    }

    int Noted(int handle) {
        const std::lock_guard lock(mutex_);
        Watch* watch = Find(handle);
        if (watch == nullptr) {
            errno = EBADF;
            return -1;
        }
        if (!Drain())
            return -1;
        // The mark is never cleared, so a watch that noted a change answers 1 until it is removed.
        return Find(handle)->changed ? 1 : 0;
    }

    void Remove(int handle) {
        const std::lock_guard lock(mutex_);
        const auto found = std::find_if(watches_.begin(), watches_.end(),
                                        [&](const Watch& w) { return w.handle == handle; });
        if (found == watches_.end())
            return;
        const int file = found->file;
        // Erased first, as Forget counts the watches left. With handles 5 and 6 both on file 1,
        // removing 5 leaves 1 watched for 6; removing 6 then ends it.
        watches_.erase(found);
        Forget(file);
    }

private:
    struct Watch {
        int handle; // the descriptor handed out
        int file;   // the instance's watch of the file; two watches of one file share it
        bool changed;
    };

    // Find, Forget and Drain expect the caller to hold the mutex.
    Watch* Find(int handle) {
        for (Watch& watch : watches_)
            if (watch.handle == handle)
                return &watch;
        return nullptr;
    }

    // Stops watching the file once no watch names it any more.
    void Forget(int file) {
        if (std::none_of(watches_.begin(), watches_.end(),
                         [&](const Watch& w) { return w.file == file; }))
            inotify_rm_watch(instance_, file);
    }

    // Reads what the instance has reported and marks the watches it concerns. A lost report
    // (the queue overflowed) marks every watch.
    bool Drain() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got =
                RetryOnInterrupt([&] { return read(instance_, buffer, sizeof buffer); });
            // The instance is non-blocking, so EAGAIN means that the queue is empty, the normal
            // end.
            if (got < 0)
                return errno == EAGAIN;
            if (got == 0)
                return true;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                for (Watch& watch : watches_)
                    if (watch.file == event->wd || (event->mask & IN_Q_OVERFLOW) != 0)
                        watch.changed = true;
                // Events vary in length: `len` counts the name bytes that follow the fixed part.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    std::mutex mutex_;
    int instance_ = -1;
    std::vector<Watch> watches_;
};

SharedWatches& Watches() {
    static SharedWatches watches;
    return watches;
}

} // namespace

int AddSharedWatch(const std::string& path) {
    return Watches().Add(path);
}

int SharedWatchNoted(int handle) {
    return Watches().Noted(handle);
}

void RemoveSharedWatch(int handle) {
    Watches().Remove(handle);
}

} // namespace kestrane::platform
