// SPDX-License-Identifier: Apache-2.0
#include "tool_runner.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp overwrites the X's in place, so the string must be writable and holds the real name
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / "stackalign-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // A test may have taken the owner's rights from the directory, which would block the removal.
    // Errors go to the error code because a destructor must not throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

namespace {

// A file that cannot be opened reads as an empty string, just as an empty file does.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

constexpr const char* kStageDoneLine = "Done";
constexpr const char* kErrorLead = "stackalign: error: ";
constexpr const char* kWarningLead = "stackalign: warning: ";

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool startsWith(const std::string& text, const std::string& lead) { return text.rfind(lead, 0) == 0; }

}  // namespace

std::string toolPath() { return STACKALIGN_BINARY; }

// argv is taken by value because execvp wants mutable char pointers; raw borrows them from these
// strings. The output goes to files in a directory of its own, so it neither shows up in listings
// of directory nor can fill a pipe and stall the program.
ToolRun runProgram(std::vector<std::string> argv, const fs::path& directory) {
    TempDir captures;
    const std::string outPath = (captures / "out").string();
    const std::string errPath = (captures / "err").string();
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A failed setup ends with 127, as a failed exec does, so the caller cannot tell the two
        // apart by status. _exit skips the exit handlers and stream buffers copied from the test
        // process. As chdir comes before exec, a relative program path is resolved against
        // directory.
        if (in < 0 || out < 0 || err < 0 || ::chdir(directory.c_str()) != 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execvp(raw[0], raw.data());
        ::_exit(127);
    }
    int wstatus = 0;
    rusage usage {};
    ::wait4(pid, &wstatus, 0, &usage);
    ToolRun run;
    // A program killed by signal 9 gives 137, the value a shell would report.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    run.peakKibibytes = usage.ru_maxrss;
    // The captures are read after the wait, when the program has finished writing, and before
    // their directory is removed on return.
    run.out = readAll(outPath);
    run.err = readAll(errPath);
    return run;
}

ToolRun runTool(const std::vector<std::string>& arguments, const fs::path& directory) {
    std::vector<std::string> argv{STACKALIGN_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProgram(argv, directory);
}

ToolRun runToolInShell(const std::string& script, const std::vector<std::string>& arguments,
                       const fs::path& directory) {
    return runBinaryInShell(STACKALIGN_BINARY, script, arguments, directory);
}

ToolRun runToolWith(const std::string& settings, const std::vector<std::string>& arguments, const fs::path& directory) {
    // The settings become part of the script's text, so the shell splits and expands them: "A=1
    // B=2" exports two variables. With exec the tool replaces the shell, so the status and peak
    // memory are the tool's own.
    return runToolInShell("export " + settings + "; exec \"$@\"", arguments, directory);
}

ToolRun runBinaryInShell(const std::string& binary, const std::string& script, const std::vector<std::string>& arguments,
                         const fs::path& directory) {
    // The word after the script becomes $0, so the binary is $1 and "$@" begins with it.
    std::vector<std::string> argv{"/bin/sh", "-c", script, "sh", binary};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProgram(argv, directory);
}

std::string toolCopyForUser(const TempDir& place, const std::string& user, const fs::path& directory,
                            std::string& whyNot) {
    const fs::path copy = place / "stackalign";
    std::error_code failed;
    // This replaces the mode with 0711: others may pass through the directory but not list it.
    // Each later step runs only if the one before succeeded, which keeps the first failure's
    // message.
    fs::permissions(place.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, failed);
    if (!failed) fs::copy_file(STACKALIGN_BINARY, copy, fs::copy_options::overwrite_existing, failed);
    if (!failed)
        fs::permissions(copy, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, failed);
    if (failed) {
        whyNot = "cannot copy the tool to " + copy.string() + ": " + failed.message();
        return {};
    }
    // The outer shell gets the user, copy and directory as $1 to $3; the inner one, already
    // running as that user, gets the last two as $1 and $2. The cd has to be repeated there
    // because runProgram enters directory with the caller's rights. The copy is only tested for
    // execute permission, not run.
    const ToolRun reach = runProgram({"/bin/sh", "-c",
                                      "exec setpriv --reuid=\"$1\" --regid=\"$1\" --clear-groups /bin/sh -c "
                                      "'test -x \"$1\" && cd \"$2\"' sh \"$2\" \"$3\"",
                                      "sh", user, copy.string(), directory.string()},
                                     directory);
    if (reach.status != 0) {
        whyNot = "user " + user + " can reach neither " + copy.string() + " nor " + directory.string() +
                 " (the temporary directory is closed to others)";
        return {};
    }
    return copy.string();
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final line end adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives
    // "a", "" and "b".
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

cv::Mat texturedImage(cv::Size size, unsigned seed) {
    cv::RNG rng(seed);
    cv::Mat image(size, CV_8UC3, cv::Scalar(128, 128, 128));
    // One shape per 400 pixels, so 320x240 gets 192; tiny images still get 8.
    const int shapes = std::max(8, size.area() / 400);
    for (int i = 0; i < shapes; ++i) {
        const cv::Point centre(rng.uniform(0, size.width), rng.uniform(0, size.height));
        const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
        if (i % 2)
            cv::circle(image, centre, rng.uniform(2, 12), colour, cv::FILLED, cv::LINE_AA);
        else
            cv::rectangle(image, centre, centre + cv::Point(rng.uniform(3, 20), rng.uniform(3, 20)), colour,
                          cv::FILLED);
    }
    cv::Mat noise(size, CV_8UC3);
    // The matrix is unsigned, so negative draws are stored as 0 and the noise can only brighten
    // the image; the sum saturates at 255.
    rng.fill(noise, cv::RNG::NORMAL, 0, 20);
    cv::GaussianBlur(noise, noise, cv::Size(3, 3), 0.8);
    cv::add(image, noise, image);
    return image;
}

std::vector<std::string> fileNames(const fs::path& directory) {
    std::vector<std::string> names;
    // Directory iteration has no defined order, hence the sort. Subdirectories are listed by name
    // too, but not entered.
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> writeShiftedViews(const fs::path& directory, int count, cv::Size size,
                                           const std::string& extension, const std::string& prefix) {
    const cv::Point step(1, 0);
    // The scene is wider than a view by count pixels so that every crop fits: three views of width
    // 320 come from 323 columns, the last covering columns 2 to 321. Its size depends on count, so
    // another count draws another scene despite the fixed seed.
    const cv::Mat scene = texturedImage(size + cv::Size(step.x * count, step.y * count), 7);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back(prefix + std::to_string(i) + extension);
        if (!cv::imwrite((directory / names.back()).string(), scene(cv::Rect(step * i, size))))
            throw std::runtime_error("cannot write " + names.back());
    }
    return names;
}

std::string readBytes(const fs::path& path) { return readAll(path); }

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    // Flushing before the check brings out errors of buffered writes; a failed open is caught here
    // as well.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> messageLines(const std::string& err) {
    std::vector<std::string> lines;
    for (const std::string& line : linesOf(err))
        if (line != kStageDoneLine) lines.push_back(line);
    return lines;
}

// "Done" must be the whole line, whereas the other two need only match at the start. An empty line
// is not documented, though messageLines keeps it.
bool isDocumentedLine(const std::string& line) {
    return line == kStageDoneLine || startsWith(line, kErrorLead) || startsWith(line, kWarningLead);
}

}  // namespace testsupport
