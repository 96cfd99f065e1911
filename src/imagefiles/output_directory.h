// SPDX-License-Identifier: Apache-2.0
// Where the outputs go: the image directory, or another directory the caller names, held open
// for the run so that every output and the private directory are made in it
// whatever is renamed meanwhile; the check that it can take them, and the outputs of an
// earlier run left in it.
#pragma once

#include <string>
#include <vector>

namespace stackalign {

class OutputDirectory {
public:
    OutputDirectory() = default;
    ~OutputDirectory();  // the outputs go into the current directory again
    OutputDirectory(const OutputDirectory&) = delete;
    OutputDirectory& operator=(const OutputDirectory&) = delete;

    // Opens path (a link to a directory is followed, once) as the directory of the outputs;
    // the reason when it cannot be opened as a directory, otherwise an empty string.
    std::string open(const std::string& path);
};

// Makes and removes the private directory in the output directory; the system's reason when
// it cannot be made, otherwise an empty string.
std::string checkOutputDirectory();

// The file in the output directory that output name k would replace is the same file as
// input k (a name relative to the current directory), for every input k.
std::vector<bool> inputsNamedAsOutputs(const std::vector<std::string>& names);

// The regular files in the output directory named as outputs (makeOutputName of an index) of
// index firstIndex or later, in the order of their indexes.
std::vector<std::string> outputsFromIndex(int firstIndex);

}  // namespace stackalign
