#pragma once

#include <regex>
#include <string>

namespace kestrane::testing {

// What a run of the command printed on standard error, without the summary line that ends a
// batch of more than one file ("3 files: 2 optimized, ..., in 0.01 s").
inline std::string WithoutSummary(const std::string& err) {
    static const std::regex summary("(^|\n)[0-9]+ files: [^\n]*, in [0-9.]+ s\n$");
    return std::regex_replace(err, summary, "$1");
}

} // namespace kestrane::testing
