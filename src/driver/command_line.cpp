// SPDX-License-Identifier: Apache-2.0
#include "command_line.h"

#include "console.h"

#include <algorithm>

namespace stackalign {

namespace {

// The check in parseCommandLine adds 1 because its vector starts with the program name.
constexpr std::size_t kMinimumArguments = 3;  // after the program name
const std::string kDirectoryOption = "-a";
constexpr long kLengthArgumentBias = 2;  // cut length = length of the argument after "-a" - 2

CommandLine usageError(std::string error) {
    CommandLine line;
    line.kind = CommandLine::Kind::UsageError;
    line.error = std::move(error);
    return line;
}

}  // namespace

// Without "-a" the cut stays 0: names are kept whole and the directory is empty.
CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    if (arguments.size() < kMinimumArguments + 1) return {};

    const auto first = arguments.begin() + 1;
    // Starts after the program name; the first match counts, wherever it stands.
    const auto option = std::find(first, arguments.end(), kDirectoryOption);
    std::size_t imageStart = 1;
    long cut = 0;
    if (option != arguments.end()) {
        const std::size_t at = option - arguments.begin();
        // With 5 entries, "-a" may stand at index 2 at the latest, leaving 3 for the length
        // argument and 4 for an image.
        if (at + 2 >= arguments.size())
            return usageError("\"-a\" must be followed by a length argument and at least one image");
        // Converted to signed before subtracting, so a one-character argument gives -1 and is
        // rejected below rather than wrapping around.
        cut = static_cast<long>(arguments[at + 1].size()) - kLengthArgumentBias;
        if (cut < 0)
            return usageError("the argument after \"-a\", " + quoted(arguments[at + 1]) +
                              ", gives a negative cut length");
        imageStart = at + 2;
    }

    CommandLine line;
    line.kind = CommandLine::Kind::Run;
    for (std::size_t i = imageStart; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Keeps substr within range; an argument exactly as long as the cut passes and gives an
        // empty name.
        if (argument.size() < static_cast<std::size_t>(cut))
            return usageError("image argument " + quoted(argument) + " is shorter than the cut length " +
                              std::to_string(cut));
        line.imageNames.push_back(argument.substr(cut));
    }
    // Only the first image supplies the directory; the prefixes of the others are dropped
    // uncompared. With a cut of 3, "in/a.tif" gives "in/" and "a.tif".
    line.imageDirectory = arguments[imageStart].substr(0, cut);
    return line;
}

}  // namespace stackalign
