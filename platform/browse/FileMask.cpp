/*
 * Chooses the files that a list shows. FileMask splits a mask into patterns and folds their letter
 * case once; Matches folds each name the same way and accepts it when one pattern fits the whole
 * of it. MatchingFiles runs a directory's file names through such a mask and sorts what is left.
 */
#include "platform/browse/FileMask.h"

#include "platform/browse/CaseFolding.h"
#include "platform/browse/DirectoryListing.h"
#include "platform/browse/NameOrder.h"

#include <algorithm>

namespace kestrane::platform::browse {

namespace {

std::string_view Trimmed(std::string_view text) {
    constexpr std::string_view Blanks = " \t";
    const std::size_t first = text.find_first_not_of(Blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(Blanks) - first + 1);
}

// Wildcard matching that goes back only to the last *, so that no name takes longer than the
// product of the two lengths.
bool MatchesPattern(std::u32string_view pattern, std::u32string_view name) {
    // p and n walk the pattern and the name. star is the place of the last * met, and resume the
    // place in the name where the text after that * is being tried.
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = std::u32string_view::npos;
    std::size_t resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == U'*') {
            star = p++;
            resume = n;
        } else if (star != std::u32string_view::npos) {
            // The last * takes one character more and the rest is tried again. With "*.bmp" and
            // "a.b.bmp", resume goes from 0 to 3, where ".bmp" fits to the end.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // The name is used up; what is left of the pattern may only be stars, which match nothing at
    // all.
    while (p < pattern.size() && pattern[p] == U'*')
        ++p;
    return p == pattern.size();
}

} // namespace

FileMask::FileMask(std::string_view mask) {
    while (true) {
        const std::size_t end = std::min(mask.find(';'), mask.size());
        const std::string_view pattern = Trimmed(mask.substr(0, end));
        if (pattern == "*.*")
            patterns_.push_back(U"*");
        else if (!pattern.empty())
            patterns_.push_back(FoldedName(pattern));
        // The end is tested before the cut, as there is no ";" to skip after the last pattern.
        // Empty parts, as in "*.bmp;;", add no pattern.
        if (end == mask.size())
            break;
        mask.remove_prefix(end + 1);
    }
}

bool FileMask::Matches(std::string_view name) const {
    const std::u32string folded = FoldedName(name);
    return std::any_of(patterns_.begin(), patterns_.end(), [&](const std::u32string& pattern) {
        return MatchesPattern(pattern, folded);
    });
}

std::vector<std::string> MatchingFiles(const std::string& directory, std::string_view mask) {
    const FileMask matching(mask);
    std::vector<std::string> names = ReadNames(directory, EntryKind::File);
    std::erase_if(names, [&](const std::string& name) { return !matching.Matches(name); });
    SortNames(names);
    return names;
}

} // namespace kestrane::platform::browse
