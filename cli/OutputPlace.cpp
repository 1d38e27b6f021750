#include "cli/OutputPlace.h"

#include "cli/NameQuoting.h"
#include "cli/PathText.h"

#include <algorithm>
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
    inputs.reserve(files.size());
    for (const std::string& file : files) {
        const fs::path placed = PlacedPart(PathOf(file));
        // A directory walked may put its files in the directory itself ("-r --dir out .").
        const bool walked = recursive && IsDirectory(file);
        if (placed.empty() && !walked)
            return "--dir: " + Shown(file) + " leaves no name for its result under " +
                   Shown(directory);
        inputs.push_back({&file,
                          WithoutTrailingSeparator(fs::absolute(PathOf(file)).lexically_normal()),
                          placed, walked});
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
        // At any length of path, which the library's own call does not reach on Windows.
        if (!MakeDirectory(TextOf(*level)))
            return;
        made_.push_back(TextOf(*level));
    }
}

} // namespace kestrane::cli
