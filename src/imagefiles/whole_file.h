// SPDX-License-Identifier: Apache-2.0
// A file that the user names, relative to the directory the run starts in, written whole: checked
// before anything is read, its directory held open through the run, and written at the end into
// a fresh file beside it that is renamed into place, so that the name never shows a partial file
// and no link placed there is written through. A FIFO or a character device (a terminal,
// /dev/null, a pipe of process substitution), or a link to one, is opened at the start and
// written straight into instead: renaming over it would put a file in its place.
#pragma once

#include <string>
#include <utility>

namespace stackalign {

// Whether path ends in a file's name (not in "/", "." or "..").
bool namesAFile(const std::string& path);

class WholeFile {
public:
    // temporaryPrefix: how the fresh files beside it begin (followed by random letters).
    explicit WholeFile(std::string temporaryPrefix) : temporaryPrefix_(std::move(temporaryPrefix)) {}
    ~WholeFile();
    WholeFile(const WholeFile&) = delete;
    WholeFile& operator=(const WholeFile&) = delete;

    // Takes path (relative to the current directory, or absolute; one that namesAFile) as the
    // file's place. Returns the reason when its directory cannot be opened or written to, when
    // the file could not be put in place there (a file of another user in a sticky directory),
    // or when it names a directory, a block device or a socket, or a FIFO without a reader; an
    // empty string otherwise.
    std::string open(const std::string& path);
    bool isOpen() const { return directory_ >= 0; }

    // Whether putting the file in place would replace name in directory (a descriptor), or
    // the file that path (relative to the current directory) leads to.
    bool replaces(int directory, const std::string& name) const;
    bool replacesFileOf(const std::string& path) const;

    // Writes text as the file; empty on success, otherwise the system's reason.
    std::string write(const std::string& text) const;

private:
    int directory_ = -1;  // the file's directory, opened as a path only
    int stream_ = -1;     // a FIFO or a device written straight into, or -1
    std::string name_;    // the file's name in it
    std::string temporaryPrefix_;
};

}  // namespace stackalign
