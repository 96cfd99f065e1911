// SPDX-License-Identifier: Apache-2.0
#include "whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace stackalign {

namespace {

constexpr int kTemporaryAttempts = 100;
constexpr unsigned kTemporarySuffixDigits = 8;
constexpr mode_t kFileMode = 0666;  // less the umask, as for every file the run writes

std::string randomSuffix() {
    static std::random_device device;
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix;
    for (unsigned i = 0; i < kTemporarySuffixDigits; ++i) suffix += kDigits[device() % (sizeof kDigits - 1)];
    return suffix;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// What the file may be written straight into: a FIFO or a character device.
bool isStream(const struct stat& info) { return S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode); }

// The standard output or error of this process, duplicated, when the link name in directory
// leads to it (as /dev/stdout does, whatever stdout is); -1 for none. It is the caller's to
// write into, at the stream's own position; replacing the link would break it for everyone.
int standardStreamBehindLink(int directory, const std::string& name, const struct stat& target) {
    struct stat link {}, stream {};
    if (::fstatat(directory, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) return -1;
    for (int fd = STDOUT_FILENO; fd <= STDERR_FILENO; ++fd)
        if (::fstat(fd, &stream) == 0 && stream.st_dev == target.st_dev && stream.st_ino == target.st_ino)
            return ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    return -1;
}

// Opens name in directory into stream when the file is to be written straight into it: a
// standard stream behind a link (whatever it is: a file, a pipe, a socket), a FIFO or a
// character device. A FIFO without a reader fails
// here at once rather than holding the run. Returns the reason for a file of another kind that
// is not a regular one, or that cannot be opened.
std::string openStream(int directory, const std::string& name, int& stream) {
    struct stat target {};
    if (::fstatat(directory, name.c_str(), &target, 0) != 0) return {};
    stream = standardStreamBehindLink(directory, name, target);
    if (stream >= 0 || S_ISREG(target.st_mode)) return {};
    if (!isStream(target)) return "not a regular file, a FIFO or a character device";
    stream = ::openat(directory, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (stream < 0) return std::strerror(errno);
    ::fcntl(stream, F_SETFL, ::fcntl(stream, F_GETFL) & ~O_NONBLOCK);
    return {};
}

// The system's reason why a new file cannot be made and renamed over name in directory, or 0:
// a file made there and removed again shows the directory writable; in a sticky directory only
// the owner of the file or of the directory (or a privileged user) can replace a file.
int replacementRefused(int directory, const std::string& name, const std::string& temporaryPrefix) {
    std::string probe;
    int fd = -1;
    for (int attempt = 0; attempt < kTemporaryAttempts && fd < 0; ++attempt) {
        probe = temporaryPrefix + randomSuffix();
        fd = ::openat(directory, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return errno;
    ::close(fd);
    ::unlinkat(directory, probe.c_str(), 0);
    struct stat folder {}, existing {};
    const uid_t user = ::geteuid();
    if (::fstat(directory, &folder) == 0 && (folder.st_mode & S_ISVTX) && folder.st_uid != user && user != 0 &&
        ::fstatat(directory, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && existing.st_uid != user)
        return EPERM;
    return 0;
}

}  // namespace

bool namesAFile(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return !name.empty() && name != "." && name != "..";
}

WholeFile::~WholeFile() {
    if (directory_ >= 0) ::close(directory_);
    if (stream_ >= 0) ::close(stream_);
}

std::string WholeFile::open(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const auto failure = [](int error) { return std::string(std::strerror(error)); };

    const int fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failure(errno);
    struct stat existing {};
    if (::fstatat(fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(existing.st_mode)) {
        ::close(fd);
        return failure(EISDIR);
    }
    int stream = -1;
    if (const std::string error = openStream(fd, name, stream); !error.empty()) {
        ::close(fd);
        return error;
    }
    if (stream < 0) {
        const int error = ::access(directory.c_str(), W_OK | X_OK) != 0 ? errno : replacementRefused(fd, name, temporaryPrefix_);
        if (error != 0) {
            ::close(fd);
            return failure(error);
        }
    }
    if (directory_ >= 0) ::close(directory_);
    if (stream_ >= 0) ::close(stream_);
    directory_ = fd;
    stream_ = stream;
    name_ = name;
    return {};
}

bool WholeFile::replaces(int directory, const std::string& name) const {
    struct stat ours {}, theirs {};
    return stream_ < 0 && name == name_ && ::fstat(directory_, &ours) == 0 &&
           ::fstatat(directory, ".", &theirs, 0) == 0 && ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

bool WholeFile::replacesFileOf(const std::string& path) const {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const bool sameName = fd >= 0 && replaces(fd, path.substr(slash == std::string::npos ? 0 : slash + 1));
    if (fd >= 0) ::close(fd);
    if (sameName) return true;
    struct stat ours {}, theirs {};
    return stream_ < 0 && ::fstatat(directory_, name_.c_str(), &ours, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(ours.st_mode) && ::stat(path.c_str(), &theirs) == 0 && ours.st_dev == theirs.st_dev &&
           ours.st_ino == theirs.st_ino;
}

std::string WholeFile::write(const std::string& text) const {
    const auto failure = [](int error) { return std::string(std::strerror(error)); };
    if (stream_ >= 0) return writeAll(stream_, text) ? std::string() : failure(errno);
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < kTemporaryAttempts && fd < 0; ++attempt) {
        temporary = temporaryPrefix_ + randomSuffix();
        fd = ::openat(directory_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return failure(errno);
    int error = 0;
    if (!writeAll(fd, text)) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::renameat(directory_, temporary.c_str(), directory_, name_.c_str()) != 0) error = errno;
    if (error == 0) return {};
    ::unlinkat(directory_, temporary.c_str(), 0);
    return failure(error);
}

}  // namespace stackalign
