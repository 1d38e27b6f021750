#pragma once

#include "platform/FileSystem.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace kestrane::cli {

// A file that the batch meets more than once (the same name twice, another path or hard link
// to it, a walk that reaches it twice) is worked on by one worker at a time, each after the one
// before has ended: a save made meanwhile would look to the other like another program's change.
// Known by the file opened, its device and inode (on Windows its volume and index), so that
// finding it costs no look of its own: a worker takes the file once it has opened it, before it
// reads it, and opens it anew when another worker had it meanwhile, whose save the file it
// opened may not show.
class FilesAtWork {
public:
    using Key = std::pair<std::uint64_t, std::uint64_t>;

    // One worker's file, from before it is opened to the end of the work on it.
    class Hold {
    public:
        // `waiting` is told true before the worker waits for another, false once it is done
        // waiting: a worker gives up its turn at the processors meanwhile, which the other may
        // need to finish the file.
        Hold(FilesAtWork& files, std::function<void(bool)> waiting = {})
            : files_(files), waiting_(std::move(waiting)), since_(files.Opening()) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { files_.Let(key_, since_); }

        // The file opened is `file`: waits while another worker has it. False when another
        // worker had it since this one began opening it (or since the last false).
        bool Opened(const platform::FileIdentity& file);

    private:
        friend class FilesAtWork;

        FilesAtWork& files_;
        std::function<void(bool)> waiting_;
        std::optional<Key> key_;
        std::uint64_t since_;
    };

private:
    std::uint64_t Opening();
    bool Take(Hold& hold, const Key& key);
    void Let(const std::optional<Key>& held, std::uint64_t since);
    // Under the lock.
    void GiveBack(const Key& key);
    void Forget();

    std::mutex mutex_;
    std::condition_variable given_;
    std::set<Key> taken_;
    std::uint64_t gives_ = 0;              // how many times a file was given back
    std::multiset<std::uint64_t> opening_; // each worker's mark: gives_ as it began opening
    // When each file was given back last, kept while a worker may have opened it before.
    std::map<Key, std::uint64_t> lastGiven_;
    std::deque<std::pair<std::uint64_t, Key>> order_; // of lastGiven_, oldest first
};

} // namespace kestrane::cli
