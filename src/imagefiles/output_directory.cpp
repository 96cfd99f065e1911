// SPDX-License-Identifier: Apache-2.0
#include "output_directory.h"

#include "output_name.h"
#include "scratch_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

namespace stackalign {

namespace {

// Keeps one descriptor for the output directory behind outputDirectory(), which the functions here
// resolve names against. OutputDirectory::open installs it and the destructor puts AT_FDCWD back,
// so checks and listings made between the two see the opened directory. File names are matched to
// indexes by parsing them and rebuilding them with makeOutputName.
constexpr const char* kOutputExtension = ".tif";
constexpr std::size_t kLongestIndexDigits = 9;  // indexes beyond an int are no run's

// The index whose output name is name, or -1.
long outputIndexOf(const std::string& name) {
    const std::size_t extension = std::strlen(kOutputExtension);
    if (name.size() <= extension + 3 || name.compare(name.size() - extension, extension, kOutputExtension) != 0 ||
        name.compare(0, 3, "a00") != 0)
        return -1;
    const std::string digits = name.substr(3, name.size() - extension - 3);
    if (digits.size() > kLongestIndexDigits ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
        return -1;
    // The length check above leaves at least one digit, and nine digits fit an int, so the
    // conversion cannot throw or overflow.
    const long index = std::stol(digits.size() == 2 && digits[0] == '0' ? digits.substr(1) : digits);
    // The round trip rejects other spellings: a005.tif parses as 5, but index 5 is written
    // a0005.tif.
    return makeOutputName(static_cast<int>(index)) == name ? index : -1;
}

}  // namespace

OutputDirectory::~OutputDirectory() {
    const int fd = outputDirectory();
    setOutputDirectory(AT_FDCWD);
    if (fd >= 0) ::close(fd);
}

std::string OutputDirectory::open(const std::string& path) {
    // O_PATH gives a descriptor that serves as a base for the *at calls but cannot be listed.
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    // Replaced only after the new open succeeded, so a failure leaves the earlier directory in
    // use.
    const int previous = outputDirectory();
    setOutputDirectory(fd);
    if (previous >= 0) ::close(previous);
    return {};
}

std::string checkOutputDirectory() {
    std::string error;
    if (scratchDirectory(error) < 0) return error;
    removeScratchDirectory();
    return {};
}

// Compares device and inode, so links match too. An input counts when it is any of the outputs'
// files, not only that of its own index.
std::vector<bool> inputsNamedAsOutputs(const std::vector<std::string>& names) {
    std::set<std::pair<dev_t, ino_t>> outputs;
    struct stat info {};
    for (std::size_t k = 0; k < names.size(); ++k)
        if (::fstatat(outputDirectory(), makeOutputName(static_cast<int>(k)).c_str(), &info, 0) == 0)
            outputs.insert({info.st_dev, info.st_ino});
    std::vector<bool> named;
    for (const std::string& name : names)
        named.push_back(::stat(name.c_str(), &info) == 0 && outputs.count({info.st_dev, info.st_ino}) > 0);
    return named;
}

// firstIndex must not be negative, as -1 marks names that are no output's.
std::vector<std::string> outputsFromIndex(int firstIndex) {
    const int fd = ::openat(outputDirectory(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {};
    // On success the listing owns fd, and closedir closes it.
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return {};
    }
    std::vector<std::pair<long, std::string>> found;
    struct stat info {};
    while (const dirent* entry = ::readdir(listing)) {
        const long index = outputIndexOf(entry->d_name);
        if (index >= firstIndex && ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode))
            found.emplace_back(index, entry->d_name);
    }
    ::closedir(listing);
    // Sorts by number: by name, a00100.tif would precede a0099.tif.
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& [index, name] : found) names.push_back(std::move(name));
    return names;
}

}  // namespace stackalign
