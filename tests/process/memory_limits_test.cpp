// SPDX-License-Identifier: Apache-2.0
// The memory the run may use follows the address space limit, and a lack of memory is told
// apart from every other failure.
#include "memory_limits.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <new>
#include <stdexcept>

namespace stackalign {
namespace {

// Reads the process's present address space, the first field of statm, in pages and turns it into
// bytes. The first test sets its limit relative to this size; the second needs no limit and only
// classifies exceptions built by hand.
std::size_t virtualSize() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGE_SIZE));
}

TEST(MemoryLimits, AddressSpaceLimitBoundsTheUsableMemory) {
    rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
    // Leaves 256 MiB above what is already mapped, so that the process can still allocate while
    // the limit is lowered.
    const std::size_t limit = virtualSize() + (std::size_t{256} << 20);
    if (limit >= usableMemory() || (before.rlim_max != RLIM_INFINITY && limit > before.rlim_max))
        GTEST_SKIP() << "the machine's memory is below the limit the test can set";
    rlimit lowered = before;
    // Only the soft limit changes, so it can be raised again without privileges.
    lowered.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &lowered), 0);
    const std::size_t usable = usableMemory();
    // Restored before the result is checked, so a failed expectation does not leave later tests
    // under the limit.
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &before), 0);
    EXPECT_EQ(usable, limit);
}

TEST(MemoryLimits, OnlyAllocationFailuresAreOutOfMemory) {
    EXPECT_TRUE(isOutOfMemory(std::bad_alloc()));
    EXPECT_TRUE(isOutOfMemory(cv::Exception(cv::Error::StsNoMem, "Failed to allocate", "f", "file", 1)));
    // Same exception type as above, so the error code must decide.
    EXPECT_FALSE(isOutOfMemory(cv::Exception(cv::Error::StsAssert, "inv_scale_x > 0", "f", "file", 1)));
    EXPECT_FALSE(isOutOfMemory(std::runtime_error("cannot write a temporary file")));
}

}  // namespace
}  // namespace stackalign
