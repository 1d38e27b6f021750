#pragma once

#include <cstdint>
#include <string>

namespace kestrane::platform {

// The names a save gives the new version of a file beside it: short and of one length, so that
// they fit beside a name of any length, and made so that a run after an interruption finds them.
//
// A pending one is still being made, or is what the file's name held before the new version took
// it: either way the file is whole, and the next run removes the name. It is made from the file's
// name, which stays across that exchange where the inode does not.
std::string PendingNameFor(const std::string& name);
// For a file that does not exist yet, which no later run looks for.
std::string RandomPendingName();
// A recovery copy is complete and flushed before the file is written in place, which keeps its
// inode (on Windows: its file index): the next run reports it.
std::string RecoveryNameFor(std::uint64_t inode);

// Sixteen hexadecimal digits, with leading zeros.
std::string Hex16(std::uint64_t value);
std::uint64_t RandomKey();

} // namespace kestrane::platform
