#pragma once

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>

namespace kestrane::platform {

// Every failure of the platform layer is one of these. Nothing in the program catches them on the
// way: they pass through the command's clean-up and reach the front end's report, which shows
// Message() as it stands (plus the full stop that the report always adds).
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message)
        : std::runtime_error(message), systemError_(errno) {}
    std::string Message() const { return what(); }
    // The system's error number when the failure was raised, for a front end that says why; 0
    // when none was set. Thrown where the failing call returned, so it is that call's.
    int SystemError() const { return systemError_; }

private:
    int systemError_;
};

// A source that does not start with "BM" and a 12- or 40-byte header.
class EInvalidGraphic : public Exception {
public:
    EInvalidGraphic() : Exception("Bitmap image is not valid") {}
};

class EFOpenError : public Exception {
public:
    explicit EFOpenError(const std::string& fileName) : Exception("Cannot open file " + fileName) {}
};

class EFCreateError : public Exception {
public:
    explicit EFCreateError(const std::string& fileName)
        : Exception("Cannot create file " + fileName) {}
};

class EReadError : public Exception {
public:
    EReadError() : Exception("Stream read error") {}
};

class EWriteError : public Exception {
public:
    EWriteError() : Exception("Stream write error") {}
};

// No memory for the bytes of a file image, in the image object or in a memory stream.
class EStreamError : public Exception {
public:
    EStreamError() : Exception("Out of memory while expanding memory stream") {}
};

// The file is no longer the one that was read: another program changed, replaced or removed it
// meanwhile. Nothing was saved; the other program's version stays.
class EFileChanged : public Exception {
public:
    explicit EFileChanged(const std::string& fileName)
        : Exception("Cannot save file " + fileName + ", another program changed it") {}
};

// Another program has the file open and keeps it from being replaced (Windows): the new version
// is thrown away, the file and its folder stay as they were. `program` is its name, where the
// system can tell it.
class EFileInUse : public Exception {
public:
    EFileInUse(const std::string& fileName, const std::string& program)
        : Exception("Cannot save file " + fileName + ", another program" +
                    (program.empty() ? "" : " (" + program + ")") + " has it open") {}
};

// An earlier save of the file was stopped half way and left a complete copy of one version of the
// picture; the file is left alone until the user has looked at both.
class ERecoveryCopy : public Exception {
public:
    ERecoveryCopy(const std::string& fileName, const std::string& copy)
        : Exception("Cannot optimize file " + fileName +
                    ", an interrupted save left a recovery copy in " + copy) {}
};

// Writing the file in place failed part way, so that it may hold some of each version: the new
// one is whole in the recovery copy that the save had made first.
class EWriteInPlaceError : public Exception {
public:
    EWriteInPlaceError(const std::string& fileName, const std::string& copy)
        : Exception("Stream write error, the new version of " + fileName + " is kept in " + copy) {}
};

// No memory for one of the command's working buffers.
class EOutOfMemory : public Exception {
public:
    EOutOfMemory() : Exception("Out of memory") {}
};

// The text a front end reports an error that escaped the command with: its message, and the full
// stop that is always added.
std::string ReportText(std::exception_ptr error);

} // namespace kestrane::platform
