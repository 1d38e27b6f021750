#pragma once

#include <cctype>
#include <string>

namespace kestrane::testing {

// What a run of the command printed on standard error, without the summary line that ends a
// batch of more than one file ("3 files: 2 optimized, ..., in 0.01 s").
inline std::string WithoutSummary(const std::string& err) {
    if (err.empty() || err.back() != '\n')
        return err;
    const std::size_t start = err.find_last_of('\n', err.size() - 2) + 1; // npos + 1 is 0
    const std::string line = err.substr(start, err.size() - 1 - start);
    std::size_t digits = 0;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits])))
        ++digits;
    const bool summary = digits > 0 && line.compare(digits, 8, " files: ") == 0 &&
                         line.find(", in ") != std::string::npos && line.ends_with(" s");
    return summary ? err.substr(0, start) : err;
}

} // namespace kestrane::testing
