#include "DirectoryWatch.h"

#include "Application.h"

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <algorithm>

namespace kestrane::platform {

namespace {

// A burst of changes (a copy, an unpacked archive, a program writing many files) is read once it
// settles or, while it goes on, a few times a second at most.
constexpr int SettleMilliseconds = 250;

// A directory that takes long to read is read less often, so that the window spends at most about
// a fifth of its time on a directory that never stops changing.
constexpr int ReadTimeShare = 4;

} // namespace

TDirectoryWatch::TDirectoryWatch() {
    settle_.setSingleShot(true);
    settle_.setInterval(SettleMilliseconds);
    connect(&settle_, &QTimer::timeout, this, [this] {
        if (!OnChange)
            return;
        QElapsedTimer reading;
        reading.start();
        Dispatch(OnChange);
        const qint64 took = reading.elapsed();
        settle_.setInterval(static_cast<int>(
            std::clamp<qint64>(took * ReadTimeShare, SettleMilliseconds, 10 * SettleMilliseconds)));
    });
    if (changes_.Descriptor() < 0)
        return;
    notifier_ = std::make_unique<QSocketNotifier>(changes_.Descriptor(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
        if (changes_.Drain() && !settle_.isActive())
            settle_.start();
    });
}

TDirectoryWatch::~TDirectoryWatch() = default;

void TDirectoryWatch::Watch(const std::string& directory) {
    changes_.Watch(directory);
    // Whoever watches anew reads the directory now; what waited is in that reading.
    settle_.stop();
}

} // namespace kestrane::platform
