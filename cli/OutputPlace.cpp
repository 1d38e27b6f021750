#include "cli/OutputPlace.h"

#include "cli/NameQuoting.h"
#include "cli/PathText.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <system_error>

namespace kestrane::cli {

namespace {

namespace fs = std::filesystem;

// "art/" names what "art" names.
fs::path WithoutTrailingSeparator(fs::path path) {
    while (path.has_relative_path() && path.filename().empty())
        path = path.parent_path();
    return path;
}

// The part of `file` that names its result under the directory, or empty.
fs::path PlacedPart(const fs::path& file) {
    std::error_code error;
    const fs::path current = fs::current_path(error);
    const fs::path written = file.lexically_normal();
    if (!error) {
        const fs::path fromHere = (written.is_absolute() ? written : current / written)
                                      .lexically_normal()
                                      .lexically_relative(current);
        if (!fromHere.empty() && *fromHere.begin() != ".." && fromHere != ".")
            return WithoutTrailingSeparator(fromHere);
    }
    fs::path placed;
    bool leading = true;
    for (const fs::path& part : written.relative_path()) {
        if (leading && (part == ".." || part == "."))
            continue;
        leading = false;
        placed /= part;
    }
    return WithoutTrailingSeparator(placed);
}

// "'name'", or the name quoted as a file name is where it holds control characters.
std::string Shown(const std::string& name) {
    const std::string quoted = QuoteName(name);
    return quoted == name ? "'" + name + "'" : quoted;
}

bool IsDirectory(const std::string& name) {
    std::error_code error;
    return fs::is_directory(PathOf(name), error);
}

// Asked without the last separators: the Windows runtime's comparison takes "art\" (as the
// console completes a folder) for another file than "art".
bool SameFile(const std::string& one, const std::string& other) {
    std::error_code error;
    return fs::equivalent(WithoutTrailingSeparator(PathOf(one)),
                          WithoutTrailingSeparator(PathOf(other)), error);
}

// One file or directory of the command line, as --dir places its results.
struct Input {
    const std::string* name;
    fs::path written; // folded, for telling one file from another
    fs::path placed;
    bool directory;
    bool walked; // a directory that -r walks
};

// A result that exists already and is another input under another name (a hard link of it, a
// link to it): its save would write one picture into the other's file while that is worked on.
// Told by the files themselves, and only looked for where a result exists, as on a run again.
std::optional<std::string> ResultIsAnotherInput(const std::string& directory,
                                                const fs::path& folder,
                                                const std::vector<Input>& inputs) {
    using Key = std::pair<std::uint64_t, std::uint64_t>;
    platform::FileSystem system;
    const auto identity = [&](const fs::path& path) -> std::optional<Key> {
        platform::FileStatus status;
        if (system.StatusOfPath(TextOf(path), status) != 0)
            return std::nullopt;
        return Key{status.device, status.inode};
    };
    std::vector<std::pair<const Input*, Key>> existing;
    for (const Input& input : inputs) {
        if (input.walked || input.directory || input.placed.empty())
            continue;
        const fs::path result = (folder / input.placed).lexically_normal();
        if (result == input.written)
            continue;
        if (const std::optional<Key> file = identity(result))
            existing.emplace_back(&input, *file);
    }
    if (existing.empty())
        return std::nullopt;
    std::map<Key, const Input*> byFile;
    for (const Input& input : inputs)
        if (!input.directory)
            if (const std::optional<Key> file = identity(input.written))
                byFile.emplace(*file, &input);
    for (const auto& [input, file] : existing) {
        const auto other = byFile.find(file);
        // Its own file: its own save, as without --dir.
        if (other == byFile.end() || identity(input->written) == file)
            continue;
        return "--dir: the result of " + Shown(*input->name) + " would be written to " +
               Shown(TextOf(PathOf(directory) / input->placed)) + ", which is " +
               Shown(*other->second->name) + ", an input";
    }
    return std::nullopt;
}

} // namespace

std::string MirroredPath(const std::string& directory, const std::string& file) {
    const fs::path placed = PlacedPart(PathOf(file));
    return placed.empty() ? std::string() : TextOf(PathOf(directory) / placed);
}

std::optional<std::string> OutputConflict(const std::string& directory,
                                          const std::vector<std::string>& files, bool recursive) {
    std::vector<Input> inputs;
    inputs.reserve(files.size());
    for (const std::string& file : files) {
        const fs::path placed = PlacedPart(PathOf(file));
        // A directory walked may put its files in the directory itself ("-r --dir out .").
        const bool isDirectory = IsDirectory(file);
        const bool walked = recursive && isDirectory;
        if (walked && SameFile(file, directory))
            return "--dir: " + Shown(file) + " is " + Shown(directory) +
                   ", the directory the results go to, which is never walked";
        if (placed.empty() && !walked)
            return "--dir: " + Shown(file) + " leaves no name for its result under " +
                   Shown(directory);
        inputs.push_back({&file,
                          WithoutTrailingSeparator(fs::absolute(PathOf(file)).lexically_normal()),
                          placed, isDirectory, walked});
    }
    const auto meet = [&](const Input& one, const Input& other, const fs::path& place) {
        return "--dir: " + Shown(*one.name) + " and " + Shown(*other.name) +
               " would both be written to " + Shown(TextOf(PathOf(directory) / place));
    };
    // Where each input's results go, and the directories walked: two inputs meet when their
    // places are one, or one's lies under a directory walked, unless they are one file.
    std::map<fs::path, const Input*> byPlace;
    std::map<fs::path, const Input*> walkedByPlace;
    for (const Input& input : inputs) {
        const auto [at, added] = byPlace.emplace(input.placed, &input);
        if (!added && at->second->written != input.written)
            return meet(*at->second, input, input.placed);
        if (input.walked)
            walkedByPlace.emplace(input.placed, &input);
    }
    // A file's result where another input's result needs a directory.
    for (const Input& input : inputs) {
        for (fs::path above = input.placed.parent_path(); !above.empty();
             above = above.parent_path()) {
            if (const auto file = byPlace.find(above);
                file != byPlace.end() && !file->second->directory)
                return "--dir: " + Shown(*file->second->name) + " would be written to " +
                       Shown(TextOf(PathOf(directory) / above)) + ", which " + Shown(*input.name) +
                       " needs as a directory";
        }
    }
    // A result where another input lies: a file given, or anything inside a directory walked
    // that lies inside the directory (one that holds it is walked round it).
    const fs::path folder =
        WithoutTrailingSeparator(fs::absolute(PathOf(directory)).lexically_normal());
    std::map<fs::path, const Input*> byName;
    for (const Input& input : inputs)
        byName.emplace(input.written, &input);
    const auto inside = [](const fs::path& path, const fs::path& above) {
        const fs::path rest = path.lexically_relative(above);
        return !rest.empty() && rest != "." && *rest.begin() != "..";
    };
    std::vector<const Input*> walkedInside;
    for (const Input& input : inputs)
        if (input.walked && inside(input.written, folder))
            walkedInside.push_back(&input);
    for (const Input& input : inputs) {
        if (input.walked) {
            // Its results go under this place, where no other input may lie. The inputs under a
            // place follow it in the map.
            const fs::path results = (folder / input.placed).lexically_normal();
            if (results == input.written)
                continue;
            for (auto other = byName.lower_bound(results);
                 other != byName.end() &&
                 (other->first == results || inside(other->first, results));
                 ++other)
                if (other->second != &input)
                    return "--dir: the results of " + Shown(*input.name) +
                           " would be written under " +
                           Shown(input.placed.empty() ? directory
                                                      : TextOf(PathOf(directory) / input.placed)) +
                           ", where " + Shown(*other->second->name) + " lies, which is an input";
            continue;
        }
        if (input.placed.empty())
            continue;
        const fs::path result = (folder / input.placed).lexically_normal();
        // Its own place: saved in place, as without --dir.
        if (result == input.written)
            continue;
        if (const auto other = byName.find(result);
            other != byName.end() && !other->second->directory)
            return "--dir: the result of " + Shown(*input.name) + " would be written over " +
                   Shown(*other->second->name) + ", which is an input";
        for (const Input* walked : walkedInside)
            if (inside(result, walked->written))
                return "--dir: the result of " + Shown(*input.name) + " would be written to " +
                       Shown(TextOf(PathOf(directory) / input.placed)) + ", inside " +
                       Shown(*walked->name) + ", which is walked as an input";
    }
    if (std::optional<std::string> conflict = ResultIsAnotherInput(directory, folder, inputs))
        return conflict;
    if (walkedByPlace.empty())
        return std::nullopt;
    for (const Input& input : inputs) {
        fs::path rest;
        for (fs::path above = input.placed;;) {
            if (const auto walked = walkedByPlace.find(above);
                walked != walkedByPlace.end() && walked->second != &input) {
                const fs::path same =
                    rest.empty() ? walked->second->written : (walked->second->written / rest);
                if (same != input.written)
                    return meet(*walked->second, input, input.placed);
            }
            if (above.empty())
                break;
            rest = rest.empty() ? above.filename() : above.filename() / rest;
            above = above.parent_path();
        }
    }
    return std::nullopt;
}

bool WalkMayMeetItself(const std::vector<std::string>& files, bool recursive) {
    std::error_code error;
    const fs::path current = fs::current_path(error);
    if (!recursive || error)
        return false;
    return std::any_of(files.begin(), files.end(), [&](const std::string& file) {
        if (!IsDirectory(file))
            return false;
        const fs::path walked = fs::absolute(PathOf(file)).lexically_normal();
        const fs::path fromThere = current.lexically_relative(walked);
        return !fromThere.empty() && fromThere != "." && *fromThere.begin() != "..";
    });
}

std::optional<std::string> ResultPlaces::Take(const std::string& place, const std::string& file) {
    std::string folded =
        TextOf(WithoutTrailingSeparator(fs::absolute(PathOf(file)).lexically_normal()));
    const auto [at, added] = taken_.try_emplace(place, Input{file, folded});
    if (added || at->second.folded == folded)
        return std::nullopt;
    return at->second.name;
}

MadeDirectories::~MadeDirectories() {
    std::sort(made_.begin(), made_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& directory : made_) {
        std::error_code ignored;
        if (fs::is_empty(PathOf(directory), ignored))
            fs::remove(PathOf(directory), ignored);
    }
}

std::string MadeDirectories::Make(const std::string& directory) {
    if (directory.empty())
        return {};
    const std::lock_guard held(lock_);
    // Each level that is missing, outermost first, so that each is known as made by the batch.
    std::vector<fs::path> missing;
    std::error_code error;
    for (fs::path at = PathOf(directory); !at.empty() && !fs::exists(at, error);
         at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path())
            break;
    }
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
        // At any length of path, which the library's own call does not reach on Windows.
        std::error_code why;
        if (!MakeDirectory(TextOf(*level), &why)) {
            if (why && why != std::errc::file_exists)
                return why.message() + ", making the directory " + QuoteName(TextOf(*level));
            return {};
        }
        made_.push_back(TextOf(*level));
    }
    return {};
}

} // namespace kestrane::cli
