// SPDX-License-Identifier: Apache-2.0
#include "report_file.h"

#include "console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace stackalign {

namespace {

// Puts a text in place of a named file in one step. open splits the path at its last slash and
// keeps a descriptor of the directory; write creates, renames and removes through that descriptor,
// so a change of working directory between the two calls does not move the report. Both return an
// error message, empty on success, and write needs a successful open first.
constexpr const char* kTemporaryPrefix = ".stackalign-report-";
constexpr int kTemporaryAttempts = 100;
constexpr unsigned kTemporarySuffixDigits = 8;
constexpr mode_t kFileMode = 0666;  // less the umask, as for every file the run writes

std::string randomSuffix() {
    static std::random_device device;
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix;
    // sizeof counts the closing null character, hence the - 1: 36 characters to draw from.
    for (unsigned i = 0; i < kTemporarySuffixDigits; ++i) suffix += kDigits[device() % (sizeof kDigits - 1)];
    return suffix;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno, and the caller builds its message from errno.
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

ReportFile::~ReportFile() {
    if (directory_ >= 0) ::close(directory_);
}

std::string ReportFile::open(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return std::string(kReportVariable) + " must name a file, not " + quoted(path);
    // "r.json" gives ".", "/r.json" gives "/" and "a/b/r.json" gives "a/b".
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const auto failure = [&](int error) { return "cannot write the report " + quoted(path) + ": " + std::strerror(error); };

    const int fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failure(errno);
    struct stat existing {};
    // A name that does not exist yet is fine. A link to a directory passes too, because the rename
    // replaces the link itself.
    if (::fstatat(fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(existing.st_mode)) {
        ::close(fd);
        return failure(EISDIR);
    }
    if (::access(directory.c_str(), W_OK | X_OK) != 0) {
        const int error = errno;
        ::close(fd);
        return failure(error);
    }
    // The former directory is given up only after every check, so a failed open leaves an earlier
    // one in force.
    if (directory_ >= 0) ::close(directory_);
    directory_ = fd;
    name_ = name;
    path_ = path;
    return {};
}

std::string ReportFile::write(const std::string& text) const {
    const auto failure = [&](int error) { return "cannot write the report " + quoted(path_) + ": " + std::strerror(error); };
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < kTemporaryAttempts && fd < 0; ++attempt) {
        temporary = kTemporaryPrefix + randomSuffix();
        fd = ::openat(directory_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
        // Only a name already taken is worth another draw; other errors would recur.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return failure(errno);
    int error = 0;
    if (!writeAll(fd, text)) error = errno;
    // close can report a delayed write error, but an earlier error is the one kept.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::renameat(directory_, temporary.c_str(), directory_, name_.c_str()) != 0) error = errno;
    if (error == 0) return {};
    ::unlinkat(directory_, temporary.c_str(), 0);
    return failure(error);
}

}  // namespace stackalign
