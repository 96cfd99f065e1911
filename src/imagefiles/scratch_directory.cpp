// SPDX-License-Identifier: Apache-2.0
#include "scratch_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

namespace stackalign {

namespace {

constexpr const char* kPrefix = ".stackalign-";  // hidden; six random characters follow
constexpr int kSuffixLength = 6;
constexpr int kMakeAttempts = 100;
constexpr mode_t kOwnerOnly = S_IRWXU;
constexpr mode_t kOthersAccess = S_IRWXG | S_IRWXO;  // none, as it is made
constexpr int kRemovalRounds = 100;  // a writer may add a file while the directory is emptied

struct ScratchState {
    std::mutex mutex;
    std::string name;  // empty while there is none
    int parent = AT_FDCWD;  // the directory the outputs go into
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    bool closed = false;
};

ScratchState& state() {
    static ScratchState scratch;
    return scratch;
}

// True when fd is a directory that this process's user made for itself alone, as mkdtemp
// does: a directory or link put in its place by someone else is not.
bool isOwnPrivateDirectory(int fd, struct stat& info) {
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & kOthersAccess) == 0;
}

// Opens the directory just made, never through a link; -1 when the name no longer leads to it.
int openMadeDirectory(ScratchState& scratch, const std::string& name) {
    const int fd = ::openat(scratch.parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && isOwnPrivateDirectory(fd, info)) {
        scratch.device = info.st_dev;
        scratch.inode = info.st_ino;
        return fd;
    }
    if (fd >= 0) ::close(fd);
    return -1;
}

void removeEntries(int directory) {
    const int fd = ::dup(directory);  // closedir closes the descriptor it was given
    if (fd < 0) return;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ::unlinkat(directory, entry->d_name, 0);
    }
    ::closedir(listing);
}

// The name is removed only while it still leads to this run's directory.
bool removeName(const ScratchState& scratch) {
    struct stat info {};
    if (::fstatat(scratch.parent, scratch.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        info.st_dev != scratch.device || info.st_ino != scratch.inode)
        return true;
    return ::unlinkat(scratch.parent, scratch.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Caller holds the mutex.
void removeLocked(ScratchState& scratch, bool closeDescriptor) {
    if (scratch.fd < 0) return;
    for (int round = 0; round < kRemovalRounds; ++round) {
        removeEntries(scratch.fd);
        if (removeName(scratch)) break;
    }
    if (closeDescriptor) ::close(scratch.fd);
    scratch.fd = -1;
    scratch.name.clear();
}

// Makes a directory of an unpredictable name in parent, for its owner alone, as mkdtemp does;
// returns its name, or an empty string with errno set.
std::string makeUniqueDirectory(int parent) {
    static constexpr char kCharacters[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::random_device device;
    for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
        std::string name = kPrefix;
        for (int i = 0; i < kSuffixLength; ++i) name += kCharacters[device() % (sizeof kCharacters - 1)];
        if (::mkdirat(parent, name.c_str(), kOwnerOnly) == 0) return name;
        if (errno != EEXIST) return {};
    }
    return {};
}

}  // namespace

void setOutputDirectory(int directory) {
    ScratchState& scratch = state();
    std::lock_guard lock(scratch.mutex);
    scratch.parent = directory;
}

int outputDirectory() {
    ScratchState& scratch = state();
    std::lock_guard lock(scratch.mutex);
    return scratch.parent;
}

int scratchDirectory(std::string& error) {
    ScratchState& scratch = state();
    std::lock_guard lock(scratch.mutex);
    if (scratch.closed) {
        error = std::strerror(ECANCELED);
        return -1;
    }
    if (scratch.fd >= 0) return scratch.fd;
    const std::string name = makeUniqueDirectory(scratch.parent);
    if (name.empty()) {
        error = std::strerror(errno);
        return -1;
    }
    scratch.fd = openMadeDirectory(scratch, name);
    if (scratch.fd < 0) {
        error = "the private directory " + name + " was replaced by someone else as it was made";
        return -1;
    }
    scratch.name = name;
    return scratch.fd;
}

void removeScratchDirectory() {
    ScratchState& scratch = state();
    std::lock_guard lock(scratch.mutex);
    removeLocked(scratch, true);
}

void closeScratchDirectoryForExit() {
    ScratchState& scratch = state();
    std::lock_guard lock(scratch.mutex);
    removeLocked(scratch, false);
    scratch.closed = true;
}

}  // namespace stackalign
