// SPDX-License-Identifier: Apache-2.0
#include "console.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#ifdef STACKALIGN_SANITIZE
#include <sanitizer/common_interface_defs.h>
#endif

namespace stackalign {

namespace {

constexpr const char* kVersionNumber = "20180802";
constexpr const char* kStageDoneLine = "Done";
constexpr const char* kInterruptedLine = "stackalign: interrupted";
constexpr const char* kEraseLine = "\r\033[K";  // back to the line's start, clear to its end
constexpr const char* kDumbTerminal = "dumb";      // no control sequences (an Emacs shell buffer)
constexpr const char* kManualPageHint = " (see man stackalign)";
constexpr const char* kUsageLine = "usage: stackalign [-a LENGTH] IMAGE0 IMAGE1 IMAGE2 ...";

struct ConsoleState {
    std::timed_mutex mutex;
    int fd = STDERR_FILENO;  // where the tool's own lines go
    bool terminal = false;
    bool canErase = true;         // the terminal knows the sequence that clears to the line's end
    bool progressShown = false;
    std::size_t shownLength = 0;  // of the progress line on the screen
    std::string activity;
    int done = 0;
    int total = 0;
    int warnings = 0;  // since the session began
};

ConsoleState& state() {
    static ConsoleState console;
    return console;
}

void writeAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

// What takes the progress line off the screen, the cursor left at the line's start: where the
// terminal cannot clear, the line is overwritten with spaces. Caller holds the mutex.
std::string erasure(const ConsoleState& console) {
    if (!console.progressShown) return "";
    if (console.canErase) return kEraseLine;
    std::string overwrite(console.shownLength + 2, ' ');
    overwrite.front() = overwrite.back() = '\r';
    return overwrite;
}

// Caller holds the mutex.
void writeLineLocked(ConsoleState& console, const std::string& line) {
    const std::string text = erasure(console);
    console.progressShown = false;
    writeAll(console.fd, text + line + "\n");
}

// The columns of the terminal; 0 when it does not say.
std::size_t terminalWidth(int fd) {
    winsize size {};
    return ::ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

// A terminal without TERM, or with TERM=dumb, may not know the clearing sequence.
bool terminalCanErase() {
    const char* term = std::getenv("TERM");
    return term && *term && std::strcmp(term, kDumbTerminal) != 0;
}

void writeLine(const std::string& line) {
    ConsoleState& console = state();
    std::lock_guard lock(console.mutex);
    writeLineLocked(console, line);
}

}  // namespace

ConsoleSession::ConsoleSession() {
    ConsoleState& console = state();
    std::lock_guard lock(console.mutex);
    const int own = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    if (own >= 0 && null >= 0) {
        std::fflush(stderr);
        ::dup2(null, STDERR_FILENO);
        console.fd = own;
#ifdef STACKALIGN_SANITIZE
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(own)));
#endif
    } else if (own >= 0) {
        ::close(own);
    }
    if (null >= 0) ::close(null);
    console.terminal = ::isatty(console.fd) == 1;
    console.warnings = 0;
    console.canErase = terminalCanErase();
}

ConsoleSession::~ConsoleSession() {
    ConsoleState& console = state();
    std::lock_guard lock(console.mutex);
    writeAll(console.fd, erasure(console));
    console.progressShown = false;
    if (console.fd != STDERR_FILENO) {
        std::fflush(stderr);
        ::dup2(console.fd, STDERR_FILENO);
        ::close(console.fd);
        console.fd = STDERR_FILENO;
#ifdef STACKALIGN_SANITIZE
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(STDERR_FILENO)));
#endif
    }
}

void withCallersStandardError(const std::function<void()>& open) {
    ConsoleState& console = state();
    std::lock_guard lock(console.mutex);
    const int standIn = console.fd == STDERR_FILENO ? -1 : ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (standIn < 0) {
        open();
        return;
    }
    struct StandInBack {
        int standIn;
        ~StandInBack() {
            ::dup2(standIn, STDERR_FILENO);
            ::close(standIn);
        }
    } back{standIn};
    ::dup2(console.fd, STDERR_FILENO);
    open();
}

void eraseProgress() {
    ConsoleState& console = state();
    std::lock_guard lock(console.mutex);
    writeAll(console.fd, erasure(console));
    console.progressShown = false;
}

std::string versionNumber() { return kVersionNumber; }

void reportInterruptedBeforeExit() {
    constexpr std::chrono::milliseconds kPatience{100};  // a writer stuck on a stopped terminal
    ConsoleState& console = state();
    std::unique_lock lock(console.mutex, std::defer_lock);
    if (!lock.try_lock_for(kPatience)) return;
    writeLineLocked(console, kInterruptedLine);
}

void printVersion() {
    std::cout << "Version number is '" << kVersionNumber << "'\n";
    std::cout.flush();
}

void reportUsageOnTerminal() {
    ConsoleState& console = state();
    std::lock_guard lock(console.mutex);
    if (console.terminal) writeLineLocked(console, std::string(kUsageLine) + kManualPageHint);
}

void reportStageDone() { writeLine(kStageDoneLine); }

void reportWarning(const std::string& message) {
    ConsoleState& console = state();
    std::lock_guard lock(console.mutex);
    ++console.warnings;
    writeLineLocked(console, "stackalign: warning: " + message);
}

void reportError(const std::string& message) { writeLine("stackalign: error: " + message); }

void reportUsageError(const std::string& message) {
    ConsoleState& console = state();
    std::lock_guard lock(console.mutex);
    writeLineLocked(console, "stackalign: error: " + message + (console.terminal ? kManualPageHint : ""));
}

namespace {

std::string durationText(double seconds) {
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1f", seconds);
    return duration;
}

std::string warningsText(int warnings) {
    return warnings == 0 ? "no warnings" : warnings == 1 ? "1 warning" : std::to_string(warnings) + " warnings";
}

}  // namespace

void reportRunSummary(int images, double seconds, const std::string& firstOutput, const std::string& lastOutput,
                      const std::string& reference) {
    ConsoleState& console = state();
    std::lock_guard lock(console.mutex);
    if (!console.terminal) return;
    writeLineLocked(console, "aligned " + std::to_string(images) + " images in " + durationText(seconds) +
                                 " s: " + firstOutput + " ... " + lastOutput + ", " + warningsText(console.warnings) +
                                 (reference.empty() ? "" : "; " + reference));
}

void reportIncompleteRunSummary(double seconds, const std::string& counted, const std::string& named,
                                const std::string& reference) {
    ConsoleState& console = state();
    std::lock_guard lock(console.mutex);
    if (!console.terminal) return;
    writeLineLocked(console, "incomplete run in " + durationText(seconds) + " s: " + counted + ", " +
                                 warningsText(console.warnings) + (named.empty() ? "" : "; " + named) +
                                 (reference.empty() ? "" : "; " + reference));
}

void startProgress(const std::string& activity, int total) {
    ConsoleState& console = state();
    std::lock_guard lock(console.mutex);
    console.activity = activity;
    console.done = 0;
    console.total = total;
}

void advanceProgress() {
    ConsoleState& console = state();
    std::lock_guard lock(console.mutex);
    ++console.done;
    if (!console.terminal) return;
    std::string progress = console.activity + " " + std::to_string(console.done) + "/" + std::to_string(console.total);
    // Kept off the last column, so that the line never wraps and leaves rows behind.
    const std::size_t width = terminalWidth(console.fd);
    if (width > 0) progress.resize(std::min(progress.size(), width - 1));
    const std::string text = (console.canErase ? kEraseLine : erasure(console)) + progress;
    writeAll(console.fd, text);
    console.progressShown = true;
    console.shownLength = progress.size();
}

namespace {

// The UTF-8 forms of the line breaks beyond the control characters (NEXT LINE, U+0085, is one of
// C1): LINE SEPARATOR (U+2028) and PARAGRAPH SEPARATOR (U+2029), which some readers split lines
// on.
const char* const kUnicodeLineBreaks[] = {"\xe2\x80\xa8", "\xe2\x80\xa9"};
constexpr unsigned char kDelete = 0x7f;
constexpr unsigned char kFirstC1 = 0x80, kLastC1 = 0x9f;  // the C1 controls, and their code points
constexpr unsigned char kC1Lead = 0xc2;                   // the lead byte of U+0080 ... U+00BF

std::size_t lineBreakAt(const std::string& text, std::size_t at) {
    for (const char* lineBreak : kUnicodeLineBreaks)
        if (text.compare(at, std::strlen(lineBreak), lineBreak) == 0) return std::strlen(lineBreak);
    return 0;
}

bool isC1(unsigned char c) { return c >= kFirstC1 && c <= kLastC1; }

// The length of the well-formed UTF-8 character of two or more bytes at `at`, or 0.
std::size_t utf8CharacterAt(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // the second byte's range, narrower after some leads
    if (lead >= 0xc2 && lead <= 0xdf) length = 2;
    else if (lead >= 0xe0 && lead <= 0xef) length = 3, low = lead == 0xe0 ? 0xa0 : 0x80, high = lead == 0xed ? 0x9f : 0xbf;
    else if (lead >= 0xf0 && lead <= 0xf4) length = 4, low = lead == 0xf0 ? 0x90 : 0x80, high = lead == 0xf4 ? 0x8f : 0xbf;
    if (length == 0 || at + length > text.size()) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
    return length;
}

// How many bytes from `at` on are shown escaped: a control character (C0, DEL, C1 in UTF-8 or as
// a raw byte that is not part of a UTF-8 character, which terminals may take for CSI and the
// like) or a line break; 0 for a byte or character shown as it is.
std::size_t escapedLengthAt(const std::string& text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c == kDelete) return 1;
    if (c < 0x80) return 0;
    if (const std::size_t length = lineBreakAt(text, at)) return length;
    const std::size_t length = utf8CharacterAt(text, at);
    if (length == 0) return isC1(c) ? 1 : 0;
    return c == kC1Lead && isC1(static_cast<unsigned char>(text[at + 1])) ? 2 : 0;
}

void appendEscaped(std::string& out, unsigned char c) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
    out += escaped;
}

}  // namespace

std::string quoted(const std::string& text) {
    std::string out(1, '\'');
    out += escaped(text);
    out += '\'';
    return out;
}

std::string escaped(const std::string& text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t escapedLength = escapedLengthAt(text, at);
        if (escapedLength == 0) {
            const std::size_t length = std::max<std::size_t>(utf8CharacterAt(text, at), 1);
            out.append(text, at, length);
            at += length;
            continue;
        }
        for (std::size_t i = 0; i < escapedLength; ++i) appendEscaped(out, static_cast<unsigned char>(text[at + i]));
        at += escapedLength;
    }
    return out;
}

}  // namespace stackalign
