// SPDX-License-Identifier: Apache-2.0
#include "directory_privacy.h"

namespace stackalign {

namespace {

// Judges stat results that the caller has already taken, by file type, owner and permission bits;
// nothing here touches the filesystem itself.
constexpr mode_t kOthersAccess = S_IRWXG | S_IRWXO;

bool closedToOthers(const struct stat& entry) { return (entry.st_mode & kOthersAccess) == 0; }

}  // namespace

bool showsAsMadePrivate(const struct stat& directory, uid_t user) {
    return S_ISDIR(directory.st_mode) && directory.st_uid == user && closedToOthers(directory);
}

bool showsAsMadeOnThisFilesystem(const struct stat& directory, const struct stat& fresh, uid_t user) {
    const bool keepsOwners = fresh.st_uid == user;
    const bool keepsModes = closedToOthers(fresh);
    if (keepsOwners && keepsModes) return false;  // it would show a directory of ours as made
    // The directory must show the fresh file's owner, but its mode counts only if the file kept
    // its own: beside a file shown as 0755, a directory shown as 0755 passes.
    return S_ISDIR(directory.st_mode) && S_ISREG(fresh.st_mode) && directory.st_uid == fresh.st_uid &&
           (!keepsModes || closedToOthers(directory));
}

}  // namespace stackalign
