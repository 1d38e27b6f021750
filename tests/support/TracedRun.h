#pragma once

// Runs a real program under ptrace and stops it at the entry of each of its system calls that
// touch files, so that a test can kill it, signal it, or act as another program at exactly that
// step, before the call has done anything.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace kestrane::testing {

struct TraceOptions {
    std::vector<std::string> arguments; // the program first
    std::string directory;              // where it runs
    std::string outFile;                // its standard output and error go to these files
    std::string errFile;
    bool unprivileged = false;            // as UnprivilegedUid, when the test is root
    std::vector<std::string> environment; // "NAME=value", added to the test's own
    rlim_t processLimit = RLIM_INFINITY;  // RLIMIT_NPROC
    // As on a file system that makes no unnamed files: opening one fails with EOPNOTSUPP.
    bool noUnnamedFiles = false;
};

// A file system call the program is about to make.
struct FileCall {
    pid_t process;    // the program, to signal
    pid_t thread;     // the thread that makes the call
    int ordinal;      // 1 for the first file system call after the program started
    long number;      // the system call's number
    const char* name; // and its name, for messages
    std::array<std::uint64_t, 6> arguments;

    // The text that the argument at `index` points to in the program, such as a path.
    std::string Text(int index) const;
};

enum class AtCall { Go, Kill };

struct TraceResult {
    bool started = false; // false: ptrace is not allowed here, or the program could not start
    bool exited = false;  // ended by exit, with `exitCode`
    int exitCode = -1;
    int signal = 0;       // else the signal that ended it
    int calls = 0;        // file system calls it entered
    std::string lastCall; // the name of the last of them
    std::string out;
    std::string err;
};

// Runs the program to its end. `atCall`, when given, is asked at each file system call; Kill
// sends SIGKILL there, so the call never runs.
TraceResult RunTraced(const TraceOptions& options,
                      const std::function<AtCall(const FileCall&)>& atCall = {});

// Whether this process may trace its children at all.
bool TracingAllowed();

// Whether a signal sent to the program is handled as it arrives. Under the thread checker it waits
// for the receiving thread's next call that the checker watches, and a worker waiting for a lock
// makes none: how soon a run stops is then not for a test to check, only how it ends.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool SignalsHandledAtOnce = false;
#else
inline constexpr bool SignalsHandledAtOnce = true;
#endif

} // namespace kestrane::testing
