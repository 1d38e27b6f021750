/*
 * Forks a child that gives up root, runs the callback and passes its result back as the exit
 * status.
 */
#include "tests/support/Unprivileged.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrane::testing {

int RunUnprivileged(const std::function<int()>& body, const std::vector<gid_t>& groups) {
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        // The user changes last, because without root the groups could no longer be set.
        if (geteuid() == 0 && (setgroups(groups.size(), groups.data()) != 0 ||
                               setgid(UnprivilegedGid) != 0 || setuid(UnprivilegedUid) != 0))
            _exit(255);
        _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    const int code = WEXITSTATUS(status);
    // Exit statuses keep eight bits, so a body returning -1 arrives as 255 and becomes -1 again.
    return code == 255 ? -1 : code;
}

} // namespace kestrane::testing
