/*
 * Runs a program under ptrace and stops it at the entry of each file call it makes, so that a test
 * can look at the files as they stand at that moment, or kill the program there. RunTraced forks;
 * StartChild sets up the child's output, limits, user and environment, stops itself, and then
 * becomes the program. The tracing loop passes listed calls to the test's callback, resumes the
 * stopped threads and notes how the program ended. TracingAllowed tries the same first steps on an
 * empty child, to tell whether the system permits tracing at all.
 */
#include "tests/support/TracedRun.h"

#include "tests/support/Unprivileged.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace kestrane::testing {

namespace {

struct CallName {
    long number;
    const char* name;
};

// The number and the text come from one token, so a name reported to a test cannot differ from the
// call it was matched by.
#define KESTRANE_CALL(name)                                                                        \
    CallName {                                                                                     \
        SYS_##name, #name                                                                          \
    }

// Every call through which a program reads, writes, names, flushes or looks at a file or a
// directory, or sets the mask its new files are made with. Calls that only schedule threads or manage memory are left out: they come in no
// fixed order between threads, and stopping at them would show no state of the files that the
// neighbouring file calls do not.
constexpr auto FileCalls = std::to_array<CallName>({
    KESTRANE_CALL(read), KESTRANE_CALL(pread64), KESTRANE_CALL(readv), KESTRANE_CALL(write),
        KESTRANE_CALL(pwrite64), KESTRANE_CALL(writev), KESTRANE_CALL(openat), KESTRANE_CALL(close),
        KESTRANE_CALL(newfstatat), KESTRANE_CALL(fstat), KESTRANE_CALL(statx),
        KESTRANE_CALL(readlinkat), KESTRANE_CALL(getcwd), KESTRANE_CALL(faccessat),
        KESTRANE_CALL(faccessat2), KESTRANE_CALL(copy_file_range), KESTRANE_CALL(sendfile),
        KESTRANE_CALL(fsync), KESTRANE_CALL(fdatasync), KESTRANE_CALL(linkat),
        KESTRANE_CALL(renameat), KESTRANE_CALL(renameat2), KESTRANE_CALL(unlinkat),
        KESTRANE_CALL(fchmod), KESTRANE_CALL(fchmodat), KESTRANE_CALL(fchown),
        KESTRANE_CALL(fchownat), KESTRANE_CALL(ftruncate), KESTRANE_CALL(fallocate),
        KESTRANE_CALL(flistxattr), KESTRANE_CALL(fgetxattr), KESTRANE_CALL(fsetxattr),
        KESTRANE_CALL(fremovexattr), KESTRANE_CALL(inotify_init1), KESTRANE_CALL(inotify_add_watch),
        KESTRANE_CALL(mkdirat), KESTRANE_CALL(lseek), KESTRANE_CALL(getdents64),
        KESTRANE_CALL(ppoll), KESTRANE_CALL(umask), KESTRANE_CALL(syncfs),
#if defined(SYS_open)
        KESTRANE_CALL(open), KESTRANE_CALL(stat), KESTRANE_CALL(lstat), KESTRANE_CALL(access),
        KESTRANE_CALL(readlink), KESTRANE_CALL(link), KESTRANE_CALL(rename), KESTRANE_CALL(unlink),
        KESTRANE_CALL(mkdir), KESTRANE_CALL(poll),
#endif
});

#undef KESTRANE_CALL

// Gives null for a call outside the table; RunTraced then neither counts it nor shows it to the
// callback.
const char* FileCallName(long number) {
    for (const CallName& call : FileCalls)
        if (call.number == number)
            return call.name;
    return nullptr;
}

// A file that cannot be opened gives an empty string, not an error.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Refuses every open of an unnamed file (O_TMPFILE) with EOPNOTSUPP.
bool RefuseUnnamedFiles() {
    // O_DIRECTORY is left out because ordinary opens of directories carry it too, and the filter
    // would refuse them as well.
    constexpr std::uint32_t UnnamedFlag = 020000000; // O_TMPFILE without O_DIRECTORY
    constexpr std::uint32_t FlagsArgument =
        offsetof(seccomp_data, args) + 2 * sizeof(std::uint64_t); // the low half, little-endian
    // The two numbers that end a jump say how many instructions to skip when the test holds and
    // when it does not. A call other than openat skips 3, straight to ALLOW; an openat without the
    // flag skips 1, to the same place; only an openat with the flag falls through to the errno
    // result.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, FlagsArgument),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, UnnamedFlag, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // Without no_new_privs the kernel takes a filter only from a privileged process, and the child
    // may have given up root by now. The filter outlasts execve, so it binds the program too.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Every failure leaves through _exit: a plain exit would run the test process's static destructors
// in this copy, such as the one that removes its cache directory. Status 126 means that the setup
// failed, 127 that the program could not be executed.
[[noreturn]] void StartChild(const TraceOptions& options) {
    // Opened before chdir and before root is given up, so relative names are taken from the test's
    // own directory and the user's rights do not matter.
    const int out = open(options.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(options.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0 ||
        chdir(options.directory.c_str()) != 0)
        _exit(126);
    if (options.processLimit != RLIM_INFINITY) {
        const rlimit limit{options.processLimit, options.processLimit};
        if (setrlimit(RLIMIT_NPROC, &limit) != 0)
            _exit(126);
    }
    // The groups go first, since after setuid the process may no longer change them.
    if (options.unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(UnprivilegedGid) != 0 ||
         setuid(UnprivilegedUid) != 0))
        _exit(126);
    std::vector<char*> argv;
    for (const std::string& argument : options.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // The added entries first: where a name is twice, the first one counts. LeakSanitizer, in
    // a program built with it, cannot look for leaks under ptrace and would end it instead.
    std::vector<std::string> added = options.environment;
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    added.push_back(std::string("ASAN_OPTIONS=") + (sanitizer != nullptr ? sanitizer : "") +
                    ":detect_leaks=0");
    // Filled only once `added` is complete: a later push_back could move its strings and leave
    // these pointers dangling.
    std::vector<char*> envp;
    for (const std::string& entry : added)
        envp.push_back(const_cast<char*>(entry.c_str()));
    for (char** entry = environ; *entry != nullptr; ++entry)
        envp.push_back(*entry);
    envp.push_back(nullptr);
    if (options.noUnnamedFiles && !RefuseUnnamedFiles())
        _exit(126);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
        _exit(126);
    // Holds the child here until RunTraced has set its trace options; otherwise the exec could
    // pass before the tracer asked to be told of it.
    raise(SIGSTOP);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

} // namespace

// Reads the string from the stopped thread's memory, up to its zero byte. The argument must be a
// pointer to text, and the thread must still be stopped at the call, so use it only inside the
// callback. Unreadable memory gives an empty string.
std::string FileCall::Text(int index) const {
    std::ifstream memory("/proc/" + std::to_string(thread) + "/mem", std::ios::binary);
    memory.seekg(static_cast<std::streamoff>(arguments.at(static_cast<std::size_t>(index))));
    std::string text;
    std::getline(memory, text, '\0');
    return text;
}

TraceResult RunTraced(const TraceOptions& options,
                      const std::function<AtCall(const FileCall&)>& atCall) {
    TraceResult result;
    const pid_t child = fork();
    if (child < 0)
        return result;
    if (child == 0)
        StartChild(options);

    int status = 0;
    // No stop means that the setup failed; a 126 is then reported with `started` still false.
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
        if (WIFEXITED(status)) {
            result.exited = true;
            result.exitCode = WEXITSTATUS(status);
        }
        return result;
    }
    // The program dies with this process, so a failed test leaves no traced program behind.
    ptrace(PTRACE_SETOPTIONS, child, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC);
    ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
    bool running = false; // the program, not yet the child that is to become it
    bool killed = false;
    for (;;) {
        // __WALL takes in the program's further threads, which a plain wait would pass over.
        const pid_t thread = waitpid(-1, &status, __WALL);
        if (thread < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            // The end of a single thread is not the end of the program; the first thread's status
            // stands for the whole process.
            if (thread != child)
                continue;
            result.exited = WIFEXITED(status);
            result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
            result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            break;
        }
        if (!WIFSTOPPED(status))
            continue;
        const int signal = WSTOPSIG(status);
        int deliver = 0;
        // TRACESYSGOOD adds 0x80 to the stops at system calls, which tells them from a real
        // SIGTRAP.
        if (signal == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            // Each call stops twice, at entry and at exit. Only the entry counts, when the call
            // has not yet touched the files.
            if (ptrace(PTRACE_GET_SYSCALL_INFO, thread, sizeof info, &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY && running && !killed) {
                const long number = static_cast<long>(info.entry.nr);
                if (const char* name = FileCallName(number); name != nullptr) {
                    ++result.calls;
                    result.lastCall = name;
                    FileCall call{child, thread, result.calls, number, name, {}};
                    std::copy(std::begin(info.entry.args), std::end(info.entry.args),
                              call.arguments.begin());
                    if (atCall && atCall(call) == AtCall::Kill) {
                        // The thread is not resumed, so the call it stands at never runs. The loop
                        // goes on until the child's death is reported, which gives `signal` as
                        // SIGKILL.
                        kill(child, SIGKILL);
                        killed = true;
                        continue;
                    }
                }
            }
        } else if (signal == SIGTRAP && (status >> 16) != 0) {
            if ((status >> 16) == PTRACE_EVENT_EXEC)
                running = true;
        } else if (signal != SIGSTOP) {
            // A signal for the program: it gets it as it would untraced. The stop that starts
            // each new thread is not one.
            deliver = signal;
        }
        ptrace(PTRACE_SYSCALL, thread, nullptr,
               reinterpret_cast<void*>(static_cast<long>(deliver)));
    }
    // Tells a program that itself exits with 127 from one that execve could not start.
    result.started = running;
    result.out = Slurp(options.outFile);
    result.err = Slurp(options.errFile);
    return result;
}

bool TracingAllowed() {
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(1);
        raise(SIGSTOP);
        _exit(0);
    }
    int status = 0;
    // A child refused tracing exits before it raises SIGSTOP, so this wait cannot hang on an
    // unreported stop; it reaps the child, and the result is false.
    waitpid(child, &status, 0);
    const bool stopped = WIFSTOPPED(status);
    if (stopped)
        ptrace(PTRACE_CONT, child, nullptr, nullptr);
    waitpid(child, &status, 0);
    return stopped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace kestrane::testing
