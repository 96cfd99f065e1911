// SPDX-License-Identifier: Apache-2.0
// Test support: temporary directories and runs of the real stackalign binary in them.
#pragma once

#include <opencv2/core.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct ToolRun {
    int status = -1;  // exit status; 128 + signal number when killed by a signal
    std::string out;
    std::string err;
    long peakKibibytes = 0;  // the most memory the program's process held resident at once
};

// The path of the stackalign binary under test.
std::string toolPath();

// Runs the program argv[0] (a path, or a name looked up in PATH) with the arguments that
// follow it in directory.
ToolRun runProgram(std::vector<std::string> argv, const std::filesystem::path& directory);

// Runs the stackalign binary with the given arguments (program name excluded) in directory.
ToolRun runTool(const std::vector<std::string>& arguments, const std::filesystem::path& directory);

// Runs script with /bin/sh in directory, the binary's path and the arguments being its
// positional parameters: `ulimit -f 100; exec "$@"` runs the tool under a file size limit.
ToolRun runToolInShell(const std::string& script, const std::vector<std::string>& arguments,
                       const std::filesystem::path& directory);

// Runs the stackalign binary in directory with the settings (NAME=VALUE ..., as a shell reads
// them) exported.
ToolRun runToolWith(const std::string& settings, const std::vector<std::string>& arguments,
                    const std::filesystem::path& directory);

// Runs script with /bin/sh in directory as runToolInShell does, with binary in the place of
// the stackalign binary under test.
ToolRun runBinaryInShell(const std::string& binary, const std::string& script, const std::vector<std::string>& arguments,
                         const std::filesystem::path& directory);

// A copy of the binary under test in place, which everyone may enter, for a test that runs it as
// the user with this numeric id: the build may lie where only its owner can enter (a checkout in
// root's home, mode 0700). Empty, with whyNot saying why, when that user cannot run the copy or
// enter directory either (a temporary directory closed to others).
std::string toolCopyForUser(const TempDir& place, const std::string& user, const std::filesystem::path& directory,
                            std::string& whyNot);

// The lines of a text, without their line ends.
std::vector<std::string> linesOf(const std::string& text);

// A textured colour image with detail at several scales, the same for the same seed.
cv::Mat texturedImage(cv::Size size, unsigned seed);

// Names of the files in directory, sorted.
std::vector<std::string> fileNames(const std::filesystem::path& directory);

// Writes count views of one textured scene, each shifted by one pixel to the right of the one
// before (within the match radius of small images), as prefix0.extension, prefix1.extension,
// ... into directory and returns their names.
std::vector<std::string> writeShiftedViews(const std::filesystem::path& directory, int count,
                                           cv::Size size = {320, 240}, const std::string& extension = ".png",
                                           const std::string& prefix = "p");

// A file's bytes, and a file made of the given bytes.
std::string readBytes(const std::filesystem::path& path);
void writeBytes(const std::filesystem::path& path, const std::string& bytes);

// The lines of standard error other than the "Done" progress lines.
std::vector<std::string> messageLines(const std::string& err);

// "Done", or a line that starts "stackalign: error: " or "stackalign: warning: ".
bool isDocumentedLine(const std::string& line);

}  // namespace testsupport
