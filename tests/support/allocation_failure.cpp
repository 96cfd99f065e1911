// SPDX-License-Identifier: Apache-2.0
// Test support, loaded into the tool with LD_PRELOAD: once STACKALIGN_TEST_OUTPUTS_BEFORE_FAILURE
// outputs (files renamed to a name ending in ".tif") are in place, every large allocation (an
// image's buffer) fails, as when memory runs out in the middle of the writing.
#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kLargeAllocation = std::size_t{1} << 20;
std::atomic<int> outputsPlaced{0};

bool outOfMemory(std::size_t size) {
    static const char* limit = std::getenv("STACKALIGN_TEST_OUTPUTS_BEFORE_FAILURE");
    return limit && size >= kLargeAllocation && outputsPlaced.load() >= std::atoi(limit);
}

template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int renameat(int from, const char* fromName, int to, const char* toName) {
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    const int result = real(from, fromName, to, toName);
    const std::size_t length = std::strlen(toName);
    if (result == 0 && length > 4 && std::strcmp(toName + length - 4, ".tif") == 0) ++outputsPlaced;
    return result;
}

// The C library's own allocator, under its exported name: free and realloc stay its own.
extern "C" void* __libc_malloc(std::size_t size);

extern "C" void* malloc(std::size_t size) {
    if (outOfMemory(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

extern "C" int posix_memalign(void** memory, std::size_t alignment, std::size_t size) {
    static const auto real = next<int (*)(void**, std::size_t, std::size_t)>("posix_memalign");
    if (outOfMemory(size)) return ENOMEM;
    return real(memory, alignment, size);
}
