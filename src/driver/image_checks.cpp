#include "image_checks.h"

#include "image_loading.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace stackalign {

namespace {

constexpr unsigned char kMarkerLead = 0xFF;
constexpr unsigned char kStartOfImage = 0xD8;
constexpr unsigned char kEndOfImage = 0xD9;
constexpr unsigned char kStuffedZero = 0x00;
constexpr unsigned char kTemporary = 0x01;
constexpr unsigned char kFirstRestart = 0xD0;
constexpr unsigned char kLastRestart = 0xD7;

// Markers that stand alone; every other marker heads a segment whose two-byte big-endian
// length (which counts itself) follows it.
bool isStandaloneMarker(unsigned char code) {
    return code == kStuffedZero || code == kTemporary || (code >= kFirstRestart && code <= kLastRestart);
}

// Walks the segments from the start-of-image marker on, and the entropy-coded data after each
// start of scan from one marker lead byte to the next, until the end-of-image marker or the end
// of the bytes.
bool reachesEndOfImage(const unsigned char* bytes, std::size_t size) {
    std::size_t at = 2;
    while (at + 1 < size) {
        if (bytes[at] != kMarkerLead) {
            const void* lead = std::memchr(bytes + at, kMarkerLead, size - at);
            if (!lead) return false;
            at = static_cast<std::size_t>(static_cast<const unsigned char*>(lead) - bytes);
            continue;
        }
        const unsigned char code = bytes[at + 1];
        if (code == kMarkerLead || isStandaloneMarker(code)) {
            at += code == kMarkerLead ? 1 : 2;
            continue;
        }
        if (code == kEndOfImage) return true;
        if (at + 3 >= size) return false;
        const std::size_t length = bytes[at + 2] * 256u + bytes[at + 3];
        at += 2 + length;
    }
    return false;
}

}  // namespace

cv::Mat readInputImage(const std::string& name) {
    try {
        return loadImage(name);
    } catch (const cv::Exception&) {
        return {};
    }
}

// The file is mapped rather than read: it is as large as a decoded image's tenth, and copying
// it into fresh memory cost more than the whole scan.
bool isTruncatedJpeg(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDONLY);
    if (fd < 0) return false;
    struct stat info {};
    const bool sized = ::fstat(fd, &info) == 0 && info.st_size >= 2;
    void* mapped = sized ? ::mmap(nullptr, info.st_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (mapped == MAP_FAILED) return false;
    const auto* bytes = static_cast<const unsigned char*>(mapped);
    const auto size = static_cast<std::size_t>(info.st_size);
    const bool truncated = bytes[0] == kMarkerLead && bytes[1] == kStartOfImage && !reachesEndOfImage(bytes, size);
    ::munmap(mapped, size);
    return truncated;
}

}  // namespace stackalign
