// SPDX-License-Identifier: Apache-2.0
// The run's private directory for outputs being written: made in the output directory (the
// current one unless the run names another) on first use,
// under an unpredictable name, created exclusively and open to its owner alone, and held open:
// every file in it is made, written and renamed through that descriptor, so that someone who
// renames entries of the image directory can neither plant a file or link where an output is
// written nor put another directory or a link in its place. It is emptied and removed when
// writing ends, or when the run is interrupted.
#pragma once

#include <string>

namespace stackalign {

// The directory the outputs go into, as a descriptor that the caller holds open while it is in
// use; AT_FDCWD (the default) for the current directory. Set before the private directory is made.
void setOutputDirectory(int directory);
int outputDirectory();

// The descriptor of the directory, made on first use; -1, with the reason in error, when it
// cannot be made or what was made is no longer the directory this run created.
int scratchDirectory(std::string& error);

// Empties the directory, removes its name when the name is still this directory's, and lets a
// later run make a new one. Safe from any thread; files that writers add meanwhile are removed
// too.
void removeScratchDirectory();

// As removeScratchDirectory, but for good, and keeping the descriptor open for writers that
// may still hold it until the process ends: no directory is made again in this process.
void closeScratchDirectoryForExit();

}  // namespace stackalign
