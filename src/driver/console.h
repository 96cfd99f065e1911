// SPDX-License-Identifier: Apache-2.0
// Everything the tool says: the version line on standard output; progress, warnings and
// errors on standard error, one line each. While a run holds a ConsoleSession, standard error
// carries nothing else: what the image libraries would print there goes to /dev/null.
#pragma once

#include <functional>
#include <string>

namespace stackalign {

class ConsoleSession {
public:
    ConsoleSession();
    ~ConsoleSession();
    ConsoleSession(const ConsoleSession&) = delete;
    ConsoleSession& operator=(const ConsoleSession&) = delete;
};

// Runs open with standard error as the run was given it rather than /dev/null, so that a file
// named after it (/dev/stderr, /dev/fd/2) is opened as the stream the console writes to; the
// console writes nothing meanwhile.
void withCallersStandardError(const std::function<void()>& open);

// Takes the progress line off the terminal, if one is shown, before something else is written
// there (a report into the terminal).
void eraseProgress();

// The version number that the version line states.
std::string versionNumber();
void printVersion();
// On a terminal only, after the version line: how the tool is called, and where to read more.
void reportUsageOnTerminal();
void reportStageDone();
void reportWarning(const std::string& message);
void reportError(const std::string& message);
// An error in how the tool was called; on a terminal the line points to the manual page.
void reportUsageError(const std::string& message);

// On a terminal only, the line that ends a complete run: "aligned N images in S s: FIRST ...
// LAST" and the number of warnings reported since the console session began; then "; " and
// reference when it is given.
void reportRunSummary(int images, double seconds, const std::string& firstOutput, const std::string& lastOutput,
                      const std::string& reference = {});

// On a terminal only, the line that ends a run with failures (status 1): "incomplete run in S s:
// COUNTED, N warnings; NAMED", where COUNTED says how many outputs were written and NAMED which
// of them are in doubt (see run_summary.h); then "; " and reference when it is given.
void reportIncompleteRunSummary(double seconds, const std::string& counted, const std::string& named,
                                const std::string& reference = {});

// On a terminal, "activity done/total" on one line that is rewritten as work advances and
// erased before the next message; nothing at all otherwise. advanceProgress is thread-safe.
void startProgress(const std::string& activity, int total);
void advanceProgress();

// Erases the progress line, if one is shown, and says "stackalign: interrupted" before the
// process ends on a signal; gives up rather than wait long for a thread that is writing.
void reportInterruptedBeforeExit();

// A file name or argument in single quotes, with the control characters and the UTF-8 line
// breaks U+2028 and U+2029 escaped (\xNN per byte) so that a message always stays on one line
// and sends the terminal no control sequence: C0 and DEL, and C1 (U+0080 ... U+009F) both in
// UTF-8 and as raw bytes 0x80 ... 0x9F that are not part of a UTF-8 character. Other bytes are
// kept as they are.
std::string quoted(const std::string& text);

// The same escaping without the quotes, for text that carries names within it (a decoder's
// message names the file).
std::string escaped(const std::string& text);

}  // namespace stackalign
