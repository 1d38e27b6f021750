#include "DirectoryWatch.h"

#include "Application.h"

#include <QSocketNotifier>

namespace kestrane::platform {

TDirectoryWatch::TDirectoryWatch() {
    if (changes_.Descriptor() < 0)
        return;
    notifier_ = std::make_unique<QSocketNotifier>(changes_.Descriptor(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
        if (changes_.Drain() && OnChange)
            Dispatch(OnChange);
    });
}

TDirectoryWatch::~TDirectoryWatch() = default;

} // namespace kestrane::platform
