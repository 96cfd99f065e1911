// SPDX-License-Identifier: Apache-2.0
#include "attached_run.h"

#include "tool_runner.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// In the child: the environment and standard output as asked, then the tool.
void execTool(const std::vector<std::string>& arguments, const fs::path& directory, const AttachedOptions& options,
              const std::string& outPath) {
    // Runs after the fork, so the test process keeps its own environment. The split is at the
    // first '=', so a value may itself contain one.
    for (const std::string& setting : options.environment) {
        const std::size_t equals = setting.find('=');
        ::setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
    }
    // With no path, standard output stays where the caller put it: on the terminal or on
    // /dev/null.
    if (!outPath.empty()) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit ends the child without running the exit handlers or flushing the stdio buffers it
        // copied from the test process.
        if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(127);
        ::close(out);
    }
    std::vector<std::string> argv{toolPath()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The pointers lead into argv's strings, so argv must not change from here until execv.
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    // execv returns only on failure, so a failed chdir and a failed start both end in status 127.
    if (::chdir(directory.c_str()) == 0) ::execv(raw[0], raw.data());
    ::_exit(127);
}

// Everything readable from fd until the writer is gone (EOF on a pipe, EIO on a terminal).
std::string drain(int fd) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            // A signal interrupted the read before any data came; the writer may still be there.
            continue;
        } else {
            return bytes;
        }
    }
}

// An exit code comes back as it is and a death by signal as 128 plus its number, as shells report
// it: signal 9 gives 137.
int waitFor(pid_t pid) {
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// The child with standard error on a pipe or a file, standard output on /dev/null unless
// captured; reader is the pipe's end, or -1.
pid_t startDetached(Attached where, const std::vector<std::string>& arguments, const fs::path& directory,
                    const AttachedOptions& options, const std::string& outPath, const std::string& errPath,
                    int& reader) {
    int ends[2] = {-1, -1};
    if (where == Attached::Pipe && ::pipe(ends) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // From here to execTool only the child runs. Its standard error becomes the pipe's write
        // end or the file.
        const int err = where == Attached::Pipe ? ends[1] : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(127);
        if (where == Attached::Pipe) ::close(ends[0]);
        ::close(err);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) ::_exit(127);
        ::close(null);
        execTool(arguments, directory, options, outPath);
    }
    // The parent must give up its copy of the write end: a pipe reports its end only once all
    // write ends are closed, and drain would otherwise wait forever.
    if (where == Attached::Pipe) {
        ::close(ends[1]);
        reader = ends[0];
    }
    return pid;
}

}  // namespace

Transcript runAttached(Attached where, const std::vector<std::string>& arguments, const fs::path& directory,
                       const AttachedOptions& options) {
    const TempDir captures;
    const std::string outPath = options.captureOut ? (captures / "out").string() : std::string();
    const std::string errPath = (captures / "err").string();
    int reader = -1;
    pid_t pid = -1;
    if (where == Attached::Terminal) {
        // Raw mode switches off output processing, which would turn "\n" into "\r\n". The speed is
        // set because the zeroed struct's would be B0, which stands for hanging up.
        termios settings{};
        ::cfmakeraw(&settings);
        ::cfsetspeed(&settings, B38400);
        winsize size{};
        size.ws_col = options.kind.columns;
        // The child gets the new terminal as standard input, output and error; the parent gets the
        // other side in reader.
        pid = ::forkpty(&reader, nullptr, &settings, &size);
        if (pid == 0) {
            ::setenv("TERM", options.kind.term, 1);
            execTool(arguments, directory, options, outPath);
        }
    } else {
        pid = startDetached(where, arguments, directory, options, outPath, errPath, reader);
    }
    // The pipe or the fork failed; the default transcript has status -1.
    if (pid < 0) return {};
    Transcript transcript;
    if (reader >= 0) {
        // Reading comes before waiting: a child that fills the pipe or terminal buffer blocks
        // until someone reads, and would never exit.
        transcript.bytes = drain(reader);
        ::close(reader);
    }
    transcript.status = waitFor(pid);
    // The files are read after the wait, when the tool has finished writing them.
    if (where == Attached::File) transcript.bytes = readBytes(errPath);
    if (options.captureOut) transcript.out = readBytes(outPath);
    return transcript;
}

}  // namespace testsupport
