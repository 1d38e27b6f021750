#pragma once

namespace kestrane::cli {

// Ctrl-C, a hang-up of the terminal and a polite kill (SIGINT, SIGHUP, SIGTERM) ask a batch to
// stop instead of ending the program on the spot: no further file is started, the files under way
// are finished and reported, and then the program ends by that same signal, as the shell
// expects. A closed output (a reader such as `head` that has gone) is treated the same way: it
// shows as a failed write rather than ending the program, and the program ends by SIGPIPE once
// the files under way are done. A write past the file size limit fails that one file.
class Interruption {
public:
    static void Install();
    // Safe from any thread.
    static bool Requested();
    // Ends the program by the signal that asked it to stop, if any, or by SIGPIPE when the run
    // failed and an output it wrote to has no reader any more; returns otherwise. A reader that
    // left once it had taken everything cost a run that succeeded nothing.
    static void EndIfRequested(bool runFailed);
};

} // namespace kestrane::cli
