#pragma once

#include "platform/SharedBytes.h"

#include <cstdint>
#include <string>

namespace kestrane::platform {

class TMemoryStream;

// The image object: holds a bitmap file's bytes exactly as they were loaded and writes exactly
// those bytes out again. It never decodes them into another form, so what a stream or a file
// receives from it is the file as stored.
class TBitmap {
public:
    // Reads the whole file. Throws EFOpenError when it cannot be opened, EReadError when fewer
    // bytes arrive than the file holds, EInvalidGraphic when the content fails the load checks.
    void LoadFromFile(const std::string& fileName);
    // Writes the content, unchanged, at the stream's position. An empty stream shares the bytes
    // instead, and learns where the file they came from lies (TMemoryStream::Adopt).
    void SaveToStream(TMemoryStream& stream) const;
    // Takes the bytes from the stream's position to its end, with the same checks as a load from
    // a file.
    void LoadFromStream(TMemoryStream& stream);
    // Replaces the file under that name with the content; see ReplaceFileContents for how the
    // old file is kept safe until the new one is complete. Content that a stream kept in an
    // unnamed file is saved by naming that file (PlaceUnnamedFile).
    void SaveToFile(const std::string& fileName) const;

    bool Empty() const { return bytes_.Empty(); }
    std::size_t Size() const { return bytes_.size; }

private:
    static void CheckContent(const SharedBytes& bytes);

    SharedBytes bytes_;
    std::string directory_; // where the file loaded last lies, if it came from one
};

// Reads a whole regular file: a read-only mapping for large files, a private copy for small
// ones. Throws EFOpenError or EReadError.
SharedBytes ReadWholeFile(const std::string& fileName);

} // namespace kestrane::platform
