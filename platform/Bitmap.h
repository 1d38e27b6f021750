#pragma once

#include "platform/ByteStore.h"
#include "platform/FileImage.h"
#include "platform/FileSystem.h"
#include "platform/SaveSession.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kestrane::platform {

class TMemoryStream;

// The image object: holds a bitmap file's bytes exactly as they were loaded and writes exactly
// those bytes out again. It never decodes them into another form, so what a stream or a file
// receives from it is the file as stored.
//
// The file it loads stays open, with its directory, until the object is freed: a save to any name
// of that file replaces that very file, and only if no other program has changed it meanwhile
// (SaveSession). Every system call of a load and a save goes through the file system it is given.
class TBitmap {
public:
    // `blockSize`: how much of a loaded file a stream holds in memory at a time.
    explicit TBitmap(FileSystem& system = SystemFileSystem(),
                     std::size_t blockSize = FileImage::DefaultBlockSize)
        : session_(system, blockSize) {}

    // Opens the file and checks its content. Throws EFOpenError when it cannot be opened,
    // EInvalidGraphic when the content fails the load checks, ERecoveryCopy when an interrupted
    // save of it left a copy that the user has to look at first.
    // `intent`: what the file is loaded for (LoadIntent), which decides everything of how it is
    // held. `directory`: the directory the file must be found in, by identity (a walk's).
    // `opened`: told which file was opened before it is read (OpenedFile).
    void LoadFromFile(const std::string& fileName, LoadIntent intent = LoadIntent::Save,
                      const std::optional<FileIdentity>& directory = std::nullopt,
                      const OpenedFile& opened = {});
    // Writes the content, unchanged, at the stream's position. An empty stream gets a view of
    // the loaded file of its own, which keeps what is written to it beside the file.
    void SaveToStream(TMemoryStream& stream) const;
    // The same, for bytes that are to be saved to `savedAs`: where that is another file than the
    // one loaded, what is written to the stream goes there as it is written
    // (SaveSession::ImageToChange), never beside the file loaded.
    void SaveToStream(TMemoryStream& stream, const std::string& savedAs) const;
    // Takes the bytes from the stream's position to its end, with the same checks as a load from
    // a file.
    void LoadFromStream(TMemoryStream& stream);
    // Puts the content in the place of the file of that name, so that a failure at any point
    // leaves the old file or the new one. In the file loaded last, by whatever name, bytes that
    // are the file's own are not written again. The file gets what `options` ask for.
    void SaveToFile(const std::string& fileName, const SaveOptions& options = {}) const;

    bool Empty() const { return Size() == 0; }
    std::int64_t Size() const { return session_.Content() ? session_.Content()->Size() : 0; }

private:
    static void CheckContent(ByteStore& content);
    void SaveToStream(TMemoryStream& stream, const std::string* savedAs) const;

    SaveSession session_;
};

} // namespace kestrane::platform
