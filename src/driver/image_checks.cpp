#include "image_checks.h"

#include "image_loading.h"

#include <fstream>
#include <iterator>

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
// start of scan byte by byte, until the end-of-image marker or the end of the bytes.
bool reachesEndOfImage(const std::string& bytes) {
    std::size_t at = 2;
    while (at + 1 < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[at]);
        const auto code = static_cast<unsigned char>(bytes[at + 1]);
        if (lead != kMarkerLead || code == kMarkerLead || isStandaloneMarker(code)) {
            at += lead == kMarkerLead && code != kMarkerLead ? 2 : 1;
            continue;
        }
        if (code == kEndOfImage) return true;
        if (at + 3 >= bytes.size()) return false;
        const std::size_t length = static_cast<unsigned char>(bytes[at + 2]) * 256u +
                                   static_cast<unsigned char>(bytes[at + 3]);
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

bool isTruncatedJpeg(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const bool jpeg = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == kMarkerLead &&
                      static_cast<unsigned char>(bytes[1]) == kStartOfImage;
    return jpeg && !reachesEndOfImage(bytes);
}

}  // namespace stackalign
