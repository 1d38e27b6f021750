/*
 * Splits a command line in one left-to-right pass: the program's name is skipped first, then each
 * word is built character by character, with runs of backslashes counted before the mark that
 * decides their meaning.
 */
#include "platform/CommandLine.h"

namespace kestrane::platform {

namespace {

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

} // namespace

std::vector<std::u16string> CommandLineWords(std::u16string_view line) {
    std::size_t at = 0;
    for (bool quoted = false; at < line.size() && (quoted || !IsBlank(line[at])); ++at)
        if (line[at] == u'"')
            quoted = !quoted;

    std::vector<std::u16string> words;
    // Outlives the word loop, yet is false at each new word, since a word ends only outside
    // quotation marks or at the line's end.
    bool quoted = false;
    while (true) {
        while (at < line.size() && IsBlank(line[at]))
            ++at;
        if (at == line.size())
            return words;
        // Added before any character is read, so "" yields an empty word.
        std::u16string& word = words.emplace_back();
        while (at < line.size() && (quoted || !IsBlank(line[at]))) {
            if (line[at] != u'\\' && line[at] != u'"') {
                word += line[at++];
                continue;
            }
            std::size_t backslashes = 0;
            while (at < line.size() && line[at] == u'\\') {
                ++backslashes;
                ++at;
            }
            if (at == line.size() || line[at] != u'"') {
                word.append(backslashes, u'\\');
                continue;
            }
            const bool endsWord = at + 1 == line.size() || IsBlank(line[at + 1]);
            // Three backslashes before such a mark give 3 / 2 + 1 = 2.
            if (backslashes % 2 == 1 && endsWord) {
                // A folder's last backslash before the closing mark.
                word.append(backslashes / 2 + 1, u'\\');
                quoted = false;
            } else if (backslashes % 2 == 1) {
                word.append(backslashes / 2, u'\\');
                word += u'"';
            } else if (quoted && at + 1 < line.size() && line[at + 1] == u'"') {
                word.append(backslashes / 2, u'\\');
                word += u'"';
                // Steps over the first mark of the pair, the shared step below over the second;
                // the quoted part stays open, so "a""b" gives a"b.
                ++at;
            } else {
                word.append(backslashes / 2, u'\\');
                quoted = !quoted;
            }
            ++at;
        }
    }
}

} // namespace kestrane::platform
