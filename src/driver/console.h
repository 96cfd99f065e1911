// Everything the tool says: the version line on standard output; progress, warnings and
// errors on standard error, one line each.
#pragma once

#include <string>

namespace stackalign {

void printVersion();
void reportStageDone();
void reportWarning(const std::string& message);
void reportError(const std::string& message);

// A file name or argument in single quotes, with control bytes escaped so that a message
// always stays on one line. Other bytes are kept as they are.
std::string quoted(const std::string& text);

}  // namespace stackalign
