// SPDX-License-Identifier: Apache-2.0
// The file that STACKALIGN_REPORT names, relative to the directory the run starts in: checked
// before anything is read, its directory held open through the run, and written at the end
// into a fresh file beside it that is renamed into place, so that the name never shows a
// partial report and no link placed there is written through. A FIFO or a character device
// (a terminal, /dev/null, a pipe of process substitution), or a link to one, is opened at the
// start and written straight into instead: renaming over it would put a file in its place.
#pragma once

#include <string>

namespace stackalign {

constexpr const char* kReportVariable = "STACKALIGN_REPORT";

class ReportFile {
public:
    ReportFile() = default;
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // Takes path (relative to the current directory, or absolute) as the report's place.
    // Returns the usage error when it does not name a file, when its directory cannot be
    // opened or written to, when the report could not be put in place there (a file of another
    // user in a sticky directory), or when it names a directory, a block device or a socket, or
    // a FIFO without a reader; an empty string otherwise.
    std::string open(const std::string& path);
    bool isOpen() const { return directory_ >= 0; }

    // Whether putting the report in place would replace name in directory (a descriptor), or
    // the file that path (relative to the current directory) leads to.
    bool replaces(int directory, const std::string& name) const;
    bool replacesFileOf(const std::string& path) const;
    const std::string& path() const { return path_; }

    // Writes text as the report; empty on success, otherwise the error message.
    std::string write(const std::string& text) const;

private:
    int directory_ = -1;  // the report's directory, opened as a path only
    int stream_ = -1;     // a FIFO or a device written straight into, or -1
    std::string name_;    // the report's name in it
    std::string path_;    // as the user gave it, for messages
};

}  // namespace stackalign
