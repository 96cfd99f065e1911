// SPDX-License-Identifier: Apache-2.0
#include "scratch_directory.h"

#include "directory_privacy.h"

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
constexpr const char* kFreshFile = "fresh";  // made and removed in the directory just made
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

// What the filesystem shows of a file made in directory for its owner alone; false when none
// can be made there, which a directory this process has just made for itself lets it do.
bool showFreshFile(int directory, struct stat& info) {
    const int fd = ::openat(directory, kFreshFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return false;
    const bool shown = ::fstat(fd, &info) == 0;
    ::close(fd);
    ::unlinkat(directory, kFreshFile, 0);
    return shown;
}

// True when fd is the directory that this process's user made for itself alone, as mkdtemp
// does, as far as the filesystem can tell: a directory or link put in its place by someone else
// is not, nor is a directory of ours open to others where the filesystem keeps modes.
bool isOwnPrivateDirectory(int fd, struct stat& info) {
    if (::fstat(fd, &info) != 0) return false;
    const uid_t user = ::geteuid();
    if (showsAsMadePrivate(info, user)) return true;
    struct stat fresh {};
    return showFreshFile(fd, fresh) && showsAsMadeOnThisFilesystem(info, fresh, user);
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
        // Not left behind: this run made the directory and put nothing in it. What is there
        // instead goes only when it is an empty directory, which whoever put it there could
        // have removed as well.
        ::unlinkat(scratch.parent, name.c_str(), AT_REMOVEDIR);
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
