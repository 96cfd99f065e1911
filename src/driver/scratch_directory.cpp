/*
 * Keeps one directory for the process in a shared state behind a mutex, so that writers and an
 * interrupt can call in from different threads. The first request for a path makes it in the
 * current directory and later ones reuse it. Removal empties it and forgets its name, after which
 * the next request makes another, unless the state was closed.
 */
#include "scratch_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace stackalign {

namespace {

constexpr const char* kPattern = ".stackalign-XXXXXX";  // hidden; mkdtemp fills in the X's
constexpr int kRemovalRounds = 100;  // a writer may add a file while the directory is emptied

struct ScratchState {
    std::mutex mutex;
    std::string directory;  // empty while there is none
    bool closed = false;
};

ScratchState& state() {
    static ScratchState scratch;
    return scratch;
}

void removeEntries(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* listing = ::fdopendir(fd);
    // Once fdopendir succeeds, the listing owns fd and closedir closes it too; after a failure it
    // must be closed here.
    if (!listing) {
        ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ::unlinkat(fd, entry->d_name, 0);
    }
    ::closedir(listing);
}

// Caller holds the mutex.
void removeLocked(ScratchState& scratch) {
    if (scratch.directory.empty()) return;
    for (int round = 0; round < kRemovalRounds; ++round) {
        removeEntries(scratch.directory);
        // rmdir fails while an entry is left, which sends the loop round again for a file added
        // after the listing; ENOENT means the directory is already gone.
        if (::rmdir(scratch.directory.c_str()) == 0 || errno == ENOENT) break;
    }
    scratch.directory.clear();
}

}  // namespace

std::string scratchPathFor(const std::string& name, std::string& error) {
    ScratchState& scratch = state();
    std::lock_guard lock(scratch.mutex);
    if (scratch.closed) {
        error = std::strerror(ECANCELED);
        return {};
    }
    if (scratch.directory.empty()) {
        // mkdtemp overwrites the X's in place, so it needs a writable copy.
        std::string pattern = kPattern;
        if (!::mkdtemp(pattern.data())) {
            error = std::strerror(errno);
            return {};
        }
        scratch.directory = pattern;
    }
    return scratch.directory + "/" + name;
}

void removeScratchDirectory() {
    ScratchState& scratch = state();
    std::lock_guard lock(scratch.mutex);
    removeLocked(scratch);
}

void closeScratchDirectoryForExit() {
    ScratchState& scratch = state();
    std::lock_guard lock(scratch.mutex);
    removeLocked(scratch);
    // Set under the same lock as the removal, so that no waiting writer can make a new directory
    // in between.
    scratch.closed = true;
}

}  // namespace stackalign
