#pragma once

#include <string>

namespace kestrane::platform {

// One inotify instance serves every watch of the process: closing an instance makes the system
// wait for its readers to finish (a few milliseconds), which a batch would otherwise pay for each
// file. A watch is a duplicate of the instance's descriptor, so that it is closed like any other,
// and what the instance reports is sorted to the watches by the file it names. Linux only.

// A watch of changes to the bytes, the attributes, or the going of the last name of the file at
// `path` (an open descriptor's name in /proc): its descriptor, or -1 with errno set.
int AddSharedWatch(const std::string& path);
// 1 when the watch `handle` has noted a change, 0 when not; -1 with EBADF when it is no watch.
int SharedWatchNoted(int handle);
// Ends the watch `handle`, if it is one, before its descriptor is closed.
void RemoveSharedWatch(int handle);

} // namespace kestrane::platform
