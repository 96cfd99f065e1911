// SPDX-License-Identifier: Apache-2.0
// Reading one input: read again for its warp, only the very file first read, decoded with the
// same complaints, gives its image (a file changed in between is not read silently); a decoder
// that fails for want of memory is a lack of memory, never an unreadable file; a forged header
// is refused at little cost, and unusual sound headers are read.
#include "forged_headers.h"
#include "image_reading.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <new>
#include <functional>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::readBytes;
using testsupport::TempDir;
using testsupport::texturedImage;
using testsupport::writeBytes;

struct ChangeCase {
    const char* what;
    std::function<void(const fs::path&)> change;  // of the file after its first reading
    bool readAgain;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.what; }

// The modification time as it was, so that only the size or the contents tell the change.
void keepingTime(const fs::path& path, const std::function<void()>& change) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    change();
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string jpegOf(unsigned seed) {
    std::vector<uchar> bytes;
    cv::imencode(".jpg", texturedImage({160, 120}, seed), bytes);
    return {bytes.begin(), bytes.end()};
}

class ReadAgain : public testing::TestWithParam<ChangeCase> {};

TEST_P(ReadAgain, GivesTheImageOnlyForTheFileFirstRead) {
    const ChangeCase& c = GetParam();
    TempDir dir;
    const fs::path path = dir / "frame.jpg";
    writeBytes(path, jpegOf(1));
    const InputImage first = readInputImage(path.string());
    ASSERT_FALSE(first.image.empty());
    ASSERT_TRUE(first.messages.empty());

    c.change(path);
    const cv::Mat again = readInputImageAgain(path.string(), first);
    if (c.readAgain) {
        ASSERT_FALSE(again.empty());
        EXPECT_EQ(cv::norm(again, first.image, cv::NORM_INF), 0.0);
    } else {
        EXPECT_TRUE(again.empty());
    }
}

const ChangeCase kChanges[] = {
    {"Unchanged", [](const fs::path&) {}, true},
    {"ReadOnlyAccess", [](const fs::path& p) { (void)readBytes(p); }, true},
    {"CutToSixtyPercentKeepingItsTime",
     [](const fs::path& p) {
         keepingTime(p, [&] {
             const std::string bytes = readBytes(p);
             writeBytes(p, bytes.substr(0, bytes.size() * 6 / 10));
         });
     },
     false},
    {"RewrittenWithOtherBytesOfTheSameSize",
     [](const fs::path& p) {
         std::string bytes = readBytes(p);
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
         struct stat before {};
         ::stat(p.c_str(), &before);
         writeBytes(p, bytes);
         const struct timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec}};
         ::utimensat(AT_FDCWD, p.c_str(), later, 0);
     },
     false},
    {"ReplacedByAnotherFile",
     [](const fs::path& p) {
         writeBytes(p.string() + ".new", readBytes(p));
         fs::rename(p.string() + ".new", p);
     },
     false},
    {"Removed", [](const fs::path& p) { fs::remove(p); }, false},
};

INSTANTIATE_TEST_SUITE_P(Changes, ReadAgain, testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- a lack of memory while decoding ----

std::size_t virtualSize() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGE_SIZE));
}

// The address space limited to what the process holds now and a little more, for as long as the
// object lives.
class TightAddressSpace {
public:
    explicit TightAddressSpace(std::size_t room) {
        ::getrlimit(RLIMIT_AS, &before_);
        rlimit lowered = before_;
        lowered.rlim_cur = virtualSize() + room;
        lowered_ = ::setrlimit(RLIMIT_AS, &lowered) == 0;
    }
    ~TightAddressSpace() { ::setrlimit(RLIMIT_AS, &before_); }
    TightAddressSpace(const TightAddressSpace&) = delete;
    TightAddressSpace& operator=(const TightAddressSpace&) = delete;
    bool lowered() const { return lowered_; }

private:
    rlimit before_ {};
    bool lowered_ = false;
};

class DecodingWithoutMemory : public testing::TestWithParam<const char*> {};

// The WebP and JPEG 2000 readers only say that they failed when their buffers cannot be had;
// that is a lack of memory all the same, never a file taken for unreadable. (The sanitizers'
// allocator aborts instead of failing an allocation.)
TEST_P(DecodingWithoutMemory, IsOutOfMemoryNotAnUnreadableFile) {
#ifdef STACKALIGN_SANITIZE
    GTEST_SKIP() << "the sanitizers' allocator does not fail allocations";
#endif
    TempDir dir;
    const fs::path path = dir / (std::string("frame") + GetParam());
    // Made by a child process, so that no memory the encoder freed is left for the decoder.
    const pid_t maker = ::fork();
    if (maker == 0) ::_exit(cv::imwrite(path.string(), texturedImage({2000, 1500}, 8)) ? 0 : 1);
    int status = -1;
    ASSERT_EQ(::waitpid(maker, &status, 0), maker);
    ASSERT_EQ(status, 0);
    // Room for the image the reader allocates (9 MB), not for the buffers the decoder then needs.
    constexpr std::size_t kRoom = 16 << 20;
    const TightAddressSpace tight(kRoom);
    ASSERT_TRUE(tight.lowered());
    EXPECT_THROW(readInputImage(path.string()), std::bad_alloc);
}

INSTANTIATE_TEST_SUITE_P(Formats, DecodingWithoutMemory, testing::Values(".webp", ".jp2"),
                         [](const auto& info) { return std::string(info.param + 1); });

// ---- headers that claim more than any frame, and unusual sound ones ----

enum ReadingEnd { kRefused = 0, kRead = 1, kOutOfMemory = 2, kOverMemory = 3 };

// A figure of /proc/self/status in bytes: VmRSS and VmSize, the resident memory and the address
// space now, VmHWM and VmPeak, their peaks (since the process was forked).
std::size_t statusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string name; status >> name;) {
        std::size_t kibibytes = 0;
        if (name == field + ":" && status >> kibibytes) return kibibytes << 10;
    }
    return 0;
}

// How readInputImage ended in a child process limited to a second of processor time (SIGXCPU
// after it), and whether its memory grew by more than 300 MB at any time, resident or set aside:
// refusing a header costs neither. An address space limit well above that keeps a reader gone
// wrong from taking the machine's memory. (The sanitizers' shadow memory fits no address space
// limit, and their allocator sets aside more than it uses: there only resident memory counts.)
int readWithinLimits(const fs::path& path) {
    constexpr std::size_t kMostMemory = std::size_t{300} << 20, kGuard = std::size_t{2} << 30;
    const pid_t reader = ::fork();
    if (reader == 0) {
        const rlimit processorSeconds{1, 2};
        ::setrlimit(RLIMIT_CPU, &processorSeconds);
#ifndef STACKALIGN_SANITIZE
        const TightAddressSpace guard(kGuard);
        if (!guard.lowered()) ::_exit(100);
#endif
        const std::size_t resident = statusBytes("VmRSS"), setAside = statusBytes("VmSize");
        try {
            const bool refused = readInputImage(path.string()).image.empty();
            if (statusBytes("VmHWM") > resident + kMostMemory) ::_exit(kOverMemory);
#ifndef STACKALIGN_SANITIZE
            if (statusBytes("VmPeak") > setAside + kMostMemory) ::_exit(kOverMemory);
#endif
            ::_exit(refused ? kRefused : kRead);
        } catch (const std::bad_alloc&) {
            ::_exit(kOutOfMemory);
        }
    }
    int status = -1;
    if (reader < 0 || ::waitpid(reader, &status, 0) != reader) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

class ForgedHeaderReading : public testing::TestWithParam<testsupport::ForgedCase> {};

TEST_P(ForgedHeaderReading, IsRefusedAsUnreadableWithinASecondAnd300MB) {
    const testsupport::ForgedCase& c = GetParam();
    TempDir dir;
    writeBytes(dir / c.name, c.make());
    EXPECT_EQ(readWithinLimits(dir / c.name), kRefused) << "1: read, 2: out of memory, 3: over 300 MB, 1000 + signal: killed";
}

INSTANTIATE_TEST_SUITE_P(Formats, ForgedHeaderReading, testing::ValuesIn(testsupport::forgedHeaders()),
                         [](const auto& info) { return std::string(info.param.what); });

class SoundHeaderReading : public testing::TestWithParam<testsupport::SoundCase> {};

TEST_P(SoundHeaderReading, IsRead) {
    const testsupport::SoundCase& c = GetParam();
    TempDir dir;
    writeBytes(dir / c.name, c.make());
    const InputImage input = readInputImage((dir / c.name).string());
    EXPECT_EQ(input.image.size(), cv::Size(16, 16));
    EXPECT_EQ(input.image.type(), CV_8UC3);
}

INSTANTIATE_TEST_SUITE_P(Formats, SoundHeaderReading, testing::ValuesIn(testsupport::soundHeaders()),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace stackalign
