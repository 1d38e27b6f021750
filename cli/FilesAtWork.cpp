/*
 * Lets one worker at a time have a file, and tells it when the file it opened may be out of date.
 * Each give-back takes the next number of a shared counter, and a Hold's mark is that counter as
 * its opening began; Take compares the two. The counter, marks and records change only under
 * mutex_.
 */
#include "cli/FilesAtWork.h"

namespace kestrane::cli {

bool FilesAtWork::Hold::Opened(const platform::FileIdentity& file) {
    const Key key{file.device, file.file};
    if (key_ == key)
        return true; // opened while this worker had it
    return files_.Take(*this, key);
}

std::uint64_t FilesAtWork::Opening() {
    const std::lock_guard lock(mutex_);
    opening_.insert(gives_);
    return gives_;
}

bool FilesAtWork::Take(Hold& hold, const Key& key) {
    std::unique_lock lock(mutex_);
    // Given back before any wait, so that two workers never each hold the file the other waits
    // for.
    if (hold.key_)
        GiveBack(*hold.key_);
    hold.key_.reset();
    bool fresh = true;
    const bool wait = taken_.count(key) != 0;
    if (wait) {
        if (hold.waiting_) {
            // Unlocked for the callback; the wait below tests taken_ first, so a give-back
            // meanwhile is not missed.
            lock.unlock();
            hold.waiting_(true);
            lock.lock();
        }
        given_.wait(lock, [&] { return taken_.count(key) == 0; });
        fresh = false;
    } else if (const auto it = lastGiven_.find(key); it != lastGiven_.end()) {
        // With mark 3, a file last given back as number 5 is not fresh.
        fresh = it->second <= hold.since_;
    }
    taken_.insert(key);
    hold.key_ = key;
    if (!fresh) {
        // What it opens anew, it opens from now on.
        opening_.erase(opening_.find(hold.since_));
        hold.since_ = gives_;
        opening_.insert(hold.since_);
        Forget();
    }
    lock.unlock();
    if (wait && hold.waiting_)
        hold.waiting_(false);
    return fresh;
}

void FilesAtWork::Let(const std::optional<Key>& held, std::uint64_t since) {
    {
        const std::lock_guard lock(mutex_);
        if (held)
            GiveBack(*held);
        // Erases one mark by iterator, as workers may share a value.
        opening_.erase(opening_.find(since));
        Forget();
    }
    given_.notify_all();
}

void FilesAtWork::GiveBack(const Key& key) {
    taken_.erase(key);
    lastGiven_[key] = ++gives_;
    order_.emplace_back(gives_, key);
    given_.notify_all();
}

// What no worker can have opened before any more.
void FilesAtWork::Forget() {
    while (!order_.empty() && (opening_.empty() || order_.front().first <= *opening_.begin())) {
        const auto it = lastGiven_.find(order_.front().second);
        // A file given back again has a newer number here, which must stay.
        if (it != lastGiven_.end() && it->second == order_.front().first)
            lastGiven_.erase(it);
        order_.pop_front();
    }
}

} // namespace kestrane::cli
