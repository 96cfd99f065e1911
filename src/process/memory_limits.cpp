// SPDX-License-Identifier: Apache-2.0
#include "memory_limits.h"

#include <opencv2/core.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <new>
#include <string>

namespace stackalign {

namespace {

constexpr std::size_t kUnknownPhysicalMemory = std::size_t{1} << 32;
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

std::size_t physicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return kUnknownPhysicalMemory;
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize);
}

std::size_t addressSpaceLimit() {
    rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoLimit;
    return static_cast<std::size_t>(limit.rlim_cur);
}

// A number of bytes in a control group file; "max" and anything unreadable mean no limit.
std::size_t limitIn(const std::string& path) {
    std::ifstream file(path);
    unsigned long long bytes = 0;
    if (!(file >> bytes)) return kNoLimit;
    return bytes >= kNoLimit ? kNoLimit : static_cast<std::size_t>(bytes);
}

// The limit of the process's own group: with cgroup v2 the "0::PATH" line of /proc/self/cgroup
// names it, with v1 the line of the memory controller; the root group's limit otherwise.
std::size_t controlGroupLimit() {
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        std::size_t limit = kNoLimit;
        if (controllers.empty()) limit = limitIn("/sys/fs/cgroup" + path + "/memory.max");
        else if (controllers == "memory") limit = limitIn("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes");
        if (limit != kNoLimit) return limit;
    }
    return std::min(limitIn("/sys/fs/cgroup/memory.max"), limitIn("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
}

}  // namespace

std::size_t usableMemory() { return std::min({physicalMemory(), addressSpaceLimit(), controlGroupLimit()}); }

bool isOutOfMemory(const std::exception& failure) {
    if (dynamic_cast<const std::bad_alloc*>(&failure)) return true;
    const auto* library = dynamic_cast<const cv::Exception*>(&failure);
    return library && library->code == cv::Error::StsNoMem;
}

}  // namespace stackalign
