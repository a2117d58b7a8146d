#pragma once

namespace platform {

// Makes the process's standard output (stdio's stdout and std::cout) write whole lines only, each
// write(2) on descriptor 1 as the process was given it, however long the lines: others writing to
// the same file meanwhile then come between lines, never into one. Lines ended together go out in
// one write; a line not yet ended is held until its end comes, flushStandardOutput is called or the
// process exits. Called once, first thing in main, before other threads start.
void writeStandardOutputByLines();

// Writes whatever standard output holds, a line not yet ended too. With `unlessBusy`, only when no
// other thread is writing to standard output at the moment (a stuck thread may be).
void flushStandardOutput(bool unlessBusy = false);

}  // namespace platform
