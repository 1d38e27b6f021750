#pragma once

#include <cerrno>

namespace kestrane::platform {

// Calls `call` again for as long as a signal interrupts it (a result below zero, errno EINTR).
template <typename Call> auto RetryOnInterrupt(Call call) {
    for (;;) {
        const auto result = call();
        if (result < 0 && errno == EINTR)
            continue;
        return result;
    }
}

} // namespace kestrane::platform
