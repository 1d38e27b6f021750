#pragma once

#include <functional>
#include <sys/types.h>
#include <vector>

namespace kestrane::testing {

// The user and group that permission tests run as: "nobody" on Debian.
inline constexpr uid_t UnprivilegedUid = 65534;
inline constexpr gid_t UnprivilegedGid = 65534;

// Runs `body` in a child process as the unprivileged user (the tests themselves may run as root,
// for whom no permission check fails), member of `groups` besides its own, and returns its
// result, or -1 when the child could not switch users or did not end normally.
int RunUnprivileged(const std::function<int()>& body, const std::vector<gid_t>& groups = {});

} // namespace kestrane::testing
