#include "cli/StandardStreams.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include "cli/PathText.h"
#include "platform/WideText.h"

#include <filesystem>
#include <random>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kestrane::cli {

namespace {

// Whether `name` is one that a run makes in its scratch directory: the two copies, and the new
// version that a save by rename makes beside them. Nothing else is ever removed from a directory
// taken for a leftover: not a recovery copy, which only an in-place save makes, never one of a
// scratch copy, and which may be the only whole version of someone's picture.
bool ScratchEntry(const char* name) {
    return std::strcmp(name, "standard-input.bmp") == 0 ||
           std::strcmp(name, "standard-output.bmp") == 0 ||
           std::strncmp(name, ".kestrane-new-", 14) == 0;
}

#if defined(_WIN32)

constexpr const char* ScratchPrefix = "kestrane-";

// Handles rather than the C library's descriptors: they carry the bytes as they are, with no
// text mode to turn line ends or stop at a Ctrl+Z.
using Stream = HANDLE;
const Stream NoStream = INVALID_HANDLE_VALUE;

// The system's words for the error of the call that just failed.
std::string SystemWords() {
    std::string words = std::system_category().message(static_cast<int>(GetLastError()));
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.'))
        words.pop_back();
    return words;
}

// Every text given to the system here is a path: UTF-16, in the form taken at any length.
std::wstring Wide(const std::string& text) {
    const std::u16string wide = platform::LongPath(platform::WidenText(text));
    return {wide.begin(), wide.end()};
}

bool WriteAll(Stream to, const char* data, std::size_t size) {
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(to, data, chunk, &written, nullptr) || written == 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

// Copies all of `from` to `to`; false when a read or a write fails.
bool Copy(Stream from, Stream to) {
    std::vector<char> buffer(std::size_t{1} << 16);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
            // The other end of a pipe closed: the end of the input, as on any other system.
            return GetLastError() == ERROR_BROKEN_PIPE;
        if (got == 0)
            return true;
        if (!WriteAll(to, buffer.data(), got))
            return false;
    }
}

// Bytes read into `buffer`: more than 0, 0 at the end, -1 on an error. The console and pipes of
// Windows give no way to wait for either input or a stop, so a stop waits for the next read.
long long ReadChunk(Stream from, char* buffer, std::size_t size, const StreamScratch::Stop&) {
    DWORD got = 0;
    if (!ReadFile(from, buffer, static_cast<DWORD>(size), &got, nullptr))
        // The other end of a pipe closed: the end of the input, as on any other system.
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return got;
}

Stream OpenFile(const std::string& name, bool forWriting) {
    // Not inherited, as a program started meanwhile has no business with it.
    return CreateFileW(Wide(name).c_str(), forWriting ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ, nullptr, forWriting ? CREATE_NEW : OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool CloseFile(Stream stream) {
    return CloseHandle(stream) != 0;
}

Stream StandardInput() {
    return GetStdHandle(STD_INPUT_HANDLE);
}

Stream StandardOutput() {
    return GetStdHandle(STD_OUTPUT_HANDLE);
}

// A directory of its own under the user's temporary directory, made only when no other has the
// name, so that no one else's files are taken for ours.
std::string MakeScratchDirectory() {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error)
        return {};
    std::random_device seed;
    std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) ^ seed() ^
                           GetCurrentProcessId());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = TextOf(base / (ScratchPrefix + std::to_string(random())));
        if (CreateDirectoryW(Wide(name).c_str(), nullptr))
            return name;
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return {};
    }
    return {};
}

void RemoveFile(const std::string& name) {
    DeleteFileW(Wide(name).c_str());
}

void RemoveEmptyDirectory(const std::string& name) {
    RemoveDirectoryW(Wide(name).c_str());
}

constexpr const char* LockName = "/.lock";

// A file in the directory that the run holds open, shared with nobody, and that the system
// removes when the run ends however it ends: while it is there, the directory is in use.
std::intptr_t LockDirectory(const std::string& name) {
    const HANDLE lock =
        CreateFileW(Wide(name + LockName).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    return lock == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(lock);
}

void Unlock(std::intptr_t lock) {
    if (lock != -1)
        CloseHandle(reinterpret_cast<HANDLE>(lock));
}

// The names of the entries of `directory` that match `pattern`, with their attributes.
std::vector<std::pair<std::string, DWORD>> Entries(const std::string& directory,
                                                   const std::string& pattern) {
    std::vector<std::pair<std::string, DWORD>> entries;
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(Wide(directory + "/" + pattern).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return entries;
    do {
        const std::wstring name = found.cFileName;
        entries.emplace_back(platform::NarrowText(std::u16string(name.begin(), name.end())),
                             found.dwFileAttributes);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return entries;
}

// Empties and removes each scratch directory of this user's whose run has ended without clearing
// up: its lock is gone with the run. Only the names a run makes are removed.
void RemoveLeftovers() {
    std::error_code error;
    const std::string base = TextOf(std::filesystem::temp_directory_path(error));
    if (error)
        return;
    for (const auto& [name, attributes] : Entries(base, std::string(ScratchPrefix) + "*")) {
        const std::string number = name.substr(std::strlen(ScratchPrefix));
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || number.empty() ||
            number.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string directory = base + "/" + name;
        // Taken by locking it as a run would: a run that made it and has not locked it yet
        // finds the lock taken and makes another.
        const std::intptr_t taken = LockDirectory(directory);
        if (taken == -1)
            continue;
        for (const auto& [entry, ignored] : Entries(directory, "*"))
            if (ScratchEntry(entry.c_str()))
                DeleteFileW(Wide(directory + "/" + entry).c_str());
        Unlock(taken);
        RemoveDirectoryW(Wide(directory).c_str());
    }
}

#else

using Stream = int;
const Stream NoStream = -1;

// The system's words for the error of the call that just failed.
std::string SystemWords() {
    return std::strerror(errno);
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Copies all of `from` to `to`; false when a read or a write fails.
bool Copy(Stream from, Stream to) {
    std::vector<char> buffer(std::size_t{1} << 16);
    for (;;) {
        const ssize_t got = read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (!WriteAll(to, buffer.data(), static_cast<std::size_t>(got)))
            return false;
    }
}

// Bytes read into `buffer`: more than 0, 0 at the end, -1 on an error or once `stop` says so,
// which is asked at least every tenth of a second while the input keeps the read waiting (a
// signal may reach another thread, so the read itself is not relied on to be cut short).
long long ReadChunk(Stream from, char* buffer, std::size_t size, const StreamScratch::Stop& stop) {
    for (;;) {
        if (stop && stop())
            return -1;
        pollfd ready{from, POLLIN, 0};
        const int polled = poll(&ready, 1, 100);
        if (polled < 0 && errno != EINTR)
            return -1;
        if (polled <= 0)
            continue;
        const ssize_t got = read(from, buffer, size);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return got;
    }
}

Stream OpenFile(const std::string& name, bool forWriting) {
    // The default permission bits, as a file saved from a program would get, for -o to pass on.
    return forWriting ? open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)
                      : open(name.c_str(), O_RDONLY | O_CLOEXEC);
}

bool CloseFile(Stream stream) {
    return close(stream) == 0;
}

Stream StandardInput() {
    return STDIN_FILENO;
}

Stream StandardOutput() {
    return STDOUT_FILENO;
}

bool SameRegularFile(const struct stat& one, const struct stat& other) {
    return S_ISREG(one.st_mode) && S_ISREG(other.st_mode) && one.st_dev == other.st_dev &&
           one.st_ino == other.st_ino;
}

constexpr const char* ScratchPrefix = "kestrane-stream-";
// What earlier versions named theirs, left by a run killed then.
constexpr const char* EarlierScratchPrefix = "kestrane-";
constexpr std::size_t ScratchSuffixSize = 6; // mkdtemp's XXXXXX

bool ScratchName(const char* name) {
    for (const char* prefix : {ScratchPrefix, EarlierScratchPrefix})
        if (std::strncmp(name, prefix, std::strlen(prefix)) == 0 &&
            std::strlen(name) == std::strlen(prefix) + ScratchSuffixSize)
            return true;
    return false;
}

std::string ScratchBase() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

std::string MakeScratchDirectory() {
    std::string pattern = ScratchBase() + "/" + ScratchPrefix + "XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Holds the directory locked for as long as the descriptor stays open, which ends with the
// process however it ends; -1 when it cannot, or the name no longer leads to the directory
// locked (a run that took it for a leftover removed it in between).
std::intptr_t LockDirectory(const std::string& name) {
    const int fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat locked {
    }, named{};
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) {
            close(fd);
            return -1;
        }
    if (fstat(fd, &locked) != 0 || lstat(name.c_str(), &named) != 0 ||
        locked.st_dev != named.st_dev || locked.st_ino != named.st_ino) {
        close(fd);
        return -1;
    }
    return fd;
}

void Unlock(std::intptr_t fd) {
    if (fd >= 0)
        close(static_cast<int>(fd));
}

// Empties and removes `name` under `base` when it is one of this user's scratch directories
// (private, as mkdtemp makes them) that no living run holds: what a killed run left. Only the
// names a run makes are removed, so a directory of someone else's that merely has such a name
// keeps what it holds, and itself.
void RemoveIfLeftOver(int base, const char* name) {
    const int fd = openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat status {};
    if (fstat(fd, &status) != 0 || status.st_uid != geteuid() || (status.st_mode & 07777) != 0700 ||
        flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return;
    }
    const int listed = dup(fd);
    if (DIR* entries = listed >= 0 ? fdopendir(listed) : nullptr) {
        while (const dirent* entry = readdir(entries))
            if (ScratchEntry(entry->d_name))
                unlinkat(fd, entry->d_name, 0);
        closedir(entries);
    } else if (listed >= 0) {
        close(listed);
    }
    // Still locked, so no other run removes it at the same time; one that holds anything else
    // stays.
    unlinkat(base, name, AT_REMOVEDIR);
    close(fd);
}

void RemoveLeftovers() {
    const int base = open(ScratchBase().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0)
        return;
    std::vector<std::string> names;
    const int listed = dup(base);
    if (DIR* entries = listed >= 0 ? fdopendir(listed) : nullptr) {
        while (const dirent* entry = readdir(entries))
            if (ScratchName(entry->d_name))
                names.emplace_back(entry->d_name);
        closedir(entries);
    } else if (listed >= 0) {
        close(listed);
    }
    for (const std::string& name : names)
        RemoveIfLeftOver(base, name.c_str());
    close(base);
}

void RemoveFile(const std::string& name) {
    unlink(name.c_str());
}

void RemoveEmptyDirectory(const std::string& name) {
    rmdir(name.c_str());
}

#endif

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

StreamScratch::StreamScratch() {
    RemoveLeftovers();
    // Made anew should a run that took a fresh one for a leftover have removed it meanwhile.
    for (int attempt = 0; attempt < 8 && directory_.empty(); ++attempt) {
        directory_ = MakeScratchDirectory();
        if (directory_.empty()) {
            failure_ = SystemWords();
            return;
        }
        lock_ = LockDirectory(directory_);
        if (lock_ == -1) {
            RemoveEmptyDirectory(directory_);
            directory_.clear();
        }
    }
}

StreamScratch::~StreamScratch() {
    if (!Ready())
        return;
    RemoveFile(InputPath());
    RemoveFile(OutputPath());
    // The lock first: on Windows it is a file in the directory.
    Unlock(lock_);
    RemoveEmptyDirectory(directory_);
}

bool StreamScratch::TakeStandardInput(const Stop& stop, const Refused& refused) {
    const Stream copy = OpenFile(InputPath(), /*forWriting=*/true);
    const auto writing = [&] {
        const std::size_t slash = directory_.find_last_of("/\\");
        failure_ = SystemWords() + ", writing its copy under " + directory_.substr(0, slash);
    };
    if (copy == NoStream) {
        writing();
        return false;
    }
    // The headers, until they are known: a picture they refuse is not read any further.
    constexpr std::size_t HeadSize = 54;
    std::vector<std::uint8_t> head;
    bool decided = !refused;
    std::vector<char> buffer(std::size_t{1} << 16);
    bool copied = true;
    for (;;) {
        const long long got = ReadChunk(StandardInput(), buffer.data(), buffer.size(), stop);
        if (got <= 0) {
            copied = got == 0;
            if (!copied && !(stop && stop()))
                failure_ = SystemWords();
            break;
        }
        if (!WriteAll(copy, buffer.data(), static_cast<std::size_t>(got))) {
            writing();
            copied = false;
            break;
        }
        if (!decided) {
            const auto take =
                std::min<std::size_t>(HeadSize - head.size(), static_cast<std::size_t>(got));
            head.insert(head.end(), buffer.data(), buffer.data() + take);
            if (head.size() == HeadSize) {
                decided = true;
                if (refused(head))
                    break;
            }
        }
    }
    if (!CloseFile(copy)) {
        if (copied)
            writing();
        return false;
    }
    return copied;
}

bool StreamScratch::GiveStandardOutput(const std::string& path) {
    const Stream result = OpenFile(path, /*forWriting=*/false);
    if (result == NoStream) {
        failure_ = SystemWords();
        return false;
    }
    const bool copied = Copy(result, StandardOutput());
    if (!copied)
        failure_ = SystemWords();
    CloseFile(result);
    return copied;
}

bool StandardOutputIsFile(const std::string& path) {
#if defined(_WIN32)
    if (path != "-")
        return false;
    // The same file by volume and index, as the shell shares a file it redirects.
    const auto onDisk = [](HANDLE handle, BY_HANDLE_FILE_INFORMATION& information) {
        return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
               GetFileType(handle) == FILE_TYPE_DISK &&
               GetFileInformationByHandle(handle, &information) &&
               (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    };
    BY_HANDLE_FILE_INFORMATION input{};
    BY_HANDLE_FILE_INFORMATION output{};
    return onDisk(GetStdHandle(STD_INPUT_HANDLE), input) &&
           onDisk(GetStdHandle(STD_OUTPUT_HANDLE), output) &&
           input.dwVolumeSerialNumber == output.dwVolumeSerialNumber &&
           input.nFileIndexHigh == output.nFileIndexHigh &&
           input.nFileIndexLow == output.nFileIndexLow;
#else
    struct stat output {};
    struct stat input {};
    if (fstat(STDOUT_FILENO, &output) != 0)
        return false;
    const int got = path == "-" ? fstat(STDIN_FILENO, &input) : stat(path.c_str(), &input);
    return got == 0 && SameRegularFile(output, input);
#endif
}

bool StandardOutputIsRegularFile() {
#if defined(_WIN32)
    return false;
#else
    struct stat output {};
    return fstat(STDOUT_FILENO, &output) == 0 && S_ISREG(output.st_mode);
#endif
}

std::string StreamScratch::Shown(std::string message) const {
    ReplaceAll(message, InputPath(), "-");
    ReplaceAll(message, OutputPath(), "-");
    return message;
}

} // namespace kestrane::cli
