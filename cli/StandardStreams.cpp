#include "cli/StandardStreams.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#if defined(_WIN32)
#include "cli/PathText.h"
#include "platform/WideText.h"

#include <filesystem>
#include <random>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kestrane::cli {

namespace {

#if defined(_WIN32)

// Handles rather than the C library's descriptors: they carry the bytes as they are, with no
// text mode to turn line ends or stop at a Ctrl+Z.
using Stream = HANDLE;
const Stream NoStream = INVALID_HANDLE_VALUE;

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
    std::mt19937_64 random(
        (static_cast<std::uint64_t>(seed()) << 32) ^ seed() ^ GetCurrentProcessId());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = TextOf(base / ("kestrane-" + std::to_string(random())));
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

#else

using Stream = int;
const Stream NoStream = -1;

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

std::string MakeScratchDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kestrane-XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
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

StreamScratch::StreamScratch() : directory_(MakeScratchDirectory()) {}

StreamScratch::~StreamScratch() {
    if (!Ready())
        return;
    RemoveFile(InputPath());
    RemoveFile(OutputPath());
    RemoveEmptyDirectory(directory_);
}

bool StreamScratch::TakeStandardInput() {
    const Stream copy = OpenFile(InputPath(), /*forWriting=*/true);
    if (copy == NoStream)
        return false;
    const bool copied = Copy(StandardInput(), copy);
    return CloseFile(copy) && copied;
}

bool StreamScratch::GiveStandardOutput() {
    const Stream result = OpenFile(OutputPath(), /*forWriting=*/false);
    if (result == NoStream)
        return false;
    const bool copied = Copy(result, StandardOutput());
    CloseFile(result);
    return copied;
}

std::string StreamScratch::Shown(std::string message) const {
    ReplaceAll(message, InputPath(), "-");
    ReplaceAll(message, OutputPath(), "-");
    return message;
}

} // namespace kestrane::cli
