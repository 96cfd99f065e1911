// SPDX-License-Identifier: Apache-2.0
// Whether a directory the process has just made for itself alone is still that directory when
// it is opened, by what its filesystem shows: the owner and the mode where the filesystem keeps
// them, and otherwise what it shows of a fresh file made in it (memory cards in FAT or exFAT and
// shares that squash owners show every entry with one owner and mode, whatever it was made with).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace stackalign {

// directory is a directory owned by user and closed to everyone else, as it was made.
bool showsAsMadePrivate(const struct stat& directory, uid_t user);

// For a directory that does not show so: fresh is a file just made in it, exclusively, for its
// owner alone. True when the filesystem shows that file otherwise than it was made (another
// owner, or access for others), and the directory as the filesystem shows what user makes there:
// the owner it gave the file where it does not keep owners, closed to others where it keeps modes.
bool showsAsMadeOnThisFilesystem(const struct stat& directory, const struct stat& fresh, uid_t user);

}  // namespace stackalign
