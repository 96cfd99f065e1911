// Reading an input again for its warp: only the very file first read, decoded with the same
// complaints, gives its image; a file changed in between is not read silently.
#include "image_checks.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::readBytes;
using testsupport::TempDir;
using testsupport::texturedImage;
using testsupport::writeBytes;

// One row of the table: change runs between the two readings, and readAgain says whether the
// second must give the same pixels or an empty image.
struct ChangeCase {
    const char* what;
    std::function<void(const fs::path&)> change;  // of the file after its first reading
    bool readAgain;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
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
             // Multiplying before dividing matters in integers: 1000 bytes give 6000 / 10 = 600,
             // while 6 / 10 alone would be 0.
             writeBytes(p, bytes.substr(0, bytes.size() * 6 / 10));
         });
     },
     false},
    {"RewrittenWithOtherBytesOfTheSameSize",
     [](const fs::path& p) {
         std::string bytes = readBytes(p);
         // XOR with a non-zero value always changes the byte, so the contents differ while the
         // size stays.
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
         struct stat before {};
         ::stat(p.c_str(), &before);
         writeBytes(p, bytes);
         // The rewrite may fall within the same clock tick as the first writing, so the
         // modification time is set a full second past the old one to make it surely differ.
         const struct timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec}};
         ::utimensat(AT_FDCWD, p.c_str(), later, 0);
     },
     false},
    {"ReplacedByAnotherFile",
     [](const fs::path& p) {
         // The bytes are the same, but the copy is made while the old file still exists, so after
         // the rename the path leads to a different inode. Equal contents under the same name are
         // not enough.
         writeBytes(p.string() + ".new", readBytes(p));
         fs::rename(p.string() + ".new", p);
     },
     false},
    {"Removed", [](const fs::path& p) { fs::remove(p); }, false},
};

// The names become part of the test names, so what may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Changes, ReadAgain, testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace stackalign
