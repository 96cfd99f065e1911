// SPDX-License-Identifier: Apache-2.0
#include "report_file.h"

#include "console.h"

namespace stackalign {

namespace {

std::string cannotWrite(const std::string& path, const std::string& reason) {
    return "cannot write the report " + quoted(path) + ": " + reason;
}

}  // namespace

std::string ReportFile::open(const std::string& path) {
    if (!namesAFile(path)) return std::string(kReportVariable) + " must name a file, not " + quoted(path);
    const std::string reason = file_.open(path);
    if (!reason.empty()) return cannotWrite(path, reason);
    // Kept only once file_ has accepted the path, so a refused one never reaches path() or the
    // messages of write().
    path_ = path;
    return {};
}

std::string ReportFile::write(const std::string& text) const {
    const std::string reason = file_.write(text);
    // An empty reason means success and must stay empty: wrapped in cannotWrite, it would read as
    // an error to the caller.
    return reason.empty() ? reason : cannotWrite(path_, reason);
}

}  // namespace stackalign
