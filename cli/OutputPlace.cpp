#include "cli/OutputPlace.h"

#include "cli/NameQuoting.h"
#include "cli/PathText.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace kestrane::cli {

namespace {

namespace fs = std::filesystem;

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
            return fromHere;
    }
    fs::path placed;
    bool leading = true;
    for (const fs::path& part : written.relative_path()) {
        if (leading && (part == ".." || part == "."))
            continue;
        leading = false;
        placed /= part;
    }
    // A name that ended with a separator leaves an empty last part.
    if (!placed.empty() && placed.filename().empty())
        placed = placed.parent_path();
    return placed;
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

// Whether `inner` lies under `outer` (or is it), and what leads from one to the other.
std::optional<fs::path> Below(const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin(), i = inner.begin();
    for (; o != outer.end(); ++o, ++i)
        if (i == inner.end() || *o != *i)
            return std::nullopt;
    fs::path rest;
    for (; i != inner.end(); ++i)
        rest /= *i;
    return rest;
}

} // namespace

std::string MirroredPath(const std::string& directory, const std::string& file) {
    const fs::path placed = PlacedPart(PathOf(file));
    return placed.empty() ? std::string() : TextOf(PathOf(directory) / placed);
}

std::optional<std::string> OutputConflict(const std::string& directory,
                                          const std::vector<std::string>& files, bool recursive) {
    struct Input {
        const std::string* name;
        fs::path written; // folded, for telling one file from another
        fs::path placed;
        bool walked; // a directory that -r walks
    };
    std::vector<Input> inputs;
    for (const std::string& file : files) {
        const fs::path placed = PlacedPart(PathOf(file));
        // A directory walked may put its files in the directory itself ("-r --dir out .").
        const bool walked = recursive && IsDirectory(file);
        if (placed.empty() && !walked)
            return "--dir: " + Shown(file) + " leaves no name for its result under " +
                   Shown(directory);
        inputs.push_back({&file, fs::absolute(PathOf(file)).lexically_normal(), placed, walked});
    }
    for (const Input& one : inputs) {
        for (const Input& other : inputs) {
            if (&one == &other)
                continue;
            // The results of `other` would go where those of `one` go, from other files.
            std::optional<fs::path> rest;
            if (one.walked)
                rest = Below(one.placed, other.placed);
            else if (one.placed == other.placed)
                rest = fs::path();
            if (!rest)
                continue;
            const fs::path same = rest->empty() ? one.written : one.written / *rest;
            if (same.lexically_normal() == other.written)
                continue;
            return "--dir: " + Shown(*one.name) + " and " + Shown(*other.name) +
                   " would both be written to " +
                   Shown(TextOf(PathOf(directory) /
                                (rest->empty() ? one.placed : one.placed / *rest)));
        }
    }
    return std::nullopt;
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

void MadeDirectories::Make(const std::string& directory) {
    if (directory.empty())
        return;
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
        if (!fs::create_directory(*level, error))
            return;
        made_.push_back(TextOf(*level));
    }
}

} // namespace kestrane::cli
