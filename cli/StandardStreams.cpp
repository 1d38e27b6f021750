#include "cli/StandardStreams.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace kestrane::cli {

namespace {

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
bool Copy(int from, int to) {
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

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

StreamScratch::StreamScratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kestrane-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr)
        directory_ = pattern;
}

StreamScratch::~StreamScratch() {
    if (!Ready())
        return;
    unlink(InputPath().c_str());
    unlink(OutputPath().c_str());
    rmdir(directory_.c_str());
}

bool StreamScratch::TakeStandardInput() {
    // The default permission bits, as a file saved from a program would get, for -o to pass on.
    const int copy = open(InputPath().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (copy < 0)
        return false;
    const bool copied = Copy(STDIN_FILENO, copy);
    return close(copy) == 0 && copied;
}

bool StreamScratch::GiveStandardOutput() {
    const int result = open(OutputPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (result < 0)
        return false;
    const bool copied = Copy(result, STDOUT_FILENO);
    close(result);
    return copied;
}

std::string StreamScratch::Shown(std::string message) const {
    ReplaceAll(message, InputPath(), "-");
    ReplaceAll(message, OutputPath(), "-");
    return message;
}

} // namespace kestrane::cli
