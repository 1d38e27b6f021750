#include "platform/SaveNames.h"

#include "platform/Exceptions.h"
#include "platform/WholeIo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <random>
#include <span>
#include <vector>

#if !defined(_WIN32)
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif
#endif

namespace kestrane::platform {

namespace {

// 64-bit FNV-1a of the name's bytes.
std::uint64_t NameKey(const std::string& name) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

} // namespace

std::string Hex16(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::uint64_t RandomKey() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return random();
}

std::string PendingNameFor(const std::string& name) {
    return ".kestrane-new-" + Hex16(NameKey(name));
}

std::string RandomPendingName() {
    return ".kestrane-new-" + Hex16(RandomKey());
}

std::string RecoveryNameFor(std::uint64_t inode) {
    return ".kestrane-" + Hex16(inode);
}

#if defined(_WIN32)

void NamesAhead::LookUp(const std::string&) {}

// A save here never writes the file in place, so what an interruption leaves beside it is a new
// version that had not taken the name yet, never the only copy of anything: one that can be
// removed is ours to remove. One that is open is no left-over but the save of another run under
// way, which cannot replace the file while this run holds it; it stays.
void CheckForRecoveryCopy(const HeldFile& file, bool clearIdentical) {
    if (!clearIdentical)
        return;
    FileSystem& system = file.System();
    const Place& place = file.Where();
    const std::string beside = RecoveryNameFor(file.Status().inode);
    FileStatus found;
    if (system.StatusAt(place.directory.Get(), beside, found) == 0 && found.IsRegular())
        system.Remove(place.directory.Get(), beside);
}

// A new version has the recovery copy's name here from the start, which CheckForRecoveryCopy
// looks after.
void ClearPendingName(const HeldFile&) {}

#else

namespace {

// Whether `copy` holds just what `file` holds.
bool SameBytes(const HeldFile& file, int copy) {
    FileSystem& system = file.System();
    FileStatus status;
    return system.Status(copy, status) == 0 && status.size == file.Size() &&
           SameContent(system, file.Fd(), copy, file.Size());
}

std::string Join(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

// The part of a path before its last slash ("/" for a name at the root), and the part after.
std::pair<std::string, std::string> SplitLast(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string CacheHome() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/')
        return cache;
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return std::string(home) + "/.cache";
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return std::string(found->pw_dir) + "/.cache";
    return {};
}

constexpr const char* NotesDirectory = "notes";

// A directory of the user's own that nobody else may write, opened by `name` in `parent`.
Descriptor OpenOwnDirectory(FileSystem& system, int parent, const std::string& name) {
    Descriptor directory(system,
                         system.OpenAt(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
    FileStatus status;
    if (!directory || system.Status(directory.Get(), status) != 0 || status.owner != geteuid() ||
        (status.mode & 022) != 0)
        return {};
    return directory;
}

// ---- What survives a remount ----------------------------------------------------------------

// Where a file lies, in the terms that survive a remount where they can: the file system's own
// identity, and the file's path from that file system's root.
struct Whereabouts {
    std::string path;       // from the root of this run's view, links resolved
    std::string within;     // from the root of its file system
    std::string type;       // of that file system
    std::string volume;     // its UUID or serial number; empty where it keeps none
    std::string mountPoint; // where this run sees that file system's `root`
    std::string root;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
};

// The mount table's way of writing a space, tab, newline or backslash in a path: \ooo.
std::string Unescape(const std::string& field) {
    std::string text;
    for (std::size_t at = 0; at < field.size(); ++at) {
        if (field[at] == '\\' && at + 3 < field.size()) {
            const std::string digits = field.substr(at + 1, 3);
            if (std::all_of(digits.begin(), digits.end(),
                            [](char c) { return c >= '0' && c <= '7'; })) {
                text += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
                at += 3;
                continue;
            }
        }
        text += field[at];
    }
    return text;
}

// Whether `path` is `prefix` or lies under it.
bool Under(const std::string& path, const std::string& prefix) {
    if (prefix == "/")
        return !path.empty() && path[0] == '/';
    return path.rfind(prefix, 0) == 0 &&
           (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// The path under `prefix` that `path` is, from "/".
std::string Below(const std::string& path, const std::string& prefix) {
    const std::string rest = prefix == "/" ? path : path.substr(prefix.size());
    return rest.empty() ? "/" : rest;
}

// Fills in the file system's type, root and mount point from the system's mount table: the mount
// of the file's device whose mount point is the longest part of its path.
void FindMount(FileSystem& system, Whereabouts& where) {
    Descriptor table(system, system.OpenAt(AT_FDCWD, "/proc/self/mountinfo",
                                           O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
    if (!table)
        return;
    std::string text;
    std::vector<std::uint8_t> piece(16384);
    for (;;) {
        const ssize_t got =
            ReadFully(system, table.Get(), piece, static_cast<std::int64_t>(text.size()));
        if (got <= 0)
            break;
        text.append(reinterpret_cast<const char*>(piece.data()), static_cast<std::size_t>(got));
        if (static_cast<std::size_t>(got) < piece.size())
            break;
    }
#if defined(__linux__)
    const std::string device =
        std::to_string(major(where.device)) + ":" + std::to_string(minor(where.device));
#else
    const std::string device;
#endif
    std::size_t bestLength = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::vector<std::string> fields;
        for (std::size_t at = start; at < end;) {
            const std::size_t space = std::min(text.find(' ', at), end);
            fields.push_back(text.substr(at, space - at));
            at = space + 1;
        }
        start = end + 1;
        const auto separator = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 7 || separator == fields.end() || separator + 1 == fields.end() ||
            fields[2] != device)
            continue;
        const std::string mountPoint = Unescape(fields[4]);
        if (!Under(where.path, mountPoint) || mountPoint.size() < bestLength)
            continue;
        bestLength = mountPoint.size();
        where.mountPoint = mountPoint;
        where.root = Unescape(fields[3]);
        where.type = *(separator + 1);
    }
    if (!where.mountPoint.empty()) {
        const std::string below = Below(where.path, where.mountPoint);
        where.within = where.root == "/" ? below : where.root + (below == "/" ? "" : below);
    }
}

Whereabouts Locate(const HeldFile& file) {
    FileSystem& system = file.System();
    Whereabouts where;
    where.path = ShownPath(system, file.Where().directoryPath, file.Where().name);
    where.within = where.path;
    where.device = file.Status().device;
    where.inode = file.Status().inode;
    where.size = file.Size();
    if (system.VolumeIdentity(file.Fd(), where.volume) != 0)
        where.volume.clear();
    FindMount(system, where);
    return where;
}

// ---- Notes ----------------------------------------------------------------------------------

constexpr const char* NoteHeading = "kestrane in-place save 1";

struct Note {
    Whereabouts file;
    std::int64_t newSize = 0;
    std::string copy;       // as this run's view had it
    std::string copyWithin; // from the file system's root, for a copy beside the file
};

// Fields apart by NUL, which no path holds.
std::string Encode(const Note& note) {
    const std::vector<std::string> fields{NoteHeading,
                                          note.file.path,
                                          note.file.within,
                                          note.file.type,
                                          note.file.volume,
                                          std::to_string(note.file.device),
                                          std::to_string(note.file.inode),
                                          std::to_string(note.file.size),
                                          std::to_string(note.newSize),
                                          note.copy,
                                          note.copyWithin};
    std::string text;
    for (const std::string& field : fields) {
        text += field;
        text += '\0';
    }
    return text;
}

std::optional<Note> Decode(const std::string& text) {
    std::vector<std::string> fields;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\0', at);
        if (end == std::string::npos)
            return std::nullopt; // cut off while it was written, before the file was touched
        fields.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() != 11 || fields[0] != NoteHeading)
        return std::nullopt;
    Note note;
    note.file.path = fields[1];
    note.file.within = fields[2];
    note.file.type = fields[3];
    note.file.volume = fields[4];
    char* end = nullptr;
    note.file.device = std::strtoull(fields[5].c_str(), &end, 10);
    note.file.inode = std::strtoull(fields[6].c_str(), &end, 10);
    note.file.size = std::strtoll(fields[7].c_str(), &end, 10);
    note.newSize = std::strtoll(fields[8].c_str(), &end, 10);
    note.copy = fields[9];
    note.copyWithin = fields[10];
    return note;
}

// Whether the note is of `here`. Two file systems that both say who they are and differ hold
// different files. Otherwise the file must have one of the two lengths the save left it with,
// and be the same file by any of: its inode on the same file system (where the file system
// keeps inodes across mounts; a name in another directory), its path within a file system of
// the same type (which outlasts a remount and a device that changed its number, where the inode
// need not: FAT and exFAT number their files anew at each mount), or its device and inode (a
// name in another directory, on a file system that does not say who it is).
bool Matches(const Note& note, const Whereabouts& here) {
    const bool bothKnown = !note.file.volume.empty() && !here.volume.empty();
    if (bothKnown && note.file.volume != here.volume)
        return false;
    if (here.size != note.file.size && here.size != note.newSize)
        return false;
    return (bothKnown && note.file.inode == here.inode) ||
           (note.file.type == here.type && note.file.within == here.within) ||
           (note.file.device == here.device && note.file.inode == here.inode);
}

// Where the note's copy is now: a copy beside the file lies on the file's file system, which may
// be mounted elsewhere this time.
std::string CopyNow(const Note& note, const Whereabouts& here) {
    if (note.copyWithin.empty() || here.mountPoint.empty() || !Under(note.copyWithin, here.root))
        return note.copy;
    const std::string below = Below(note.copyWithin, here.root);
    return here.mountPoint == "/" ? below : here.mountPoint + (below == "/" ? "" : below);
}

// A note removed meanwhile, by the run whose save it was, is of nothing; one that cannot be read
// may be of this very file. Notes are regular files: anything else there (a link, a directory, a
// pipe) is no note, and reads as none.
std::string ReadNote(FileSystem& system, int directory, const std::string& name) {
    Descriptor note(system, system.OpenAt(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
    if (!note && (errno == ENOENT || errno == ELOOP))
        return {};
    if (FileStatus status; note && system.Status(note.Get(), status) == 0 && !status.IsRegular())
        return {};
    std::vector<std::uint8_t> bytes(65536);
    const ssize_t got = note ? ReadFully(system, note.Get(), bytes, 0) : -1;
    if (got < 0)
        throw EReadError();
    return std::string(bytes.begin(), bytes.begin() + got);
}

// When the system last started, in seconds of the clock that stamps files; none where unknown.
std::optional<std::int64_t> SystemStart(FileSystem& system) {
    Descriptor table(system, system.OpenAt(AT_FDCWD, "/proc/stat", O_RDONLY | O_NONBLOCK, 0));
    std::vector<std::uint8_t> bytes(65536);
    const ssize_t got = table ? ReadFully(system, table.Get(), bytes, 0) : -1;
    if (got <= 0)
        return std::nullopt;
    const std::string text(bytes.begin(), bytes.begin() + got);
    const std::size_t at = text.find("\nbtime ");
    if (at == std::string::npos)
        return std::nullopt;
    char* end = nullptr;
    const long long seconds = std::strtoll(text.c_str() + at + 7, &end, 10);
    if (end == text.c_str() + at + 7 || seconds <= 0)
        return std::nullopt;
    return seconds;
}

// Whether the note `name` is empty and has been since before the system started, and for a day
// at least. A note is empty only between its making and its writing, and a run killed there
// leaves it so; no run of this system can be under way since before it started, and the day
// covers a clock that is not this system's (a cache on a file server, shared with others).
bool EmptySinceBeforeStart(FileSystem& system, int notes, const std::string& name) {
    constexpr std::int64_t Day = 24 * 60 * 60;
    FileStatus status;
    if (system.StatusAt(notes, name, status) != 0 || !status.IsRegular() || status.size != 0 ||
        status.owner != geteuid() || system.Now().seconds - status.modified.seconds < Day)
        return false;
    const std::optional<std::int64_t> start = SystemStart(system);
    return start && status.modified.seconds < *start;
}

// The notes' part of the search: a note of this file whose copy differs from it is reported; one
// whose copy holds just the file's bytes is of a save that is over, and is removed with the
// copy. A note of any file whose copy is gone (put in place and removed, or removed by the user
// to keep the file) is of nothing any more, and is removed, as is one that a run killed before
// writing it left empty, once no run under way can have made it; the directory goes with the
// last.
void CheckNotes(const HeldFile& file, const std::string& recoveryPath, bool clearIdentical) {
    FileSystem& system = file.System();
    // The user has a directory of notes. Removed with its last note meanwhile, it holds none; but
    // notes that cannot be read, or that others may have written, may hide this file's, and
    // passing them over could report completion over a mixed picture.
    const auto gone = [] { return errno == ENOENT; };
    Descriptor recovery(
        system, system.OpenAt(AT_FDCWD, recoveryPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
    if (!recovery && gone())
        return;
    Descriptor notes(system, recovery ? system.OpenAt(recovery.Get(), NotesDirectory,
                                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0)
                                      : -1);
    if (recovery && !notes && gone())
        return;
    FileStatus notesStatus;
    std::vector<std::string> names;
    if (!notes || system.Status(notes.Get(), notesStatus) != 0 || notesStatus.owner != geteuid() ||
        (notesStatus.mode & 022) != 0 || system.ListDirectory(notes.Get(), names) != 0)
        throw EReadError();
    std::optional<Whereabouts> here;
    bool removed = false;
    for (const std::string& name : names) {
        const std::string text = ReadNote(system, notes.Get(), name);
        const std::optional<Note> note = Decode(text);
        if (!note) {
            if (clearIdentical && text.empty() && EmptySinceBeforeStart(system, notes.Get(), name))
                removed = system.Remove(notes.Get(), name) == 0 || removed;
            continue;
        }
        if (!here)
            here = Locate(file);
        const bool matches = Matches(*note, *here);
        const std::string copyPath = matches ? CopyNow(*note, *here) : note->copy;
        const auto [copyDirectory, copyName] = SplitLast(copyPath);
        Descriptor directory(system, system.OpenDirectory(copyDirectory));
        // A copy beside its file is looked for on that file's file system: a disk taken out
        // leaves its mount point, empty, where the copy was, and the copy is not gone for that.
        const auto onTheFilesSystem = [&] {
            FileStatus status;
            std::string volume;
            if (note->copyWithin.empty())
                return true;
            if (system.Status(directory.Get(), status) != 0)
                return false;
            return status.device == note->file.device ||
                   (matches && status.device == here->device) ||
                   (!note->file.volume.empty() &&
                    system.VolumeIdentity(directory.Get(), volume) == 0 &&
                    volume == note->file.volume);
        };
        FileStatus copyStatus;
        const std::string& copyEntry = copyName; // clang 14 lets no lambda take a binding
        const auto copyMissing = [&] {
            return directory && system.StatusAt(directory.Get(), copyEntry, copyStatus) != 0 &&
                   errno == ENOENT && onTheFilesSystem();
        };
        bool copyGone = copyMissing();
        // A save under way holds its note locked while it lives; a run that only looks takes a
        // share of the lock, so that another run looking at the same moment is no save to it.
        Descriptor noteHeld;
        const auto heldByASave = [&] {
            noteHeld = Descriptor(
                system, system.OpenAt(notes.Get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
            return !noteHeld || (system.ShareLock(noteHeld.Get()) != 0 && errno == EWOULDBLOCK);
        };
        // A copy without a name may be the copy of a save under way, about to be named. Once that
        // save is gone, its copy is looked for again, as it may have been named meanwhile.
        if (copyGone && clearIdentical) {
            if (heldByASave())
                continue;
            copyGone = copyMissing();
        }
        if (!matches && !copyGone)
            continue;
        // A copy that cannot be looked at may still be the only whole version.
        if (!directory)
            throw ERecoveryCopy(file.FileName(), copyPath);
        const bool copyLeft =
            !copyGone && LeftBehind(system, directory.Get(), copyName, file.Status().owner);
        if (copyLeft) {
            Descriptor copy(system, system.OpenAt(directory.Get(), copyName,
                                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
            if (!copy || !SameBytes(file, copy.Get())) {
                if (copy && heldByASave())
                    throw EFileChanged(file.FileName());
                throw ERecoveryCopy(file.FileName(), copyPath);
            }
        }
        if (!clearIdentical)
            continue;
        // The copy of a save under way that has written the file, and not yet flushed it, holds
        // just the file's bytes too, and is the whole version until that flush is over.
        if (copyLeft && !noteHeld && heldByASave())
            continue;
        if (copyLeft && system.Remove(directory.Get(), copyName) != 0 && errno != ENOENT)
            throw ERecoveryCopy(file.FileName(), copyPath);
        removed = system.Remove(notes.Get(), name) == 0 || removed;
    }
    if (removed)
        system.RemoveEmptyDirectory(recovery.Get(), NotesDirectory);
}

// Whether a save of this file is under way in some run of the user's: such a save holds its note
// locked while it lives. Notes that cannot be looked through may hide one: `inDoubt` is the
// answer then.
bool SaveUnderWay(const HeldFile& file, const std::string& recoveryPath, bool inDoubt) {
    FileSystem& system = file.System();
    Descriptor notes(system, system.OpenAt(AT_FDCWD, Join(recoveryPath, NotesDirectory),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
    std::vector<std::string> names;
    if (!notes || system.ListDirectory(notes.Get(), names) != 0)
        return !notes && errno != ENOENT && inDoubt;
    std::optional<Whereabouts> here;
    for (const std::string& name : names) {
        const std::optional<Note> note = Decode(ReadNote(system, notes.Get(), name));
        if (!note)
            continue;
        if (!here)
            here = Locate(file);
        if (!Matches(*note, *here))
            continue;
        Descriptor held(system,
                        system.OpenAt(notes.Get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
        if (held && system.ShareLock(held.Get()) != 0 && errno == EWOULDBLOCK)
            return true;
    }
    return false;
}

} // namespace

std::string RecoveryDirectoryPath() {
    const std::string home = CacheHome();
    return home.empty() ? home : Join(home, "kestrane/recovery");
}

Descriptor OpenRecoveryDirectory(FileSystem& system) {
    const std::string home = CacheHome();
    if (home.empty())
        return {};
    Descriptor directory(system, system.OpenDirectory(home));
    // Another save may make it at the same moment (the workers of a batch): then it is there.
    if (!directory && errno == ENOENT &&
        (system.MakeDirectory(AT_FDCWD, home, 0700) == 0 || errno == EEXIST))
        directory = Descriptor(system, system.OpenDirectory(home));
    // Whoever owns the cache, or may write it where it is not sticky as /tmp is, could trade the
    // program's directory in it for one of their own; so could whoever may write that directory
    // the recovery directory in it, and the notes with it.
    FileStatus status;
    if (!directory || system.Status(directory.Get(), status) != 0 ||
        (status.owner != geteuid() && status.owner != 0) ||
        ((status.mode & 022) != 0 && (status.mode & S_ISVTX) == 0))
        return {};
    // Both of those must be the user's alone.
    for (const char* part : {"kestrane", "recovery"}) {
        if (!directory)
            return {};
        system.MakeDirectory(directory.Get(), part, 0700);
        directory = OpenOwnDirectory(system, directory.Get(), part);
    }
    return directory;
}

std::string CacheCopyName(const FileStatus& file) {
    return Hex16(file.device) + "-" + Hex16(file.inode);
}

std::string CachePendingName(const FileStatus& file) {
    return CacheCopyName(file) + ".new";
}

bool LeftBehind(FileSystem& system, int directory, const std::string& name, std::uint32_t owner) {
    FileStatus found;
    return system.StatusAt(directory, name, found) == 0 && found.IsRegular() &&
           (found.owner == geteuid() || found.owner == owner);
}

InPlaceNote::InPlaceNote(const HeldFile& file, std::int64_t newSize, const std::string& copyPath,
                         bool copyBeside)
    : system_(file.System()), recovery_(OpenRecoveryDirectory(system_)), copyPath_(copyPath) {
    if (!recovery_) {
        // Without a cache of their own (no home, or one out of reach) only the name given leads
        // to the copy, as the user was told. A cache that is there but could hold no note that is
        // the user's alone would pass the copy over from the file's other names without a word.
        const std::string home = CacheHome();
        FileStatus status;
        if (!home.empty() && system_.StatusAt(AT_FDCWD, home, status) == 0)
            throw EWriteError();
        return;
    }
    Note note;
    note.file = Locate(file);
    note.newSize = newSize;
    note.copy = copyPath;
    if (copyBeside)
        note.copyWithin = Join(SplitLast(note.file.within).first, SplitLast(copyPath).second);
    const std::string text = Encode(note);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const auto writtenWhole = [&](int fd) {
        return WriteFully(system_, fd, bytes, 0) && system_.Flush(fd) == 0;
    };
    // Written whole before it has a name, where the system makes unnamed files: a run killed on
    // the way leaves no empty note, which no later run could tell from one about to be written.
    Descriptor unnamed;
    if (system_.Can().unnamedFiles) {
        unnamed = Descriptor(system_, system_.CreateUnnamed(recovery_.Get(), 0600));
        if (unnamed && !writtenWhole(unnamed.Get()))
            throw EWriteError();
        // Locked before it has a name; a system that locks no file leaves it unlocked.
        if (unnamed)
            system_.Lock(unnamed.Get(), /*wait=*/false);
    }
    // Another save that removes the last note meanwhile removes the directory with it.
    Descriptor written;
    bool named = false;
    for (int attempt = 0; attempt < 100 && !named; ++attempt) {
        system_.MakeDirectory(recovery_.Get(), NotesDirectory, 0700);
        directory_ = OpenOwnDirectory(system_, recovery_.Get(), NotesDirectory);
        if (!directory_)
            continue;
        name_ = Hex16(RandomKey());
        if (unnamed) {
            named = system_.Link(unnamed.Get(), directory_.Get(), name_) == 0;
            // A system that links no unnamed file after all: the note is made under its name.
            if (!named && SystemCannot(errno))
                unnamed.Close();
            else if (!named && errno != EEXIST && errno != ENOENT)
                break;
            continue;
        }
        written =
            Descriptor(system_, system_.OpenAt(directory_.Get(), name_,
                                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
        named = static_cast<bool>(written);
        if (!written && errno != EEXIST && errno != ENOENT)
            break;
        // Empty until written, and no run removes a note that is not old on that account alone.
        if (written)
            system_.Lock(written.Get(), /*wait=*/false);
    }
    if (!named) {
        name_.clear();
        throw EWriteError();
    }
    // Once flushed, a failure to close loses nothing.
    if (written && !writtenWhole(written.Get())) {
        Remove();
        throw EWriteError();
    }
    held_ = unnamed ? std::move(unnamed) : std::move(written);
}

void InPlaceNote::FlushName() {
    // A directory that cannot be flushed by itself is flushed with its whole file system.
    if (!directory_ || system_.Flush(directory_.Get()) == 0 ||
        ((errno == EBADF || errno == EINVAL) && system_.FlushFileSystem(directory_.Get()) == 0))
        return;
    Remove();
    throw EWriteError();
}

InPlaceNote::~InPlaceNote() {
    if (!keep_)
        Remove();
}

bool InPlaceNote::Present() const {
    FileStatus status;
    return !directory_ || name_.empty() || system_.StatusAt(directory_.Get(), name_, status) == 0;
}

void InPlaceNote::Remove() {
    if (!directory_ || name_.empty())
        return;
    system_.Remove(directory_.Get(), name_);
    name_.clear();
    held_.Close();
    // Gone with the last note, so that a run that finds no directory looks no further. One that
    // still holds notes of other saves stays.
    system_.RemoveEmptyDirectory(recovery_.Get(), NotesDirectory);
}

void NamesAhead::LookUp(const std::string& fileName) {
    const std::size_t slash = fileName.rfind('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : fileName.substr(0, slash);
    const std::string name = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    if (name.empty())
        return;
    if (!directory_ || directory != directoryPath_) {
        directory_ = Descriptor(system_, system_.OpenDirectory(directory));
        directoryPath_ = directory;
        kept_ = directory_ && system_.KeepsMissingNames(directory_.Get());
    }
    FileStatus status;
    if (!kept_ || system_.StatusAt(directory_.Get(), name, status) != 0 || !status.IsRegular())
        return;
    system_.StatusAt(directory_.Get(), RecoveryNameFor(status.inode), status);
    system_.StatusAt(directory_.Get(), PendingNameFor(name), status);
}

void ClearPendingName(const HeldFile& file) {
    const Place& place = file.Where();
    const std::string pending = PendingNameFor(place.name);
    if (LeftBehind(file.System(), place.directory.Get(), pending, file.Status().owner))
        file.System().Remove(place.directory.Get(), pending);
}

namespace {

// Whether the file `name` in `directory` holds just what `file` holds.
bool SameBytesAt(const HeldFile& file, int directory, const std::string& name) {
    FileSystem& system = file.System();
    Descriptor copy(system, system.OpenAt(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
    return copy && SameBytes(file, copy.Get());
}

} // namespace

void CheckForRecoveryCopy(const HeldFile& file, bool clearIdentical) {
    FileSystem& system = file.System();
    const FileStatus& status = file.Status();
    // Only a file that this user or the picture's owner made is taken for one. A copy that holds
    // just what the picture holds is of a save that was done, and only not cleared away.
    const auto ours = [&](int directory, const std::string& name) {
        return LeftBehind(system, directory, name, status.owner);
    };
    const std::string cache = RecoveryDirectoryPath();
    const auto check = [&](int directory, const std::string& name, const auto& path) {
        if (!ours(directory, name))
            return;
        // A copy that differs is that of a save under way until it has made the file the same, and
        // holds the whole version until that save has flushed the file.
        const bool same = SameBytesAt(file, directory, name);
        // A save that ended meanwhile removed its copy before its note.
        FileStatus copy;
        if (!same && ((!cache.empty() && SaveUnderWay(file, cache, /*inDoubt=*/false)) ||
                      (system.StatusAt(directory, name, copy) != 0 && errno == ENOENT)))
            throw EFileChanged(file.FileName());
        if (!same)
            throw ERecoveryCopy(file.FileName(), path());
        if (!clearIdentical || (!cache.empty() && SaveUnderWay(file, cache, /*inDoubt=*/true)))
            return;
        // Gone meanwhile, it was removed by the save that made it.
        if (system.Remove(directory, name) != 0 && errno != ENOENT)
            throw ERecoveryCopy(file.FileName(), path());
    };
    const Place& place = file.Where();
    const std::string beside = RecoveryNameFor(status.inode);
    check(place.directory.Get(), beside,
          [&] { return ShownPath(system, place.directoryPath, beside); });
    // Most users never have one there, and one look at the directory costs less than two for
    // the names in it.
    FileStatus cacheStatus;
    if (cache.empty() || system.StatusAt(AT_FDCWD, cache, cacheStatus) != 0)
        return;
    // A pending new version was never the only copy of anything.
    if (const std::string pending = Join(cache, CachePendingName(status)); ours(AT_FDCWD, pending))
        system.Remove(AT_FDCWD, pending);
    const std::string inCache = Join(cache, CacheCopyName(status));
    check(AT_FDCWD, inCache, [&] { return inCache; });
    // Only a user who ever wrote a file in place has notes.
    const std::string notes = Join(cache, NotesDirectory);
    FileStatus notesStatus;
    if (system.StatusAt(AT_FDCWD, notes, notesStatus) == 0 && notesStatus.IsDirectory() &&
        notesStatus.owner == geteuid())
        CheckNotes(file, cache, clearIdentical);
}

#endif

} // namespace kestrane::platform
