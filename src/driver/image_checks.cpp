#include "image_checks.h"

#include "console.h"
#include "decoder_messages.h"
#include "image_header.h"
#include "image_loading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

namespace stackalign {

namespace {

// Only a regular file (or a link to one) is an image: a FIFO would block the run in its first
// open, a device would never end. The check itself opens without waiting for a writer.
bool identify(const std::string& name, FileIdentity& identity) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    if (!regular) return false;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = info.st_size;
    identity.modifiedNanoseconds = info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec;
    return true;
}

// The decoder throws on some unreadable headers; a failed allocation is not one of them.
cv::Mat decode(const std::string& name) {
    try {
        return holdsFloatingPointSamples(name) ? loadFloatImage(name) : loadImage(name);
    } catch (const cv::Exception& e) {
        if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
        return {};
    }
}

}  // namespace

InputImage readInputImage(const std::string& name) {
    InputImage input;
    if (!identify(name, input.identity)) return input;
    const std::uint64_t pixels = storedPixelCount(name);
    if (pixels > kLargestFramePixels) return input;
    DecoderMessages messages;
    input.image = decode(name);
    if (input.image.total() > kLargestFramePixels) input.image.release();
    input.messages = messages.messages();
    input.truncated = messages.endedEarly();
    return input;
}

cv::Mat readInputImageAgain(const std::string& name, const InputImage& first) {
    InputImage again = readInputImage(name);
    FileIdentity after;
    const bool unchanged = identify(name, after) && after == first.identity && again.identity == first.identity;
    if (!unchanged || again.messages != first.messages) return {};
    return again.image;
}

std::string describeDamage(const std::string& name, const InputImage& input) {
    if (input.truncated) return quoted(name) + " is truncated; it is aligned as far as it could be decoded";
    return quoted(name) + " is damaged (" + input.messages.front() + "); it is aligned as far as it could be decoded";
}

}  // namespace stackalign
