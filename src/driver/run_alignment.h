// The whole run of the tool: command line, loading, the alignment stages in order, saving.
#pragma once

#include <string>
#include <vector>

namespace stackalign {

// Takes the argument vector, program name first, and returns the exit status.
int runAlignment(const std::vector<std::string>& arguments);

}  // namespace stackalign
