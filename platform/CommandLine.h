#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrane::platform {

// The words after the program's name in a Windows command line, read as the C runtime reads
// them: words part at spaces and tabs outside quotation marks; a quotation mark begins or ends a
// quoted part, inside which a doubled one stands for itself; backslashes are as they are unless
// a quotation mark follows them, when each two stand for one, and an odd one left over makes the
// mark stand for itself. The program's name ends at the first space or tab outside quotation
// marks and keeps its backslashes.
//
// One exception: a quotation mark after an odd run of backslashes that ends a word (a space, a tab
// or the end of the line comes next) keeps the last backslash and closes the quoted part. That
// is a folder quoted as the console completes it, "C:\My Pictures\", which the usual reading
// turns into C:\My Pictures" and runs into the next word; no file name holds a quotation mark.
std::vector<std::u16string> CommandLineWords(std::u16string_view line);

} // namespace kestrane::platform
