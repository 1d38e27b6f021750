#pragma once

#include <stdexcept>
#include <string>

namespace kestrane::platform {

// Every failure of the platform layer is one of these. Nothing in the program catches them on the
// way: they pass through the command's clean-up and reach the front end's report, which shows
// Message() as it stands (plus the full stop that the report always adds).
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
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

// No memory for one of the command's working buffers.
class EOutOfMemory : public Exception {
public:
    EOutOfMemory() : Exception("Out of memory") {}
};

} // namespace kestrane::platform
