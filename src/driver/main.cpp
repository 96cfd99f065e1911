// SPDX-License-Identifier: Apache-2.0
// Process entry point: hands the argument vector to the run and ends with its status.
#include "run_alignment.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    return stackalign::runAlignment(std::vector<std::string>(argv, argv + argc));
}
