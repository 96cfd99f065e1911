// SPDX-License-Identifier: Apache-2.0
// The file that STACKALIGN_REPORT names, relative to the directory the run starts in: checked
// before anything is read, its directory held open through the run, and written at the end
// into a fresh file beside it that is renamed into place, so that the name never shows a
// partial report and no link placed there is written through.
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
    // Returns the usage error when it does not name a file, or when its directory cannot be
    // opened or written to or it names a directory; an empty string otherwise.
    std::string open(const std::string& path);
    bool isOpen() const { return directory_ >= 0; }

    // Writes text as the report; empty on success, otherwise the error message.
    std::string write(const std::string& text) const;

private:
    int directory_ = -1;  // the report's directory, opened as a path only
    std::string name_;    // the report's name in it
    std::string path_;    // as the user gave it, for messages
};

}  // namespace stackalign
