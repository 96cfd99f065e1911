// The run's private directory for outputs being written: made beside the outputs on first use,
// under an unpredictable name, created exclusively and open to its owner alone, so that no one
// can plant a file or a link where an output is written before it is renamed into place.
// It is emptied and removed when writing ends, or when the run is interrupted.
#pragma once

#include <string>

namespace stackalign {

// Where the output `name` (a name in the current directory) is written before it is renamed
// into place; empty, with the system's reason in error, when the directory cannot be made.
std::string scratchPathFor(const std::string& name, std::string& error);

// Removes the directory with whatever it holds, and lets a later run make a new one. Safe from
// any thread; files that writers add meanwhile are removed too.
void removeScratchDirectory();

// As removeScratchDirectory, but for good: no directory is made again in this process.
void closeScratchDirectoryForExit();

}  // namespace stackalign
