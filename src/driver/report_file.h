// SPDX-License-Identifier: Apache-2.0
// The file that STACKALIGN_REPORT names, relative to the directory the run starts in, put in
// place whole as imagefiles' WholeFile puts a file (whole_file.h); what goes wrong with it is
// worded here for the console.
#pragma once

#include "whole_file.h"

#include <string>

namespace stackalign {

constexpr const char* kReportVariable = "STACKALIGN_REPORT";

class ReportFile {
public:
    // Takes path (relative to the current directory, or absolute) as the report's place.
    // Returns the usage error when it does not name a file or when WholeFile cannot take it;
    // an empty string otherwise.
    std::string open(const std::string& path);
    bool isOpen() const { return file_.isOpen(); }

    // Whether putting the report in place would replace name in directory (a descriptor), or
    // the file that path (relative to the current directory) leads to.
    bool replaces(int directory, const std::string& name) const { return file_.replaces(directory, name); }
    bool replacesFileOf(const std::string& path) const { return file_.replacesFileOf(path); }
    const std::string& path() const { return path_; }

    // Writes text as the report; empty on success, otherwise the error message.
    std::string write(const std::string& text) const;

private:
    WholeFile file_{".stackalign-report-"};
    std::string path_;  // as the user gave it, for messages
};

}  // namespace stackalign
