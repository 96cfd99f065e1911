// SPDX-License-Identifier: Apache-2.0
// The command line: fewer than three arguments ask for the version line; otherwise an optional
// "-a" whose next argument's length, minus 2, is how many leading bytes of every image
// argument form the image directory and are cut off to give the image names.
#pragma once

#include <string>
#include <vector>

namespace stackalign {

struct CommandLine {
    enum class Kind { Version, Run, UsageError };
    Kind kind = Kind::Version;
    std::string imageDirectory;           // empty: images are read and written in place
    std::vector<std::string> imageNames;  // image arguments with the cut applied
    std::string error;                    // what is wrong, for a usage error
};

CommandLine parseCommandLine(const std::vector<std::string>& arguments);

}  // namespace stackalign
