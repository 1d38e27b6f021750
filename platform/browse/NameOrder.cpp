/*
 * Sorts names through a key worked out once for each, its display text folded, and paired with the
 * name; when two keys are equal, the pair's comparison goes on to the name.
 */
#include "platform/browse/NameOrder.h"

#include "platform/browse/CaseFolding.h"
#include "platform/browse/DisplayName.h"

#include <algorithm>
#include <utility>

namespace kestrane::platform::browse {

void SortNames(std::vector<std::string>& names) {
    std::vector<std::pair<std::u32string, std::string>> keyed;
    keyed.reserve(names.size());
    for (std::string& name : names)
        keyed.emplace_back(FoldedName(DisplayName(name)), std::move(name));
    std::sort(keyed.begin(), keyed.end());
    names.clear();
    for (auto& [key, name] : keyed)
        names.push_back(std::move(name));
}

} // namespace kestrane::platform::browse
